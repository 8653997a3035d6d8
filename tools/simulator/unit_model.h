// The registers of one simulated unit and what the unit does with them: a start or stop written
// to the supervision on/off register switches its running states, and with the model on the
// return air and its humidity move a little with every poll round, toward the set points while
// the unit runs and away from them while it is stopped.
//
// Owns its register space (a libmodbus mapping, so that libmodbus can answer from it). Not
// thread-safe: one serving loop uses it.
#ifndef TOOLS_SIMULATOR_UNIT_MODEL_H_
#define TOOLS_SIMULATOR_UNIT_MODEL_H_

#include <modbus/modbus.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/common/unit_registers.h"

namespace morla_tools {

// Writes one line of the simulator's log (printf's `format` and `args`, then a newline) and
// flushes it; nothing when `log` is null. The unit model and the dispatch share it.
void LogLine(std::FILE* log, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

class UnitModel {
 public:
  // `log`, when not null, gets a line per start, stop and model step.
  explicit UnitModel(const RegisterValues& values, std::FILE* log = nullptr);
  ~UnitModel();
  UnitModel(const UnitModel&) = delete;
  UnitModel& operator=(const UnitModel&) = delete;

  // False when the register space could not be allocated.
  bool ok() const { return mapping_ != nullptr; }
  // The register space libmodbus answers from and stores writes in.
  modbus_mapping_t* mapping() { return mapping_; }

  // The word served at `reg`.
  uint16_t Register(int reg) const;
  void SetRegister(int reg, uint16_t value);

  // One step of the model, as a poll round's read makes it.
  void StepModel();
  // True when a read of `count` registers from `first` is the read of a poll round that moves
  // the model (the read of the return-air temperature).
  static bool StepsModel(int first, int count);
  // What the unit does when `value` is written to the supervision on/off register: 21 starts
  // it, 23 stops it, anything else changes nothing.
  void SupervisionCommand(uint16_t value);
  // The supervision on/off register.
  static int SupervisionRegister();

 private:
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  modbus_mapping_t* mapping_ = nullptr;
  std::FILE* log_;
  std::vector<uint16_t> stopped_states_;  // the running states a stop saved, empty if none
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_UNIT_MODEL_H_
