#include "tools/bench_host/unit_signals.h"

#include "alarms/alarm_catalogue.h"
#include "common/morla_data.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"

namespace morla_tools {
namespace {

// A signal's quantity from a fragment of its name: the first rule whose fragment the name holds.
// The humidity rules come first, so that "除湿设定点" is not taken for a temperature; set points,
// sensitivities and alarm points of a quantity measure it too.
struct QuantityRule {
  std::string_view fragment;
  Quantity quantity;
};
// clang-format off
constexpr QuantityRule kQuantityRules[] = {
    // fragment       quantity
    {"湿度",          Quantity::kPercent},  // return, supply and extension humidities
    {"高湿",          Quantity::kPercent},  // high-humidity alarm points
    {"低湿",          Quantity::kPercent},  // low-humidity alarm points
    {"除湿设定点",    Quantity::kPercent},  // dehumidification set points
    {"除湿灵敏度",    Quantity::kPercent},
    {"加湿设定点",    Quantity::kPercent},  // humidification set point
    {"加湿灵敏度",    Quantity::kPercent},
    {"温度",          Quantity::kCelsius},  // temperatures, their set points and sensitivities
    {"温差",          Quantity::kCelsius},  // temperature-difference set point
    {"高温",          Quantity::kCelsius},  // high-temperature alarm points
    {"低温",          Quantity::kCelsius},  // low-temperature alarm points
    {"加热设定点",    Quantity::kCelsius},  // heating set point
    {"加热灵敏度",    Quantity::kCelsius},
};
// clang-format on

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
  for (const QuantityRule& rule : kQuantityRules) {
    if (name.find(rule.fragment) != std::string_view::npos) return rule.quantity;
  }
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
