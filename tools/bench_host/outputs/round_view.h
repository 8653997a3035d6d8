// The few values of a round a person reads first: the key temperatures, humidities and set points,
// the on/off states and the active alarms by name, picked from the record's decoded values. The
// text lines, the JSON lines and the live view show the same view.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_ROUND_VIEW_H_
#define TOOLS_BENCH_HOST_OUTPUTS_ROUND_VIEW_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"
#include "tools/common/record_values.h"

namespace morla_tools {

struct KeyValue {
  const char* label;  // what the summary calls it, "" for the second of a pair
  const char* name;   // the signal's name in the document
  double value;
  const char* unit;
};
struct KeyState {
  const char* label;
  const char* name;
  const char* text;
};
struct RoundView {
  std::string time;  // the record's, "YYYY-MM-DD HH:MM:SS"
  std::vector<KeyValue> values;
  std::vector<KeyState> states;
  std::vector<const char*> alarms;  // the active alarms by name
};
// Empty when `values` is (the record was not a whole one). With `chosen` (document member
// names, as --signals gives them) the view holds those instead of the key values and states,
// each labelled with its name: numbers among the values, states and alarms among the states.
RoundView ViewOf(const RecordValues& values, const std::vector<std::string>* chosen = nullptr);
RoundView ViewOf(std::string_view record);

// Three lines after a round: the view's values (as NumberText gives them) and states, its active
// alarms, and what the module reported to the host. Each line ends in a newline. With `english`
// a member's name is followed by its English gloss.
std::string RoundSummary(long round, const RoundView& view, const RoundCalls& calls,
                         bool english = false);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_ROUND_VIEW_H_
