// Visiting many named members of a JSON object at once, in the order of its members.
#ifndef PRESENTATION_MEMBER_WALK_H_
#define PRESENTATION_MEMBER_WALK_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "speed/name_order.h"

namespace morla {

// The name of the member at `it`.
template <typename Iterator>
std::string_view MemberName(const Iterator& it) {
  const char* end = nullptr;
  const char* name = it.memberName(&end);
  return std::string_view(name, static_cast<std::size_t>(end - name));
}

// Calls fn(item, member) for every item of [first, last) with the member of `object` named
// key(item), creating a null member where the object has none (as object[name] does). The range
// must be sorted in member order (see CompareNames in speed/name_order.h). The object's members
// are walked once alongside the range, instead of a lookup per name.
template <typename It, typename KeyOf, typename Fn>
void ForEachMember(Json::Value& object, It first, It last, KeyOf key, Fn fn) {
  if (object.isObject()) {
    // Counted rather than compared with end() (a call into jsoncpp per member): a member added
    // by the walk lands before its position, so the count of members still ahead stays right.
    Json::ArrayIndex ahead = object.size();
    for (auto member = object.begin(); ahead != 0 && first != last;) {
      const std::string_view wanted = key(*first);
      const int order = CompareNames(MemberName(member), wanted);
      if (order < 0) {  // a member the range does not name
        ++member;
        --ahead;
      } else if (order > 0) {  // a name the object lacks: created before the walk's position
        fn(*first, object[std::string(wanted)]);
        ++first;
      } else {
        fn(*first, *member);
        ++first;
        ++member;
        --ahead;
      }
    }
  }
  for (; first != last; ++first) fn(*first, object[std::string(key(*first))]);
}

}  // namespace morla

#endif  // PRESENTATION_MEMBER_WALK_H_
