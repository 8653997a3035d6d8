// Every signal the data document publishes from a record, as the monitoring outputs (metrics,
// MQTT) name it: the record's signals (tools/common/record_values.h) with the quantity each
// measures. Built once and never changed, so any thread may read it.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_UNIT_SIGNALS_H_
#define TOOLS_BENCH_HOST_OUTPUTS_UNIT_SIGNALS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "presentation/signal_rows.h"
#include "tools/common/record_values.h"

namespace morla_tools {

using SignalKind = ValueKind;

// What a numeric signal measures, as far as its name says: a temperature or temperature
// difference in °C, a relative humidity in %, or anything else (pressures, currents, powers,
// speeds, counters, the software version) in the unit's own units.
enum class Quantity { kCelsius, kPercent, kOther };

struct UnitSignal {
  const char* name;             // the document member's name (UTF-8)
  int reg;                      // Modbus address of its register
  int offset;                   // byte offset of its word in the record
  int divisor;                  // numbers: 0 (none), 10, 100 or 1000
  const morla::TextSet* texts;  // states: the listed texts
  SignalKind kind;
  Quantity quantity;  // numbers only; kOther for states and alarms
};

// The measured values, then the set points and counters, the states and the alarms, each in
// catalogue order.
const std::vector<UnitSignal>& UnitSignals();

// The quantity a numeric signal called `name` measures.
Quantity QuantityOf(std::string_view name);

// The signal's word in `record`, which must be a whole record.
uint16_t SignalWord(const std::string& record, const UnitSignal& signal);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_UNIT_SIGNALS_H_
