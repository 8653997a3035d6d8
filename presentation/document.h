// The data document: the unit's named signals as one JSON object, built from the register image.
#ifndef PRESENTATION_DOCUMENT_H_
#define PRESENTATION_DOCUMENT_H_

#include <json/value.h>

#include <array>
#include <string_view>

#include "common/morla_data.h"

namespace morla {

// The document's top-level members, one slot each, numbered in member order.
constexpr int kDocumentSlots = 352;

// Where the last build left each top-level member (null before a build): the round's passes read
// the members through it right after the round's build instead of looking them up by name. Valid
// until the document's members are added or removed (which a build alone never does).
using MemberIndex = std::array<Json::Value*, kDocumentSlots>;

// The slot of the top-level member `name`, or -1 when the document has no such catalogued member.
int DocumentSlot(std::string_view name);

// Finds the slots of names asked for in member order (see CompareNames), each ask walking on from
// the previous one: a pass over a name-ordered map costs one walk over the document's names.
class SlotCursor {
 public:
  int Find(std::string_view name);  // the slot of `name`, or -1

 private:
  int next_ = 0;
};

// Sets every member of the document from `image` (analog and status rows, alarms twice,
// "AlertArray", "更新时间") and records each top-level member in `index` when given. Members are
// assigned in place; none is removed.
void BuildDocument(const MORLA_Data_t& image, Json::Value& document, MemberIndex* index = nullptr);

}  // namespace morla

#endif  // PRESENTATION_DOCUMENT_H_
