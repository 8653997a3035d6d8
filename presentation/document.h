// The data document: the unit's named signals as one JSON object, built from the register image.
#ifndef PRESENTATION_DOCUMENT_H_
#define PRESENTATION_DOCUMENT_H_

#include <json/value.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/morla_data.h"
#include "locks/image_lock.h"
#include "presentation/alarm_catalogue.h"

namespace morla {

// The document's top-level members, one slot each, numbered in member order.
constexpr int kDocumentSlots = 352;

// Where the last build left each member (null before a build): the round's passes read the
// top-level members through it right after the round's build instead of looking them up by name,
// and a build of a document nobody else has changed sets the members through it. Valid until a
// catalogued member or "AlertArray" is removed or replaced (which the device itself never does).
struct MemberIndex {
  std::array<Json::Value*, kDocumentSlots> members{};  // top-level members, by slot
  std::array<Json::Value*, kAlarmCount> flags{};       // members of "AlertArray", by alarm row
  // What the last build set each member from: its register word, or an alarm's state (0 or 1);
  // "AlertArray" and "更新时间" have none (kNoWord) and are set by every build. And each flag's
  // state.
  static constexpr int kNoWord = -1;
  std::array<uint16_t, kDocumentSlots> words{};
  std::array<bool, kAlarmCount> flag_states{};
  bool complete = false;  // every entry set by one walk over the document's members

  Json::Value* operator[](int slot) const { return members[slot]; }
};

// The slot of the top-level member `name`, or -1 when the document has no such catalogued member.
int DocumentSlot(std::string_view name);

// The value the round's passes read from the member in `slot` (asFloat() of a number), taken from
// the word the last build set it from, without reading the member; nullopt when that member is
// not a number. Only while IndexCurrent.
std::optional<float> BuiltNumber(const MemberIndex& index, int slot);

// Finds the slots of names asked for in member order (see CompareNames), each ask walking on from
// the previous one: a pass over a name-ordered map costs one walk over the document's names.
class SlotCursor {
 public:
  int Find(std::string_view name);  // the slot of `name`, or -1

 private:
  int next_ = 0;
};

// Whether the document may have been changed by someone else since the build that filled the
// index: kChangedElsewhere walks the document's members (finding or creating each one by name),
// kOnlyByBuilds sets them through a complete index. kOnlyByBuilds is only sound while nobody
// but the device's own builds and passes holds the document (its address not handed out), and
// the passes only add members.
enum class DocumentHolders { kChangedElsewhere, kOnlyByBuilds };

// Whether `index` tells where every member is and what it holds: filled by a whole walk, with
// nobody but the device's own builds and passes holding the document since.
inline bool IndexCurrent(const MemberIndex& index, DocumentHolders holders) {
  return holders == DocumentHolders::kOnlyByBuilds && index.complete;
}

// Sets every member of the document from `image` (analog and status rows, alarms twice,
// "AlertArray", "更新时间") and records each member in `index` when given. Members are assigned in
// place; none is removed. The image is copied once, under `image_lock` when given.
void BuildDocument(const MORLA_Data_t& image, Json::Value& document, MemberIndex* index = nullptr,
                   DocumentHolders holders = DocumentHolders::kChangedElsewhere,
                   ImageLock* image_lock = nullptr);

}  // namespace morla

#endif  // PRESENTATION_DOCUMENT_H_
