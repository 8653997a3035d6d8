#include "tools/bench_host/outputs/unit_signals.h"

#include "tools/common/unit_registers.h"

namespace morla_tools {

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
    for (const RecordSignal& s : RecordSignals()) {
      all.push_back({s.name, s.reg, s.offset, s.divisor, s.texts, s.kind,
                     s.kind == ValueKind::kNumber ? QuantityOf(s.name) : Quantity::kOther});
    }
    return all;
  }();
  return signals;
}

uint16_t SignalWord(const std::string& record, const UnitSignal& signal) {
  return RecordWord(record, signal.offset);
}

}  // namespace morla_tools
