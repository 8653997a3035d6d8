// The poll cycle's plan and its judging of a write's acknowledgement. A round reads the register
// blocks in record order, one poll step each; the states in which a write awaits its echo, and
// the form of that echo, come from the command tables (AwaitedEcho).
#ifndef ACQUISITION_POLL_CYCLE_H_
#define ACQUISITION_POLL_CYCLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/morla_data.h"
#include "control/commands.h"

namespace morla {

// tab_type while the response of kRegisterBlocks[i] is awaited: kFirstPollStep + i.
constexpr int kFirstPollStep = 11;

// The block read in poll step `step`, or nullptr.
constexpr const RegisterBlock* BlockOfStep(int step) {
  return step >= kFirstPollStep && step < kFirstPollStep + kBlockCount
             ? &kRegisterBlocks[step - kFirstPollStep]
             : nullptr;
}

// The poll step in which `block` (a row of kRegisterBlocks) is read. Found by the block's first
// register, not by its address: each translation unit has its own copy of the table, and a row
// may come from another unit's copy than the one this function was compiled with.
constexpr int StepOfBlock(const RegisterBlock& block) {
  int index = 0;
  while (index < kBlockCount && kRegisterBlocks[index].first != block.first) ++index;
  return kFirstPollStep + index;
}

constexpr bool WriteStatesAreNotPollSteps() {
  for (const RawWrite& w : kRawWrites) {
    if (BlockOfStep(w.command) != nullptr) return false;
  }
  for (const SignalWrite& w : kSignalWrites) {
    if (BlockOfStep(w.ack_state) != nullptr || w.ack_state == w.command) return false;
  }
  return true;
}
static_assert(WriteStatesAreNotPollSteps(),
              "an echo is awaited in a state of its own, never in a poll step");

// Copies a block's response into the image: the block's fixed count of words, whatever length
// the response had (that is the host's business).
inline void StoreBlock(MORLA_Data_t& image, const RegisterBlock& block, const uint16_t* words) {
  std::memcpy(reinterpret_cast<unsigned char*>(&image) + block.offset, words,
              2 * static_cast<std::size_t>(block.count));
}

// Judges an acknowledgement of the form `echo`: kWriteConfirmed or kWriteFailed. Values compare
// as 16-bit words.
int JudgeAck(EchoForm echo, const unsigned short* response, int expected_echo);

}  // namespace morla

#endif  // ACQUISITION_POLL_CYCLE_H_
