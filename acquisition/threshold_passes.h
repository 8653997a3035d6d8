// Helpers of the round's threshold passes (the passes themselves run in UniDataDevice).
#ifndef ACQUISITION_THRESHOLD_PASSES_H_
#define ACQUISITION_THRESHOLD_PASSES_H_

#include <string>

namespace morla {

// The alarm ID under which the host checks an analog signal's limits: the signal ID with its
// fourth character replaced by '6' and its ninth by '1'. Empty when the signal ID is shorter than
// nine characters, which names no signal.
std::string DerivedAlarmId(const std::string& signal_id);

}  // namespace morla

#endif  // ACQUISITION_THRESHOLD_PASSES_H_
