#include "presentation/document.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/member_walk.h"
#include "presentation/signal_rows.h"
#include "presentation/status_catalogue.h"

namespace morla {
namespace {

constexpr std::string_view kAlarmActiveText = "告警";
constexpr std::string_view kAlarmNormalText = "正常";
constexpr const char kAlertArrayKey[] = "AlertArray";
constexpr const char kUpdateTimeKey[] = "更新时间";

// Reads rows from one copy of the image, taken when the build starts: every block is copied once
// per build, although the catalogues visit some blocks (512, 768) more than once, so the rows of a
// block show one response even where a build could meet the poll cycle's writes.
class BlockReader {
 public:
  BlockReader(const MORLA_Data_t& image, ImageLock* lock) {
    std::unique_lock<ImageLock> hold;
    if (lock != nullptr) hold = std::unique_lock<ImageLock>(*lock);
    std::memcpy(&copy_, &image, sizeof copy_);
  }

  uint16_t Word(int block_first, int reg) {
    if (block_ == nullptr || block_->first != block_first) block_ = BlockStartingAt(block_first);
    uint16_t word;
    std::memcpy(
        &word,
        reinterpret_cast<const unsigned char*>(&copy_) + block_->offset + 2 * (reg - block_->first),
        sizeof word);
    return word;
  }
  const ttime& time() const { return copy_.time; }

 private:
  MORLA_Data_t copy_;
  const RegisterBlock* block_ = nullptr;
};

// "year-month-day hour:minute:second", every field a plain decimal number without padding; the
// longest ("65535-255-255 255:255:255") is 25 bytes. Written into `buffer`, with no allocation.
std::string_view UpdateTimeText(const ttime& time, char (&buffer)[32]) {
  // Copied out first: the fields of the packed record must not be bound to references.
  const unsigned fields[] = {time.year, time.month, time.day, time.hour, time.minute, time.second};
  const char separators[] = {'-', '-', ' ', ':', ':'};
  char* out = buffer;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i != 0) *out++ = separators[i - 1];
    out = std::to_chars(out, buffer + sizeof buffer, fields[i]).ptr;
  }
  return std::string_view(buffer, static_cast<std::size_t>(out - buffer));
}

// The document's top-level members in jsoncpp's member order (byte-wise by name, a shorter name
// before a longer one it starts), so that a rebuild walks the existing members once instead of
// looking each name up.
struct Member {
  enum Kind { kNumber, kStatusNumber, kText, kAlarm, kAlertArray, kUpdateTime };
  std::string_view key;
  Kind kind = kNumber;
  int row = 0;  // index into the kind's catalogue
};

constexpr int kTopLevelMembers =
    static_cast<int>(std::size(kAnalogSignals) + std::size(kStatusNumbers) +
                     std::size(kStatusTexts)) +
    kAlarmCount + 2;  // "AlertArray" and "更新时间"
static_assert(kTopLevelMembers == kDocumentSlots, "the document has 352 members");

constexpr std::array<Member, kTopLevelMembers> TopLevelMembers() {
  std::array<Member, kTopLevelMembers> members{};
  int n = 0;
  auto add = [&](std::string_view key, Member::Kind kind, int row) {
    members[n].key = key;
    members[n].kind = kind;
    members[n].row = row;
    ++n;
  };
  int i = 0;
  for (const NumericRow& row : kAnalogSignals) add(row.key, Member::kNumber, i++);
  i = 0;
  for (const NumericRow& row : kStatusNumbers) add(row.key, Member::kStatusNumber, i++);
  i = 0;
  for (const EnumRow& row : kStatusTexts) add(row.key, Member::kText, i++);
  i = 0;
  for (const AlarmRow& row : kAlarmCatalogue) add(row.name, Member::kAlarm, i++);
  add(kAlertArrayKey, Member::kAlertArray, 0);
  add(kUpdateTimeKey, Member::kUpdateTime, 0);
  SortByName(members, [](const Member& m) { return m.key; });
  return members;
}

constexpr auto kTopLevel = TopLevelMembers();
static_assert(NamesDistinct(kTopLevel, [](const Member& m) { return m.key; }),
              "the document's member names are distinct");

// Scalars are replaced only when they changed: most of a unit's values stay the same from round
// to round, and a jsoncpp assignment builds, swaps and destroys a whole value. Numbers compare by
// their bits: -0.0 equals 0.0 but is written "-0.0".
void SetNumber(Json::Value& member, double number) {
  if (member.type() == Json::realValue) {
    const double held = member.asDouble();
    uint64_t held_bits, bits;
    std::memcpy(&held_bits, &held, sizeof held_bits);
    std::memcpy(&bits, &number, sizeof bits);
    if (held_bits == bits) return;
  }
  member = number;
}

void SetFlag(Json::Value& member, bool flag) {
  if (member.type() != Json::booleanValue || member.asBool() != flag) member = flag;
}

// Texts likewise, which also saves an allocation per unchanged text.
void SetText(Json::Value& member, std::string_view text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == text.size() &&
      CompareNames(std::string_view(begin, text.size()), text) == 0) {
    return;
  }
  member = Json::Value(text.data(), text.data() + text.size());
}

// Every alarm's flag in "AlertArray", which is made an object again when the host made it
// something else; each flag and its state is recorded in `index` when given. A function of its own,
// so that the top-level walk's callback stays small enough for the compiler to inline it into the
// walk (a call per member otherwise).
void SetFlags(Json::Value& alerts, const bool (&alarms)[kAlarmCount], MemberIndex* index) {
  if (!alerts.isObject()) alerts = Json::Value(Json::objectValue);
  ForEachMember(
      alerts, kAlarmsByName.begin(), kAlarmsByName.end(),
      [](const NamedAlarm& a) { return a.name; },
      [&](const NamedAlarm& a, Json::Value& flag) {
        SetFlag(flag, alarms[a.row]);
        if (index != nullptr) {
          index->flags[a.row] = &flag;
          index->flag_states[a.row] = alarms[a.row];
        }
      });
}

// "AlertArray": through the index, only the flags whose alarm changed state; otherwise by a walk
// over its members (SetFlags).
void SetAlertArray(Json::Value& alerts, const bool (&alarms)[kAlarmCount], MemberIndex* index,
                   bool through_index) {
  if (!through_index) {
    SetFlags(alerts, alarms, index);
    return;
  }
  for (int row = 0; row < kAlarmCount; ++row) {
    if (alarms[row] == index->flag_states[row]) continue;
    SetFlag(*index->flags[row], alarms[row]);
    index->flag_states[row] = alarms[row];
  }
}

// Every row's word and the value the document shows for it, read once from the build's copy of
// the image.
struct RoundValues {
  __attribute__((always_inline)) RoundValues(const MORLA_Data_t& image, ImageLock* image_lock) {
    BlockReader reader(image, image_lock);
    time = reader.time();
    for (std::size_t i = 0; i < std::size(kAnalogSignals); ++i) {
      const NumericRow& row = kAnalogSignals[i];
      number_words[i] = reader.Word(row.block, row.reg);
      numbers[i] = ConvertWord(number_words[i], row.divisor);
    }
    for (std::size_t i = 0; i < std::size(kStatusNumbers); ++i) {
      const NumericRow& row = kStatusNumbers[i];
      status_words[i] = reader.Word(row.block, row.reg);
      status_numbers[i] = ConvertWord(status_words[i], row.divisor);
    }
    for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
      const EnumRow& row = kStatusTexts[i];
      text_words[i] = reader.Word(row.block, row.reg);
      texts[i] = TextOf(*row.texts, text_words[i]);
    }
    for (const AlarmBlock& block : kAlarmBlocks) {
      for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
        alarms[i] = reader.Word(block.first, kAlarmCatalogue[i].reg) != 0;
      }
    }
  }

  uint16_t number_words[std::size(kAnalogSignals)];
  uint16_t status_words[std::size(kStatusNumbers)];
  uint16_t text_words[std::size(kStatusTexts)];
  double numbers[std::size(kAnalogSignals)];
  double status_numbers[std::size(kStatusNumbers)];
  std::string_view texts[std::size(kStatusTexts)];
  bool alarms[kAlarmCount];
  ttime time;
};

// The word (or alarm state) the member's value comes from; kNoWord for a member set anew by
// every build.
__attribute__((always_inline)) inline int WordOf(const Member& m, const RoundValues& v) {
  switch (m.kind) {
    case Member::kNumber:
      return v.number_words[m.row];
    case Member::kStatusNumber:
      return v.status_words[m.row];
    case Member::kText:
      return v.text_words[m.row];
    case Member::kAlarm:
      return v.alarms[m.row];
    default:
      return MemberIndex::kNoWord;
  }
}

// Sets `member` to the value of `m` this round. Inlined into both of the build's loops: a call
// per member otherwise (bench/README.md).
__attribute__((always_inline)) inline void SetMember(const Member& m, Json::Value& member,
                                                     const RoundValues& v, MemberIndex* index,
                                                     bool through_index) {
  switch (m.kind) {
    case Member::kNumber:
      SetNumber(member, v.numbers[m.row]);
      break;
    case Member::kStatusNumber:
      SetNumber(member, v.status_numbers[m.row]);
      break;
    case Member::kText:
      SetText(member, v.texts[m.row]);
      break;
    case Member::kAlarm:
      SetText(member, v.alarms[m.row] ? kAlarmActiveText : kAlarmNormalText);
      break;
    case Member::kAlertArray:
      SetAlertArray(member, v.alarms, index, through_index);
      break;
    case Member::kUpdateTime: {
      char buffer[32];
      SetText(member, UpdateTimeText(v.time, buffer));
      break;
    }
  }
}

// Through a current index, the build costs the values that changed and nothing per name: no walk
// over the document's members and no name comparisons. A member whose word is the one the last
// build set it from still holds that value, since nobody else has changed the document; only the
// others are touched.
__attribute__((always_inline)) inline void SetChangedMembers(const RoundValues& values,
                                                             MemberIndex& index) {
  for (int slot = 0; slot < kDocumentSlots; ++slot) {
    const Member& m = kTopLevel[slot];
    const int word = WordOf(m, values);
    if (word == MemberIndex::kNoWord) {
      SetMember(m, *index.members[slot], values, &index, true);
    } else if (word != index.words[slot]) {
      SetMember(m, *index.members[slot], values, &index, true);
      index.words[slot] = static_cast<uint16_t>(word);
    }
  }
}

// Otherwise every member is found (or created) by a walk over the document's members, and recorded
// in `index` when given. The index is complete again only once the walk has recorded every member:
// a walk that throws part-way leaves the next build to walk again.
__attribute__((always_inline)) inline void WalkMembers(Json::Value& document,
                                                       const RoundValues& values,
                                                       MemberIndex* index) {
  if (index != nullptr) index->complete = false;
  ForEachMember(
      document, kTopLevel.begin(), kTopLevel.end(), [](const Member& m) { return m.key; },
      [&](const Member& m, Json::Value& member) __attribute__((always_inline)) {
        SetMember(m, member, values, index, false);
        if (index != nullptr) {
          const std::ptrdiff_t slot = &m - kTopLevel.data();
          index->members[slot] = &member;
          const int word = WordOf(m, values);
          if (word != MemberIndex::kNoWord) index->words[slot] = static_cast<uint16_t>(word);
        }
      });
  if (index != nullptr) index->complete = true;
}

}  // namespace

int DocumentSlot(std::string_view name) {
  const Member* first = kTopLevel.data();
  const Member* last = first + kTopLevel.size();
  while (first != last) {  // binary search in member order
    const Member* mid = first + (last - first) / 2;
    const int order = CompareNames(mid->key, name);
    if (order == 0) return static_cast<int>(mid - kTopLevel.data());
    if (order < 0) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  return -1;
}

std::optional<float> BuiltNumber(const MemberIndex& index, int slot) {
  const Member& m = kTopLevel[slot];
  switch (m.kind) {
    case Member::kNumber:
      return static_cast<float>(ConvertWord(index.words[slot], kAnalogSignals[m.row].divisor));
    case Member::kStatusNumber:
      return static_cast<float>(ConvertWord(index.words[slot], kStatusNumbers[m.row].divisor));
    default:
      return std::nullopt;
  }
}

int SlotCursor::Find(std::string_view name) {
  while (next_ < kDocumentSlots) {
    const int order = CompareNames(kTopLevel[next_].key, name);
    if (order > 0) return -1;  // passed where the name would be
    ++next_;
    if (order == 0) return next_ - 1;
  }
  return -1;
}

void BuildDocument(const MORLA_Data_t& image, Json::Value& document, MemberIndex* index,
                   DocumentHolders holders, ImageLock* image_lock) {
  const RoundValues values(image, image_lock);
  if (index != nullptr && IndexCurrent(*index, holders)) {
    SetChangedMembers(values, *index);
  } else {
    WalkMembers(document, values, index);
  }
}

}  // namespace morla
