#include "tools/bench_host/session/write_gate.h"

#include <cmath>

namespace morla_tools {

std::string WriteGate::Admit(int unit, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Unit& u = units_[unit];
  const std::string which = "unit " + std::to_string(unit);
  if (u.in_flight) return "a write to " + which + " is in flight; send the next after its answer";
  if (u.any && now - u.last < interval_) {
    const double seconds = std::chrono::duration<double>(interval_).count();
    return which + " takes one write every " +
           (seconds == std::floor(seconds) ? std::to_string(static_cast<long>(seconds))
                                           : std::to_string(seconds)) +
           " s; try again shortly";
  }
  u.in_flight = true;
  u.any = true;
  u.last = now;
  return std::string();
}

void WriteGate::Done(int unit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  units_[unit].in_flight = false;
}

}  // namespace morla_tools
