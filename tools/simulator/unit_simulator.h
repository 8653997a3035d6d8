// A simulated air-conditioning unit: a Modbus slave that serves the holding registers of the
// unit's register blocks (function 03), takes single and multiple register writes inside them
// (functions 06 and 16, answered with the standard echo) and answers every other address with
// exception 02. Writes change the served values; a start or stop written to the supervision
// on/off register switches the unit's running states as the unit does. With the model on, the
// return air and its humidity move a little with every poll round, toward the set points while
// the unit runs and away from them while it is stopped. Faults (see fault_triggers.h) make it
// drop, delay or garble answers, or answer them as another slave. Modbus TCP frames whose
// header is not Modbus (protocol id other than 0, a length field that does not match the frame)
// are dropped unanswered.
//
// libmodbus does the framing on both transports. One simulator serves one line; the serving loop
// runs on the calling thread until Stop(), which any thread or a signal handler may call.
#ifndef TOOLS_SIMULATOR_UNIT_SIMULATOR_H_
#define TOOLS_SIMULATOR_UNIT_SIMULATOR_H_

#include <modbus/modbus.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_tools {

class UnitSimulator {
 public:
  // `log`, when not null, gets one line per request and answer.
  UnitSimulator(const RegisterValues& values, int slave, const Faults& faults, std::FILE* log);
  ~UnitSimulator();
  UnitSimulator(const UnitSimulator&) = delete;
  UnitSimulator& operator=(const UnitSimulator&) = delete;

  // Serves the RTU requests arriving on `ctx` (a connected serial port, or a context whose socket
  // is a pseudo-terminal's master side) until Stop(). Returns false with a reason when the line
  // fails.
  bool ServeRtu(modbus_t* ctx, std::string* error);
  // Accepts clients on `listen_fd`, the listening socket of the TCP context `ctx`, and serves all
  // of them until Stop(). Returns false with a reason when the listening socket fails.
  bool ServeTcp(modbus_t* ctx, int listen_fd, std::string* error);

  // Ends the serving loop; async-signal-safe.
  void Stop();

  // Turns the model on: from now on every read of the return-air temperature (once per poll
  // round) first moves the unit one deterministic step. Call before serving.
  void EnableModel() { model_ = true; }

  // One step of the model, as a poll round's read makes it; for tests.
  void StepModel();
  // What the unit does when `value` is written to the supervision on/off register: 21 starts
  // it, 23 stops it, anything else changes nothing.
  void SupervisionCommand(uint16_t value);
  // The word served at `reg`.
  uint16_t Register(int reg) const;

 private:
  void Handle(modbus_t* ctx, const uint8_t* request, int length);
  // Answers one request for this slave (or drops it, as the faults ask).
  void Answer(modbus_t* ctx, const uint8_t* request, int length);
  // False when a Modbus TCP frame's header is not that of a Modbus request.
  bool WellFramed(modbus_t* ctx, const uint8_t* request, int length);
  void ReplyException(modbus_t* ctx, const uint8_t* request, int length, int code,
                      const char* what);
  void ReplyWrongEcho(modbus_t* ctx, const uint8_t* request, int length);
  // modbus_reply, with the answer damaged as the faults of the current request ask.
  int Reply(modbus_t* ctx, const uint8_t* request, int length);
  // True when the current request's answer is to be damaged on its way out.
  bool Damaged() const;
  // Sends what `produce` makes libmodbus send for (a copy of) `request`, damaged on its way to
  // the line.
  template <typename Produce>
  int SendDamaged(modbus_t* ctx, const uint8_t* request, int length, Produce produce);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  modbus_mapping_t* mapping_ = nullptr;
  int slave_;
  Faults faults_;
  std::FILE* log_;
  long requests_ = 0;
  bool selected_ = false;  // the faults act on the current request
  bool stored_ = false;    // the current request's write was stored
  bool model_ = false;
  std::vector<uint16_t> stopped_states_;  // the running states a stop saved, empty if none
  int stop_pipe_[2] = {-1, -1};
  int capture_[2] = {-1, -1};  // libmodbus writes a damaged answer here first
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_UNIT_SIMULATOR_H_
