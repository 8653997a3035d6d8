// The poll cycle's acknowledgement rules for writes issued by control commands.
#ifndef ACQUISITION_POLL_CYCLE_H_
#define ACQUISITION_POLL_CYCLE_H_

namespace morla {

// Write results.
constexpr int kWritePending = -1;
constexpr int kWriteConfirmed = 1;
constexpr int kWriteFailed = 3;

// States in which a write awaits the unit's echo, and where the echo carries what it confirms.
struct AckState {
  int state;
  bool register_count;  // multiple write: first value must be 16, the second the count
};

// clang-format off
constexpr AckState kAckStates[] = {
    // state  register_count
    {206,     false},  // raw single-register write
    {210,     true},   // raw multi-register write
    {500,     false},  // start command on register 1024
    {506,     false},  // stop command on register 1024
    {600,     false},  // temperature set point on register 768
    {602,     false},  // humidification set point on register 786
};
// clang-format on

// The acknowledgement state `state`, or nullptr when no write awaits in it.
constexpr const AckState* FindAckState(int state) {
  for (const AckState& a : kAckStates) {
    if (a.state == state) return &a;
  }
  return nullptr;
}

// Judges an acknowledgement: kWriteConfirmed or kWriteFailed. Values compare as 16-bit words.
int JudgeAck(const AckState& ack, const unsigned short* response, int expected_echo);

}  // namespace morla

#endif  // ACQUISITION_POLL_CYCLE_H_
