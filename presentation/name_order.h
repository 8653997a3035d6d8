// Compile-time ordering of tables by name, in the order of std::string and of a JSON object's
// members (byte-wise, a shorter name before a longer one that it starts).
#ifndef PRESENTATION_NAME_ORDER_H_
#define PRESENTATION_NAME_ORDER_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace morla {

// Sorts `items` by name(item), stable (an insertion sort: tables are a few hundred rows).
template <typename T, std::size_t N, typename NameOf>
constexpr void SortByName(std::array<T, N>& items, NameOf name) {
  for (std::size_t i = 1; i < N; ++i) {
    const T item = items[i];
    std::size_t j = i;
    for (; j > 0 && name(item) < name(items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// True when no two neighbours of the sorted `items` share a name.
template <typename T, std::size_t N, typename NameOf>
constexpr bool NamesDistinct(const std::array<T, N>& items, NameOf name) {
  for (std::size_t i = 1; i < N; ++i) {
    if (name(items[i - 1]) == name(items[i])) return false;
  }
  return true;
}

}  // namespace morla

#endif  // PRESENTATION_NAME_ORDER_H_
