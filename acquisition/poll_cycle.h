// The poll cycle's judging of a write's acknowledgement. The states in which a write awaits its
// echo, and the form of that echo, come from the command tables (AwaitedEcho).
#ifndef ACQUISITION_POLL_CYCLE_H_
#define ACQUISITION_POLL_CYCLE_H_

#include "control/commands.h"

namespace morla {

// Judges an acknowledgement of the form `echo`: kWriteConfirmed or kWriteFailed. Values compare
// as 16-bit words.
int JudgeAck(EchoForm echo, const unsigned short* response, int expected_echo);

}  // namespace morla

#endif  // ACQUISITION_POLL_CYCLE_H_
