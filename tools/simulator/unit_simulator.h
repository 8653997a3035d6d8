// The simulated units on one line and the dispatch of their requests: a request frame (RTU or
// Modbus TCP, cut from the line by a transport) goes to the unit at its slave address, which
// serves the holding registers of the unit's register blocks (function 03), takes single and
// multiple register writes inside them (functions 06 and 16, answered with the standard echo)
// and answers every other address with exception 02. A request to an address with no unit gets
// no answer, as on a real bus; a broadcast is carried out by every unit and answered by none.
// Each unit's faults (see fault_triggers.h) make it drop, delay or garble its answers, or
// answer as another slave. Modbus TCP frames whose header is not Modbus (protocol id other than
// 0, a length field that does not match the frame) are dropped unanswered.
//
// libmodbus checks and parses the frames and builds the answers. Not thread-safe: one serving
// loop uses it; Stop() may be called from any thread or a signal handler.
#ifndef TOOLS_SIMULATOR_UNIT_SIMULATOR_H_
#define TOOLS_SIMULATOR_UNIT_SIMULATOR_H_

#include <modbus/modbus.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"
#include "tools/simulator/simulated_unit.h"
#include "tools/simulator/unit_model.h"

namespace morla_tools {

enum class Framing { kRtu, kTcp };

// What became of the bytes offered to UnitSimulator::Take.
struct Exchange {
  enum Kind {
    kIncomplete,  // not a whole frame yet
    kBad,         // not a frame (CRC, header, length): the bytes are to be dropped
    kSilent,      // a frame that gets no answer (no unit there, dropped, broadcast)
    kAnswered,    // `answer` is to be sent
  } kind = kIncomplete;
  std::size_t consumed = 0;  // bytes of the frame, from the start of those offered
  std::vector<uint8_t> answer;
  int delay_ms = 0;  // the unit answers this much later (the delay fault)
};

class UnitSimulator {
 public:
  // `log`, when not null, gets one line per request and answer.
  UnitSimulator(const std::vector<SimulatedUnit>& units, std::FILE* log);
  // One unit at `slave`.
  UnitSimulator(const RegisterValues& values, int slave, const Faults& faults, std::FILE* log);
  ~UnitSimulator();
  UnitSimulator(const UnitSimulator&) = delete;
  UnitSimulator& operator=(const UnitSimulator&) = delete;

  // False with a reason when the simulator could not be set up (memory, descriptors).
  bool Ready(std::string* error) const;

  // Offers the bytes received so far of one request: the first frame among them is carried out
  // by its unit and its answer returned. With `whole`, the bytes are all there is of the frame
  // (the line fell silent after them): a frame that is not all of them is bad.
  Exchange Take(Framing framing, const uint8_t* bytes, std::size_t length, bool whole = false);

  // Turns the model on for every unit; before serving.
  void EnableModel();
  // The unit at `slave`, or null; for tests and for the model switch.
  UnitModel* Unit(int slave);

  // Ends the serving loop: stop_fd() becomes readable. Async-signal-safe.
  void Stop();
  int stop_fd() const { return stop_pipe_[0]; }

  // A line for the log (when there is one).
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  struct Served;

  // Has libmodbus read one frame from `bytes`: > 0 its length, 0 incomplete, < 0 bad.
  int Parse(Framing framing, const uint8_t* bytes, std::size_t length, uint8_t* request,
            std::size_t* consumed);
  // Carries out a request for `unit`, collecting the answer in answer_.
  void Answer(Served& unit, const uint8_t* request, int length);
  // The exception a request gets instead of its answer; code 0 for none. Marks a valid write
  // as stored and steps the model on a poll round's read.
  struct Refusal {
    int code = 0;
    const char* why = nullptr;
  };
  Refusal Check(Served& unit, int function, int address, int count);
  void LogRequest(const Served& unit, int function, int address, int count);
  // False when a Modbus TCP frame's header is not that of a Modbus request.
  bool WellFramed(const uint8_t* request, int length);
  void ReplyException(Served& unit, const uint8_t* request, int length, int code, const char* what);
  void ReplyWrongEcho(Served& unit, const uint8_t* request, int length);
  // modbus_reply into answer_, damaged as the unit's faults ask of the current request.
  int Reply(Served& unit, const uint8_t* request, int length);
  template <typename Produce>
  int Capture(Served& unit, const uint8_t* request, int length, Produce produce);

  std::vector<std::unique_ptr<Served>> units_;
  std::FILE* log_;
  modbus_t* ctx_[2] = {nullptr, nullptr};  // by Framing, for parsing and answering
  modbus_t* current_ = nullptr;            // that of the frame being carried out
  int pair_[2][2] = {{-1, -1}, {-1, -1}};  // per Framing: [0] ours, [1] libmodbus's
  std::vector<uint8_t> answer_;
  int stop_pipe_[2] = {-1, -1};
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_UNIT_SIMULATOR_H_
