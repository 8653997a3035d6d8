// Compile-time ordering of tables by name, in the order of std::string and of a JSON object's
// members (byte-wise, a shorter name before a longer one that it starts).
#ifndef COMMON_NAME_ORDER_H_
#define COMMON_NAME_ORDER_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace morla {

// Sorts `items` by name(item), stable: a binary insertion sort, few enough comparisons for a
// table of a few hundred rows to sort within a compiler's constant-evaluation limits.
template <typename T, std::size_t N, typename NameOf>
constexpr void SortByName(std::array<T, N>& items, NameOf name) {
  for (std::size_t i = 1; i < N; ++i) {
    const T item = items[i];
    std::size_t low = 0, high = i;  // insert after every item whose name is not greater
    while (low < high) {
      const std::size_t mid = (low + high) / 2;
      if (name(item) < name(items[mid])) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    for (std::size_t j = i; j > low; --j) items[j] = items[j - 1];
    items[low] = item;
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

#endif  // COMMON_NAME_ORDER_H_
