// How a serial line's time passes for the simulated unit: the length of one character at the
// line's speed and format, the silences that end a frame or break one, and the latency of the
// unit before it answers. With `paced` off the line answers as fast as the transport carries it.
#ifndef TOOLS_SIMULATOR_LINE_TIMING_H_
#define TOOLS_SIMULATOR_LINE_TIMING_H_

#include <chrono>

namespace morla_tools {

// A unit's controller takes a few milliseconds to turn a request into its answer.
constexpr int kDefaultLatencyMs = 5;

// Above this speed the silences are fixed instead of counted in characters.
constexpr int kFixedSilenceBaud = 19200;
constexpr std::chrono::microseconds kFixedFrameSilence{1750};  // 3.5 characters at 19200 baud
constexpr std::chrono::microseconds kFixedInnerGap{750};       // 1.5 characters at 19200 baud

struct LineTiming {
  bool paced = false;  // keep the line's timing
  int baud = 9600;
  char parity = 'N';  // N, E or O
  int data_bits = 8;
  int stop_bits = 1;
  int latency_ms = kDefaultLatencyMs;  // from the end of a request to the start of its answer

  // Start bit, data bits, the parity bit if any, stop bits.
  int CharacterBits() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
  // One character on the wire.
  std::chrono::nanoseconds Character() const {
    return std::chrono::nanoseconds(1000000000LL * CharacterBits() / baud);
  }
  // The silence of 3.5 characters that ends a frame.
  std::chrono::nanoseconds FrameSilence() const {
    return baud > kFixedSilenceBaud ? kFixedFrameSilence : Character() * 7 / 2;
  }
  // A silence longer than 1.5 characters inside a frame breaks it.
  std::chrono::nanoseconds InnerGap() const {
    return baud > kFixedSilenceBaud ? kFixedInnerGap : Character() * 3 / 2;
  }
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_LINE_TIMING_H_
