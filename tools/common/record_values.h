// The one decoder of a stored or handed-over record (1031 bytes: data id, the 15 register blocks,
// the round's time) into named, scaled values, laid out by the module's own catalogues. The
// record's words are little-endian whatever machine reads them. Every output of the bench host
// and the history tool reads a record through it. The layout is built once and never changed, so
// any thread may decode.
#ifndef TOOLS_COMMON_RECORD_VALUES_H_
#define TOOLS_COMMON_RECORD_VALUES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "presentation/signal_rows.h"

namespace morla_tools {

enum class ValueKind { kNumber, kState, kAlarm };

// Where a signal lies in a record and how its word reads.
struct RecordSignal {
  const char* name;  // the document member's name (UTF-8)
  ValueKind kind;
  int reg;                      // Modbus address of its register
  int offset;                   // byte offset of its word in the record
  int divisor;                  // numbers: 0 (none), 10, 100 or 1000
  const morla::TextSet* texts;  // states: the listed texts, else null
  const char* unit;             // numbers: "°C", "%RH", ... or "" when the name says none
};

// The measured values, then the set points and counters, the states and the alarms, each in
// catalogue order.
const std::vector<RecordSignal>& RecordSignals();

// One signal's value in a record.
struct RecordValue {
  const RecordSignal* signal;
  uint16_t word;     // the register as the unit holds it
  double value;      // numbers: word / divisor as the module publishes it; states: the word;
                     // alarms: 1 active, 0 normal
  const char* text;  // states: the text the module publishes for the word, else ""

  const char* name() const { return signal->name; }
  ValueKind kind() const { return signal->kind; }
  int reg() const { return signal->reg; }
  const char* unit() const { return signal->unit; }
  bool active() const { return signal->kind == ValueKind::kAlarm && word != 0; }
};

struct RecordValues {
  std::string time;                 // the round's local time, "YYYY-MM-DD HH:MM:SS"
  std::vector<RecordValue> values;  // in RecordSignals' order

  bool empty() const { return values.empty(); }
  // The first value named `name`, or null.
  const RecordValue* Find(std::string_view name) const;
};

// Empty (no time, no values) when `record` is not a whole record.
RecordValues DecodeRecord(std::string_view record);
// The same into `decoded`, reusing what it holds (for a loop over many records); false and
// `decoded` emptied when `record` is not a whole record.
bool DecodeRecord(std::string_view record, RecordValues* decoded);

// The little-endian word at byte `offset` of `record`, which must hold it.
uint16_t RecordWord(std::string_view record, int offset);

// The round's local time a whole record holds, "YYYY-MM-DD HH:MM:SS"; "" for a short one.
std::string RecordTime(std::string_view record);

// The word as the exact decimal of word / divisor, with one decimal per zero of the divisor:
// 245 at 10 is "24.5", 5 at 1000 is "0.005", 7 at 0 is "7".
void AppendScaled(std::string* text, uint16_t word, int divisor);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_RECORD_VALUES_H_
