// Where a device session's results go: one Output per destination (text lines, JSON Lines, the
// live view, the module's log, metrics, MQTT, ...), all of them behind one FanOut. Each call is
// made on the thread that drives the device, after the result is whole; an output returns at once
// (slow work goes to a thread of its own) and keeps nothing it is handed by reference.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_OUTPUT_H_

#include "tools/bench_host/outputs/round_result.h"

namespace morla_tools {

class Output {
 public:
  virtual ~Output() = default;

  virtual void Round(const RoundResult& /*round*/) {}
  // A command as it ended, with its write.
  virtual void Command(const CommandResult& /*command*/) {}
  virtual void Note(const NoteResult& /*note*/) {}
  // The run's end; called once, last.
  virtual void End(const RunTotals& /*totals*/) {}

  // The command entry's answer, as soon as the entry returned and before the exchange it asks
  // for (the raw form's lines).
  virtual void Answered(const CommandResult& /*command*/) {}
  // A member of the document, or the device's value query.
  virtual void Reading(const ReadingResult& /*reading*/) {}
  // The list of the named writes was asked for.
  virtual void NamedWriteList() {}
  // The document's members, with their kind, unit, register and English gloss.
  virtual void NameList() {}
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_OUTPUT_H_
