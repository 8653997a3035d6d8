// What a device session tells the outputs that watch it (metrics, MQTT): each poll round and each
// write as it ended. Called on the thread that drives the device, right after the round's or the
// write's own line; an observer must return at once (it hands slow work to its own threads) and
// may keep nothing it is handed beyond the call.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_ROUND_OBSERVER_H_
#define TOOLS_BENCH_HOST_OUTPUTS_ROUND_OBSERVER_H_

#include <ctime>
#include <string>

#include "tools/bench_host/outputs/host_output.h"

namespace morla_tools {

struct RoundOutcome {
  int unit = 1;  // the unit's slave address
  unsigned data_id = 1;
  long number = 0;
  bool ok = false;
  std::string reason;                   // failed: why
  std::time_t started = 0;              // the host's clock when the round began
  double duration = 0;                  // seconds the round took
  const std::string* record = nullptr;  // completed: the record handed over, else null
};

struct WriteEnd {
  int unit = 1;
  unsigned data_id = 1;
  WriteOutcome outcome = WriteOutcome::kNone;
};

class RoundObserver {
 public:
  virtual ~RoundObserver() = default;
  virtual void RoundEnded(const RoundOutcome& round) = 0;
  virtual void WriteEnded(const WriteEnd& write) = 0;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_ROUND_OBSERVER_H_
