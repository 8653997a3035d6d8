// How morla-host ends a run that cannot go on: one line on standard error and an exit status.
// Thrown from anywhere below the run and caught in main.
#ifndef TOOLS_BENCH_HOST_CLI_HOST_FAILURE_H_
#define TOOLS_BENCH_HOST_CLI_HOST_FAILURE_H_

#include <string>

#include "tools/common/cli_support.h"

namespace morla_tools {

// Exit statuses of a run that went to its end but did not do everything asked.
constexpr int kExitRoundFailed = 3;    // a round failed
constexpr int kExitNotCarriedOut = 4;  // a write not sent or not confirmed, a member missing
// A run with an end stopped by a signal exits with 128 + the signal.

struct Failure {
  int status;
  std::string message;
  bool quiet = false;  // ends the run without a line: the reader of standard output went away
};

// `message` as one line: a control character that a quoted argument brought in is shown as '?'.
inline std::string OneLine(std::string message) {
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return message;
}

// Arguments the host cannot use (exit 2, with a pointer to --help).
[[noreturn]] inline void Refuse(const std::string& message) {
  throw Failure{kExitUsage, OneLine(message)};
}
// A failure of the run (exit 1).
[[noreturn]] inline void Fail(const std::string& message) {
  throw Failure{kExitFailure, OneLine(message)};
}

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_HOST_FAILURE_H_
