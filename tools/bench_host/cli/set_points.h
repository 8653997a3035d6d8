// The set points the named actions write, as a unit would take them: a plain decimal number that
// the register holds as the document reads it back (an unsigned word in steps of its scale), and
// within the usual range of a precision air-conditioning unit unless forced. The raw command
// (cmd 310) is not checked here: it goes to the module as it is.
#ifndef TOOLS_BENCH_HOST_CLI_SET_POINTS_H_
#define TOOLS_BENCH_HOST_CLI_SET_POINTS_H_

#include <string>

#include "tools/bench_host/cli/host_actions.h"

namespace morla_tools {

// The usual range of one named set point; outside it only with --force.
struct SetPointRange {
  const char* words;  // the named action, as NamedWrite::words
  const char* what;   // as --help names it
  double low, high;
  const char* unit;
};

// clang-format off
inline constexpr SetPointRange kSetPointRanges[] = {
    // words               what                  low   high  unit
    {"set temperature",    "temperature",        10,   40,   "°C"},
    {"set humidity",       "humidification",     10,   90,   "%"},
};
// clang-format on

// The range of the named action `words`, nullptr for one without.
const SetPointRange* RangeOf(const char* words);

// Whether `text` is a value `write` may send: false with one line saying why in `error`.
bool CheckSetPoint(const NamedWrite& write, const std::string& text, bool force,
                   std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_SET_POINTS_H_
