// The admission of remote writes to the units: at most one write per unit in flight, and at most
// one a unit in each interval (default a second), whatever source it comes from (HTTP, MQTT). A
// write refused here is never queued. Thread-safe.
#ifndef TOOLS_BENCH_HOST_SESSION_WRITE_GATE_H_
#define TOOLS_BENCH_HOST_SESSION_WRITE_GATE_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace morla_tools {

class WriteGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteGate(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Admits a write to the unit at slave address `unit` at `now`: "" and the write is in flight
  // until Done, or the reason it is refused.
  std::string Admit(int unit, Clock::time_point now);
  // The write admitted for `unit` has its outcome.
  void Done(int unit);

 private:
  struct Unit {
    bool in_flight = false;
    Clock::time_point last{};
    bool any = false;
  };
  Clock::duration interval_;
  std::mutex mutex_;
  std::map<int, Unit> units_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_WRITE_GATE_H_
