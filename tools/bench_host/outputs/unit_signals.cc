#include "tools/bench_host/outputs/unit_signals.h"

#include "common/morla_data.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

UnitSignal NumberSignal(const morla::NumericRow& row) {
  return {row.key,
          row.reg,
          morla::RecordOffset(row.block, row.reg),
          row.divisor,
          nullptr,
          SignalKind::kNumber,
          QuantityOf(row.key)};
}

}  // namespace

Quantity QuantityOf(std::string_view name) {
  const char* unit = NumericUnitOf(name);
  if (unit == nullptr) return Quantity::kOther;
  if (std::string_view(unit) == "°C") return Quantity::kCelsius;
  if (std::string_view(unit) == "%RH") return Quantity::kPercent;
  return Quantity::kOther;
}

const std::vector<UnitSignal>& UnitSignals() {
  static const std::vector<UnitSignal> signals = [] {
    std::vector<UnitSignal> all;
    for (const morla::NumericRow& row : morla::kAnalogSignals) all.push_back(NumberSignal(row));
    for (const morla::NumericRow& row : morla::kStatusNumbers) all.push_back(NumberSignal(row));
    for (const morla::EnumRow& row : morla::kStatusTexts) {
      all.push_back({row.key, row.reg, morla::RecordOffset(row.block, row.reg), 0, row.texts,
                     SignalKind::kState, Quantity::kOther});
    }
    for (const morla::AlarmBlock& block : morla::kAlarmBlocks) {
      for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
        const morla::AlarmRow& row = morla::kAlarmCatalogue[i];
        all.push_back({row.name, row.reg, morla::RecordOffset(block.first, row.reg), 0, nullptr,
                       SignalKind::kAlarm, Quantity::kOther});
      }
    }
    return all;
  }();
  return signals;
}

uint16_t SignalWord(const std::string& record, const UnitSignal& signal) {
  // Records are little-endian whatever machine reads them.
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data()) + signal.offset;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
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
