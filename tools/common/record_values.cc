#include "tools/common/record_values.h"

#include <charconv>

#include "common/morla_data.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

// The round's time after the register blocks: the year as a word, then month, day, hour, minute
// and second as a byte each.
constexpr int kTimeOffset = 4 + 2 * morla::kRegisterCount;
static_assert(kTimeOffset + 7 == static_cast<int>(morla::kRecordSize), "the time ends the record");

RecordSignal NumberSignal(const morla::NumericRow& row) {
  const char* unit = NumericUnitOf(row.key);
  return {row.key,
          ValueKind::kNumber,
          row.reg,
          morla::RecordOffset(row.block, row.reg),
          row.divisor,
          nullptr,
          unit != nullptr ? unit : ""};
}

// Appends `n` zero-padded to `width` digits.
void AppendPadded(std::string* text, unsigned n, int width) {
  char digits[12];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
  for (int pad = width - static_cast<int>(end.ptr - digits); pad > 0; --pad) text->push_back('0');
  text->append(digits, end.ptr);
}

}  // namespace

const std::vector<RecordSignal>& RecordSignals() {
  static const std::vector<RecordSignal> signals = [] {
    std::vector<RecordSignal> all;
    for (const morla::NumericRow& row : morla::kAnalogSignals) all.push_back(NumberSignal(row));
    for (const morla::NumericRow& row : morla::kStatusNumbers) all.push_back(NumberSignal(row));
    for (const morla::EnumRow& row : morla::kStatusTexts) {
      all.push_back({row.key, ValueKind::kState, row.reg, morla::RecordOffset(row.block, row.reg),
                     0, row.texts, ""});
    }
    for (const morla::AlarmBlock& block : morla::kAlarmBlocks) {
      for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
        const morla::AlarmRow& row = morla::kAlarmCatalogue[i];
        all.push_back({row.name, ValueKind::kAlarm, row.reg,
                       morla::RecordOffset(block.first, row.reg), 0, nullptr, ""});
      }
    }
    return all;
  }();
  return signals;
}

const RecordValue* RecordValues::Find(std::string_view name) const {
  for (const RecordValue& v : values) {
    if (name == v.signal->name) return &v;
  }
  return nullptr;
}

uint16_t RecordWord(std::string_view record, int offset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data()) + offset;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

std::string RecordTime(std::string_view record) {
  if (record.size() < morla::kRecordSize) return std::string();
  const auto* t = reinterpret_cast<const unsigned char*>(record.data()) + kTimeOffset;
  std::string text;
  text.reserve(20);
  AppendPadded(&text, RecordWord(record, kTimeOffset), 4);
  const char separators[] = "-- ::";
  for (int field = 0; field < 5; ++field) {
    text.push_back(separators[field]);
    AppendPadded(&text, t[2 + field], 2);
  }
  return text;
}

RecordValues DecodeRecord(std::string_view record) {
  RecordValues decoded;
  DecodeRecord(record, &decoded);
  return decoded;
}

bool DecodeRecord(std::string_view record, RecordValues* into) {
  RecordValues& decoded = *into;
  decoded.values.clear();
  decoded.time.clear();
  if (record.size() != morla::kRecordSize) return false;
  decoded.time = RecordTime(record);
  const std::vector<RecordSignal>& signals = RecordSignals();
  decoded.values.reserve(signals.size());
  for (const RecordSignal& signal : signals) {
    const uint16_t word = RecordWord(record, signal.offset);
    RecordValue value{&signal, word, 0, ""};
    switch (signal.kind) {
      case ValueKind::kNumber:
        value.value = morla::ConvertWord(word, signal.divisor);
        break;
      case ValueKind::kState:
        value.value = word;
        value.text = morla::TextOf(*signal.texts, word);
        break;
      case ValueKind::kAlarm:
        value.value = word != 0 ? 1 : 0;
        break;
    }
    decoded.values.push_back(value);
  }
  return true;
}

void AppendScaled(std::string* text, uint16_t word, int divisor) {
  int decimals = 0;
  for (int d = divisor; d >= 10; d /= 10) ++decimals;
  std::string digits = std::to_string(word);
  if (decimals == 0) {
    *text += digits;
    return;
  }
  if (digits.size() <= static_cast<std::size_t>(decimals)) {
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  }
  text->append(digits, 0, digits.size() - decimals);
  text->push_back('.');
  text->append(digits, digits.size() - decimals, std::string::npos);
}

}  // namespace morla_tools
