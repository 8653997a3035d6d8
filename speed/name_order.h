// Ordering by name, in the order of std::string and of a JSON object's members (byte-wise, a
// shorter name before a longer one that it starts): tables at compile time, names at run time.
#ifndef SPEED_NAME_ORDER_H_
#define SPEED_NAME_ORDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morla {

// Byte-wise order of two names, a shorter name before a longer one that it starts (std::string's
// and a JSON object's member order): negative, zero or positive. Compares four bytes at a time
// inline: the rounds compare hundreds of short names against tables and maps, and the controller's
// C library compares memory a byte at a time behind a call.
inline int CompareNames(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* pa = a.data();
  const char* pb = b.data();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n >= 4) {
    // Read as big-endian numbers, the words order as their bytes do.
    auto word_order = [](const char* x, const char* y) {
      uint32_t wx, wy;
      std::memcpy(&wx, x, 4);
      std::memcpy(&wy, y, 4);
      return wx == wy ? 0 : __builtin_bswap32(wx) < __builtin_bswap32(wy) ? -1 : 1;
    };
    const char* const a_last = pa + (n - 4);
    for (; pa < a_last; pa += 4, pb += 4) {
      if (const int order = word_order(pa, pb)) return order;
    }
    // The last four bytes as one more word, overlapping bytes already found equal: no byte loop
    // for the one to three bytes after the last whole word (most names are UTF-8, three bytes a
    // character).
    pb -= pa - a_last;
    if (const int order = word_order(a_last, pb)) return order;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i])
      return static_cast<unsigned char>(pa[i]) < static_cast<unsigned char>(pb[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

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

#endif  // SPEED_NAME_ORDER_H_
