// The simulated unit on a pseudo-terminal: a serial client opens device() like any serial port
// and speaks RTU to a UnitSimulator on the master side. morla-host serves it on a thread of its
// own (StartServing); morla-sim serves it on its main thread (Serve).
//
// Owns the pseudo-terminal, the simulator and the serving thread; the destructor stops and joins
// the thread before closing the line.
#ifndef TOOLS_SIMULATOR_EMBEDDED_UNIT_H_
#define TOOLS_SIMULATOR_EMBEDDED_UNIT_H_

#include <modbus/modbus.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"
#include "tools/simulator/pty_port.h"
#include "tools/simulator/unit_simulator.h"

namespace morla_tools {

class EmbeddedUnit {
 public:
  // `log`, when not null, gets the simulator's line per request and answer.
  EmbeddedUnit(const RegisterValues& values, int slave, const Faults& faults,
               std::FILE* log = nullptr);
  ~EmbeddedUnit();
  EmbeddedUnit(const EmbeddedUnit&) = delete;
  EmbeddedUnit& operator=(const EmbeddedUnit&) = delete;

  // Opens the pseudo-terminal and the slave's RTU context on it. Returns false with a reason.
  bool Open(std::string* error);
  // The slave side's device, e.g. /dev/pts/4, once open.
  const std::string& device() const { return pty_.device(); }

  // Serves on the calling thread until Stop(); false with a reason when the line fails.
  bool Serve(std::string* error);
  // Serves on a thread of its own; a failure of the line is printed to standard error after
  // `who` ("morla-host").
  void StartServing(const std::string& who);
  // Turns the simulator's model on; before serving.
  void EnableModel() { simulator_.EnableModel(); }
  // Ends serving; async-signal-safe.
  void Stop() { simulator_.Stop(); }

 private:
  PtyPort pty_;
  UnitSimulator simulator_;
  int slave_;
  modbus_t* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_EMBEDDED_UNIT_H_
