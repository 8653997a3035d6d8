// The one place a session's results flow out: every result goes to each output added, in the
// order they were added (an output that reads another's state, such as the closing line reading
// the module log's count, is added after it). Owns its outputs; used from the thread that drives
// the device.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_FAN_OUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_FAN_OUT_H_

#include <memory>
#include <utility>
#include <vector>

#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

class FanOut : public Output {
 public:
  // Adds `output` (null is ignored) and returns it, still owned by the fan-out.
  template <typename Kind>
  Kind* Add(std::unique_ptr<Kind> output) {
    Kind* added = output.get();
    AddOutput(std::unique_ptr<Output>(std::move(output)));
    return added;
  }

  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;
  void Note(const NoteResult& note) override;
  void End(const RunTotals& totals) override;
  void Answered(const CommandResult& command) override;
  void Reading(const ReadingResult& reading) override;
  void NamedWriteList() override;
  void NameList() override;

 private:
  void AddOutput(std::unique_ptr<Output> output);

  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_FAN_OUT_H_
