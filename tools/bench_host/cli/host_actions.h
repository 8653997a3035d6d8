// The command line of the bench host past its options: the actions it runs in order (a poll
// round, a command with its input, a named action, a wait) and the number arguments they and the
// options take. Parsing returns the refusal instead of ending the program, so that it can be
// tested and fuzzed; morla-host prints the refusal as it is, with its pointer to --help.
#ifndef TOOLS_BENCH_HOST_CLI_HOST_ACTIONS_H_
#define TOOLS_BENCH_HOST_CLI_HOST_ACTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"

namespace morla_tools {

struct HostAction {
  enum Kind {
    kRound,     // one poll round
    kCommand,   // one call of the command entry: `code` with `input`
    kSleep,     // a wait of `seconds`
    kGet,       // one member of the data document, `argument` its name
    kValue,     // the device's value query for the signal `argument`
    kCommands,  // the list of the named actions
    kNames,     // the list of the document's members
    kUnit,      // the actions after it are for the unit at slave address `code`
  };
  Kind kind = kRound;
  int code = 0;                      // kCommand: the command code
  std::vector<unsigned char> input;  // kCommand: the command's input bytes
  double seconds = 0;                // kSleep
  std::string name;      // kCommand: the named action ("stop", "set temperature"), "" for cmd
  std::string argument;  // kGet, kValue: the name asked for; a named write: the value given
};

// One named action that writes a signal through the command entry, resolved from the module's
// tables: the write row of its signal ID and the catalogue row of the signal it changes.
struct NamedWrite {
  const char* words;      // what the user types before the value, if any
  int command;            // kStartStopCommand or kSetPointCommand
  const char* signal_id;  // the ID the command carries
  const char* signal;     // the document member that shows the written register
  int reg;                // register written
  int value;              // start/stop: the value written; set points: kValueFromSetValue
  int divisor;            // set points: the register holds the value times this
  double min, max;        // set points: the values the register holds as the document reads it
  const char* unit;       // set points: the value's unit
};
// The four named signal writes: start, stop, set temperature, set humidity.
const std::vector<NamedWrite>& NamedWrites();

// A plain decimal number from `min` to `max` for `what` (an option or "cmd"). False with the
// refusal in `error`.
bool NumberArgument(const char* what, const std::string& text, int64_t min, int64_t max,
                    int64_t* value, std::string* error);

// Seconds, a decimal fraction from 0 to a year, for `what`. False with the refusal in `error`.
bool SecondsArgument(const char* what, const std::string& text, double* seconds,
                     std::string* error);

// The actions of `words`: "round", "cmd CODE[:INPUT]", "sleep SECONDS" and the named actions
// "start", "stop", "set temperature|humidity VALUE", "write REGISTER=VALUE[,VALUE...]", "result",
// "document", "get NAME", "value NAME", "commands", "names", "unit SLAVE". INPUT is the text itself
// for commands 310 and 320, comma-separated 16-bit values for 206 and 210 (each stored in the
// host's byte order, low byte first); other commands take none. A named action becomes the command
// its raw form is; start and stop carry their signal ID as the module reads it in settings mode
// `mode` (plain text in configuration-file mode, {"signal_id": ID} otherwise); a set point must be
// one the register holds, and within its usual range unless `force` (set_points.h). Every word
// must be valid UTF-8. False with the refusal in `error`, and `actions` untouched.
bool ParseActions(const std::vector<std::string>& words, std::vector<HostAction>* actions,
                  std::string* error, int mode = morla::kFileMode, bool force = false);

// How many of the words after `word` it takes at most as its arguments, 0 for a word that is
// no action: the words that stay an action's even when they look like an option ("-20").
std::size_t ActionArguments(const std::string& word);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_HOST_ACTIONS_H_
