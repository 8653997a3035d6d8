// The simulated units' side of an RTU line: requests cut from the bytes on a serial port or a
// pseudo-terminal, answers written back. Unpaced, a request is taken as soon as it is whole and
// answered at once; a partial frame is dropped once the line has been silent for 3.5
// characters. Paced (LineTiming::paced), the line keeps its real timing: a request is taken
// only once its characters would have crossed the wire and the line has then been silent for
// 3.5 characters, a frame with a silence of more than 1.5 characters inside it is dropped, and
// the answer follows after the unit's latency at the line's character rate.
#ifndef TOOLS_SIMULATOR_RTU_LINE_H_
#define TOOLS_SIMULATOR_RTU_LINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/simulator/line_timing.h"
#include "tools/simulator/unit_simulator.h"

namespace morla_tools {

using LineClock = std::chrono::steady_clock;

// Cuts the bytes of a paced line into frames by the silences between them. With `serialized`
// the bytes reach the reader all at once (a pseudo-terminal), so each takes its character time
// on the wire from when it is read, after the ones before it; without, they have crossed a real
// line by the time they are read, and the gaps inside a frame cannot be seen (nor a silence
// shorter than the port's own delay in handing bytes over).
class PacedReceiver {
 public:
  PacedReceiver(const LineTiming& timing, bool serialized)
      : timing_(timing), serialized_(serialized) {}

  // Bytes read at `now`. Take a frame that is due before offering what came after it.
  void Arrived(const uint8_t* bytes, std::size_t length, LineClock::time_point now);
  // True while a frame is on its way.
  bool Pending() const { return pending_; }
  // When the frame on its way ends unless more of it comes: its last character on the wire and
  // the silence after it.
  LineClock::time_point Due() const { return wire_end_ + Silence(); }
  // The silence that ends a frame, as it can be seen from here.
  std::chrono::nanoseconds Silence() const;
  // The frame, and whether a silence inside it (or its length) broke it.
  std::vector<uint8_t> Take(bool* broken);

 private:
  LineTiming timing_;
  bool serialized_;
  bool pending_ = false;
  bool broken_ = false;
  std::vector<uint8_t> frame_;
  LineClock::time_point wire_end_;  // when the last character read so far has crossed the wire
};

// Serves the requests arriving on `fd` until the simulator is stopped. `serialized` as for
// PacedReceiver; a serialized line's answers are also paced by this loop (a serial port's own
// speed paces them otherwise). Returns false with a reason when the line fails.
bool ServeRtu(UnitSimulator& simulator, int fd, const LineTiming& timing, bool serialized,
              std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_RTU_LINE_H_
