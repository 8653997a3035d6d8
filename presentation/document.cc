#include "presentation/document.h"

#include <json/writer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "alarms/alarm_catalogue.h"
#include "device/morla.h"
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

// Reads rows from a copy of their block rather than from the image itself: the poll cycle may be
// writing the image meanwhile, and the rows of one block then still show one response. The
// catalogues list their rows block by block, so each block is copied once per catalogue walk.
class BlockReader {
 public:
  explicit BlockReader(const MORLA_Data_t& image) : image_(image) {}

  uint16_t Word(int block_first, int reg) {
    if (block_ == nullptr || block_->first != block_first) {
      block_ = BlockStartingAt(block_first);
      CopyBlock(image_, *block_, words_);
    }
    return words_[reg - block_->first];
  }

 private:
  const MORLA_Data_t& image_;
  const RegisterBlock* block_ = nullptr;
  uint16_t words_[kLargestBlockCount];
};

// "year-month-day hour:minute:second", every field a plain decimal number without padding.
std::string UpdateTimeText(const ttime& time) {
  // Copied out first: the fields of the packed record must not be bound to references.
  const unsigned year = time.year, month = time.month, day = time.day, hour = time.hour,
                 minute = time.minute, second = time.second;
  return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + " " +
         std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(second);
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
// to round, and a jsoncpp assignment builds, swaps and destroys a whole value.
void SetNumber(Json::Value& member, double number) {
  if (member.type() != Json::realValue || member.asDouble() != number) member = number;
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

int SlotCursor::Find(std::string_view name) {
  while (next_ < kDocumentSlots) {
    const int order = CompareNames(kTopLevel[next_].key, name);
    if (order > 0) return -1;  // passed where the name would be
    ++next_;
    if (order == 0) return next_ - 1;
  }
  return -1;
}

void BuildDocument(const MORLA_Data_t& image, Json::Value& document, MemberIndex* index) {
  // Every row's word, read once from a copy of its block.
  BlockReader reader(image);
  double numbers[std::size(kAnalogSignals)];
  double status_numbers[std::size(kStatusNumbers)];
  std::string_view texts[std::size(kStatusTexts)];
  bool alarms[kAlarmCount];
  for (std::size_t i = 0; i < std::size(kAnalogSignals); ++i) {
    const NumericRow& row = kAnalogSignals[i];
    numbers[i] = ConvertWord(reader.Word(row.block, row.reg), row.divisor);
  }
  for (std::size_t i = 0; i < std::size(kStatusNumbers); ++i) {
    const NumericRow& row = kStatusNumbers[i];
    status_numbers[i] = ConvertWord(reader.Word(row.block, row.reg), row.divisor);
  }
  for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
    const EnumRow& row = kStatusTexts[i];
    texts[i] = TextOf(*row.texts, reader.Word(row.block, row.reg));
  }
  for (const AlarmBlock& block : kAlarmBlocks) {
    for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
      alarms[i] = reader.Word(block.first, kAlarmCatalogue[i].reg) != 0;
    }
  }

  ForEachMember(
      document, kTopLevel.begin(), kTopLevel.end(), [](const Member& m) { return m.key; },
      [&](const Member& m, Json::Value& member) {
        if (index != nullptr) (*index)[&m - kTopLevel.data()] = &member;
        switch (m.kind) {
          case Member::kNumber:
            SetNumber(member, numbers[m.row]);
            break;
          case Member::kStatusNumber:
            SetNumber(member, status_numbers[m.row]);
            break;
          case Member::kText:
            SetText(member, texts[m.row]);
            break;
          case Member::kAlarm:
            SetText(member, alarms[m.row] ? kAlarmActiveText : kAlarmNormalText);
            break;
          case Member::kAlertArray:
            ForEachMember(
                member, kAlarmsByName.begin(), kAlarmsByName.end(),
                [](const NamedAlarm& a) { return a.name; },
                [&](const NamedAlarm& a, Json::Value& flag) { SetFlag(flag, alarms[a.row]); });
            break;
          case Member::kUpdateTime:
            member = UpdateTimeText(image.time);
            break;
        }
      });
}

std::string DocumentText(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, document);
}

}  // namespace morla

void MORLA::GenJsonData() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  // Keyed on the completed round as well as its time: the time has whole seconds, and two rounds
  // within one second must still give two builds. Before the first round both times are
  // not-a-date-time, which compare equal, and no round has been counted: the document stays null.
  if (last_round_time_ == documentTime_ && completedRounds_ == documentRound_) return;
  documentTime_ = last_round_time_;
  documentRound_ = completedRounds_;
  morla::BuildDocument(data_, document_);
}
