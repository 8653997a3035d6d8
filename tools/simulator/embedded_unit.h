// The simulated units on a pseudo-terminal: a serial client opens device() like any serial port
// and speaks RTU to the units at their slave addresses, with the line's timing when it is
// paced. morla-host serves them on a thread of its own (StartServing); morla-sim serves them on
// its main thread (Serve).
//
// Owns the pseudo-terminal, the simulator and the serving thread; the destructor stops and joins
// the thread before closing the line.
#ifndef TOOLS_SIMULATOR_EMBEDDED_UNIT_H_
#define TOOLS_SIMULATOR_EMBEDDED_UNIT_H_

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"
#include "tools/simulator/line_timing.h"
#include "tools/simulator/pty_port.h"
#include "tools/simulator/simulated_unit.h"
#include "tools/simulator/unit_simulator.h"

namespace morla_tools {

class EmbeddedUnit {
 public:
  // The units on the line (distinct slave addresses), the line's timing. `log`, when not null,
  // gets the simulator's line per request and answer.
  EmbeddedUnit(const std::vector<SimulatedUnit>& units, const LineTiming& timing,
               std::FILE* log = nullptr);
  // One unit at `slave` on an unpaced line.
  EmbeddedUnit(const RegisterValues& values, int slave, const Faults& faults,
               std::FILE* log = nullptr);
  ~EmbeddedUnit();
  EmbeddedUnit(const EmbeddedUnit&) = delete;
  EmbeddedUnit& operator=(const EmbeddedUnit&) = delete;

  // Opens the pseudo-terminal. Returns false with a reason.
  bool Open(std::string* error);
  // The slave side's device, e.g. /dev/pts/4, once open.
  const std::string& device() const { return pty_.device(); }

  // Serves on the calling thread until Stop(); false with a reason when the line fails.
  bool Serve(std::string* error);
  // Serves on a thread of its own; a failure of the line is printed to standard error after
  // `who` ("morla-host").
  void StartServing(const std::string& who);
  // Turns the model on for every unit; before serving.
  void EnableModel() { simulator_.EnableModel(); }
  // Ends serving; async-signal-safe.
  void Stop() { simulator_.Stop(); }

 private:
  PtyPort pty_;
  UnitSimulator simulator_;
  LineTiming timing_;
  std::thread thread_;
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_EMBEDDED_UNIT_H_
