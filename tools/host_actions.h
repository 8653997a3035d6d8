// The command line of the bench host past its options: the actions it runs in order (a poll
// round, a command with its input, a wait) and the number arguments they and the options take.
// Parsing returns the refusal instead of ending the program, so that it can be tested and fuzzed;
// morla-host prints the refusal as it is, with its pointer to --help.
#ifndef TOOLS_HOST_ACTIONS_H_
#define TOOLS_HOST_ACTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace morla_tools {

struct HostAction {
  enum Kind { kRound, kCommand, kSleep };
  Kind kind = kRound;
  int code = 0;                      // kCommand: the command code
  std::vector<unsigned char> input;  // kCommand: the command's input bytes
  double seconds = 0;                // kSleep
};

// A plain decimal number from `min` to `max` for `what` (an option or "cmd"). False with the
// refusal in `error`.
bool NumberArgument(const char* what, const std::string& text, int64_t min, int64_t max,
                    int64_t* value, std::string* error);

// Seconds, a decimal fraction from 0 to a year, for `what`. False with the refusal in `error`.
bool SecondsArgument(const char* what, const std::string& text, double* seconds,
                     std::string* error);

// The actions of `words`: "round", "cmd CODE[:INPUT]", "sleep SECONDS". INPUT is the text itself
// for commands 310 and 320, comma-separated 16-bit values for 206 and 210 (each stored in the
// host's byte order, low byte first); other commands take none. False with the refusal in
// `error`, and `actions` untouched.
bool ParseActions(const std::vector<std::string>& words, std::vector<HostAction>* actions,
                  std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_HOST_ACTIONS_H_
