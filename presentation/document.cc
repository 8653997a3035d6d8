#include "presentation/document.h"

#include <json/writer.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "alarms/alarm_catalogue.h"
#include "device/morla.h"
#include "presentation/analog_catalogue.h"
#include "presentation/signal_rows.h"
#include "presentation/status_catalogue.h"

namespace morla {
namespace {

constexpr const char kAlarmActiveText[] = "告警";
constexpr const char kAlarmNormalText[] = "正常";
constexpr const char kAlertArrayKey[] = "AlertArray";
constexpr const char kUpdateTimeKey[] = "更新时间";

constexpr int LargestBlock() {
  int largest = 0;
  for (const RegisterBlock& block : kRegisterBlocks) {
    if (block.count > largest) largest = block.count;
  }
  return largest;
}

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
  uint16_t words_[LargestBlock()];
};

// "year-month-day hour:minute:second", every field a plain decimal number without padding.
std::string UpdateTimeText(const ttime& time) {
  // Copied out first: the fields of the packed record must not be bound to references.
  const unsigned year = time.year, month = time.month, day = time.day, hour = time.hour,
                 minute = time.minute, second = time.second;
  return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + " " +
         std::to_string(hour) + ":" + std::to_string(minute) + ":" + std::to_string(second);
}

template <int N>
void SetNumbers(const NumericRow (&rows)[N], BlockReader& reader, Json::Value& document) {
  for (const NumericRow& row : rows) {
    document[row.key] = ConvertWord(reader.Word(row.block, row.reg), row.divisor);
  }
}

}  // namespace

void BuildDocument(const MORLA_Data_t& image, Json::Value& document) {
  BlockReader reader(image);
  SetNumbers(kAnalogSignals, reader, document);
  SetNumbers(kStatusNumbers, reader, document);
  for (const EnumRow& row : kStatusTexts) {
    document[row.key] = TextOf(*row.texts, reader.Word(row.block, row.reg));
  }
  Json::Value& alerts = document[kAlertArrayKey];
  for (const AlarmBlock& block : kAlarmBlocks) {
    for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
      const AlarmRow& row = kAlarmCatalogue[i];
      const bool active = reader.Word(block.first, row.reg) != 0;
      document[row.name] = active ? kAlarmActiveText : kAlarmNormalText;
      alerts[row.name] = active;
    }
  }
  document[kUpdateTimeKey] = UpdateTimeText(image.time);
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
