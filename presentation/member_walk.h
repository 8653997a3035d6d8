// Visiting many named members of a JSON object at once, in the order of its members.
#ifndef PRESENTATION_MEMBER_WALK_H_
#define PRESENTATION_MEMBER_WALK_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace morla {

// Byte-wise order of two names, a shorter name before a longer one that it starts (std::string's
// and a JSON object's member order): negative, zero or positive. Compares four bytes at a time
// inline: the walks below compare hundreds of short names per round, and the controller's C
// library compares memory a byte at a time behind a call.
inline int CompareNames(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t wa, wb;
    std::memcpy(&wa, a.data() + i, 4);
    std::memcpy(&wb, b.data() + i, 4);
    if (wa != wb) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // Read as big-endian numbers, the words order as their bytes do.
      return __builtin_bswap32(wa) < __builtin_bswap32(wb) ? -1 : 1;
#else
      break;
#endif
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The name of the member at `it`.
template <typename Iterator>
std::string_view MemberName(const Iterator& it) {
  const char* end = nullptr;
  const char* name = it.memberName(&end);
  return std::string_view(name, static_cast<std::size_t>(end - name));
}

// Calls fn(item, member) for every item of [first, last) with the member of `object` named
// key(item), creating a null member where the object has none (as object[name] does). The range
// must be sorted in member order (see CompareNames). The object's members are walked once
// alongside the range, instead of a lookup per name.
template <typename It, typename KeyOf, typename Fn>
void ForEachMember(Json::Value& object, It first, It last, KeyOf key, Fn fn) {
  if (object.isObject()) {
    // Adding a member to the object moves no other member, so the end stays where it is.
    const auto end = object.end();
    for (auto member = object.begin(); member != end && first != last;) {
      const std::string_view wanted = key(*first);
      const int order = CompareNames(MemberName(member), wanted);
      if (order < 0) {  // a member the range does not name
        ++member;
      } else if (order > 0) {  // a name the object lacks: created before the walk's position
        fn(*first, object[std::string(wanted)]);
        ++first;
      } else {
        fn(*first, *member);
        ++first;
        ++member;
      }
    }
  }
  for (; first != last; ++first) fn(*first, object[std::string(key(*first))]);
}

// Calls fn(item, member) for every item of [first, last) that names a member of `object`; names
// the object lacks are passed over, and nothing is added. The range is sorted as above.
template <typename It, typename KeyOf, typename Fn>
void ForEachPresentMember(const Json::Value& object, It first, It last, KeyOf key, Fn fn) {
  if (!object.isObject()) return;
  const auto end = object.end();
  for (auto member = object.begin(); member != end && first != last;) {
    const int order = CompareNames(MemberName(member), key(*first));
    if (order < 0) {
      ++member;
    } else if (order > 0) {
      ++first;
    } else {
      fn(*first, *member);
      ++first;
      ++member;
    }
  }
}

}  // namespace morla

#endif  // PRESENTATION_MEMBER_WALK_H_
