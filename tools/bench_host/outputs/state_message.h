// The MQTT state message of a unit's round: its object in the one result schema (RoundJson) with
// every fitted signal of the record in "values" (their units in "units") and "states"; "alarms"
// lists the active ones. A failed round has "ok":false and its "reason".
#ifndef TOOLS_BENCH_HOST_OUTPUTS_STATE_MESSAGE_H_
#define TOOLS_BENCH_HOST_OUTPUTS_STATE_MESSAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"
#include "tools/common/fitted_signals.h"

namespace morla_tools {

// Writes one unit's state messages round after round. The members' names and the units are
// written once, and a value again only when its register's word changed, so that a round costs
// little beyond copying the text: the bytes are those of the message written as one JSON tree.
// One per unit; not for two threads at once.
class StateMessageWriter {
 public:
  explicit StateMessageWriter(const FittedSignals& fitted = FittedSignals());

  std::string Message(const RoundResult& round);

 private:
  // One member of "values" or "states", in the order the JSON writer sorts them.
  struct Member {
    std::size_t signal;  // index in RecordSignals
    std::string name;    // the member's name, quoted, and the colon
    bool written = false;
    uint16_t word = 0;  // the word `value` was written for
    std::string value{};
  };

  static std::string ObjectText(const std::vector<Member>& members);
  // True when a member's value was written again.
  static bool Refresh(const RoundResult& round, std::vector<Member>* members);

  std::vector<Member> values_, states_;
  std::string values_text_, states_text_;  // the objects as of the last round
  std::string units_;                      // the "units" object, the same every round
};

// The same for one round alone.
std::string StateMessage(const RoundResult& round, const FittedSignals& fitted = FittedSignals());

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_STATE_MESSAGE_H_
