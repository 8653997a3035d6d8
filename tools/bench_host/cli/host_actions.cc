#include "tools/bench_host/cli/host_actions.h"

#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "control/commands.h"
#include "presentation/status_catalogue.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/link/trace.h"
#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

// Commands that take an input after the colon.
constexpr int kCommandsWithInput[] = {morla::kRawWriteCommand, morla::kRawMultiWriteCommand,
                                      morla::kSetPointCommand, morla::kStartStopCommand};
// Of them, those whose input is 16-bit values rather than text.
constexpr int kCommandsWithWords[] = {morla::kRawWriteCommand, morla::kRawMultiWriteCommand};

// The query of the last write's result: any code without a command of its own.
constexpr int kResultQuery = 0;

// A multiple register write (function 16) carries at most this many values.
constexpr std::size_t kMostWriteValues = 123;

// The longest wait an action or an interval may ask for.
constexpr double kLongestWait = 86400.0 * 365;  // a year of seconds

// A named signal write by the signal it changes; the register, the value and the signal ID come
// from the module's catalogue and write table. `state` is the state text a start or stop writes.
struct NamedSignal {
  const char* words;
  int command;
  const char* signal;
  const char* state;  // nullptr: a set point, its value given
  const char* unit;
};

// clang-format off
constexpr NamedSignal kNamedSignals[] = {
    // words              command                   signal          state    unit
    {"start",             morla::kStartStopCommand, "监控开关机",   "开机",  ""},
    {"stop",              morla::kStartStopCommand, "监控开关机",   "关机",  ""},
    {"set temperature",   morla::kSetPointCommand,  "温度设定点",   nullptr, "°C"},
    {"set humidity",      morla::kSetPointCommand,  "加湿设定点",   nullptr, "%"},
};
// clang-format on

template <std::size_t N>
bool Contains(const int (&codes)[N], int code) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
}

template <typename Row, std::size_t N>
const Row* RowOf(const Row (&rows)[N], const char* key) {
  for (const Row& row : rows) {
    if (std::strcmp(row.key, key) == 0) return &row;
  }
  return nullptr;
}

const morla::SignalWrite* WriteRowOf(int command, int reg, int value) {
  for (const morla::SignalWrite& w : morla::kSignalWrites) {
    if (w.command == command && w.reg == reg && w.value == value) return &w;
  }
  return nullptr;
}

NamedWrite Resolve(const NamedSignal& named) {
  NamedWrite write{named.words, named.command, nullptr, named.signal, 0, 0, 0, 0, 0, named.unit};
  const morla::SignalWrite* row = nullptr;
  if (named.state != nullptr) {
    const morla::EnumRow* status = RowOf(morla::kStatusTexts, named.signal);
    if (status == nullptr) return write;
    for (int i = 0; i < status->texts->count; ++i) {
      const morla::EnumText& text = status->texts->texts[i];
      if (std::strcmp(text.text, named.state) == 0) {
        row = WriteRowOf(named.command, status->reg, text.raw);
      }
    }
  } else {
    const morla::NumericRow* status = RowOf(morla::kStatusNumbers, named.signal);
    if (status == nullptr) return write;
    row = WriteRowOf(named.command, status->reg, morla::kValueFromSetValue);
    write.divisor = status->divisor;
    // The module writes the value's tenths as a signed register word, and the document reads
    // the register back unsigned: only 0 up to the signed word's top reads back as written.
    write.min = 0;
    write.max = static_cast<double>(std::numeric_limits<int16_t>::max()) / status->divisor;
  }
  if (row != nullptr) {
    write.signal_id = row->signal_id;
    write.reg = row->reg;
    write.value = row->value;
  }
  return write;
}

// The named write of `words`, or nullptr; one the module's tables do not resolve counts as none.
const NamedWrite* FindNamedWrite(const std::string& words) {
  for (const NamedWrite& write : NamedWrites()) {
    if (words == write.words && write.signal_id != nullptr) return &write;
  }
  return nullptr;
}

void AppendWord(std::vector<unsigned char>* bytes, int64_t word) {
  bytes->push_back(static_cast<unsigned char>(word & 0xFF));  // the host's byte order
  bytes->push_back(static_cast<unsigned char>(word >> 8));
}

// The input bytes of command `code` from its text.
bool CommandInput(int code, const std::string& text, std::vector<unsigned char>* bytes,
                  std::string* error) {
  if (!Contains(kCommandsWithWords, code)) {
    bytes->assign(text.begin(), text.end());
    return true;
  }
  std::istringstream values(text);
  for (std::string value; std::getline(values, value, ',');) {
    int64_t word = 0;
    if (!NumberArgument("cmd input", value, 0, 65535, &word, error)) return false;
    AppendWord(bytes, word);
  }
  return true;
}

// The command a named signal write is, with the value `value` for a set point.
HostAction SignalAction(const NamedWrite& write, const std::string& value, int mode) {
  HostAction action;
  action.kind = HostAction::kCommand;
  action.name = write.words;
  action.code = write.command;
  action.argument = value;
  Json::Value input(Json::objectValue);
  input["signal_id"] = write.signal_id;
  std::string text;
  if (write.command == morla::kSetPointCommand) {
    input["SetValue"] = value;
    text = CompactJson(input);
  } else {
    text = mode == morla::kFileMode ? std::string(write.signal_id) : CompactJson(input);
  }
  action.input.assign(text.begin(), text.end());
  return action;
}

// "REGISTER=VALUE[,VALUE...]": a single write (206) for one value, a multiple write (210) for
// more.
bool RegisterWrite(const std::string& text, HostAction* action, std::string* error) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = "write expects REGISTER=VALUE[,VALUE...], got " + Quoted(text);
    return false;
  }
  int64_t reg = 0;
  if (!NumberArgument("write register", text.substr(0, equals), 0, 65535, &reg, error)) {
    return false;
  }
  std::vector<int64_t> values;
  std::istringstream list(text.substr(equals + 1));
  for (std::string value; std::getline(list, value, ',');) {
    int64_t word = 0;
    if (!NumberArgument("write value", value, 0, 65535, &word, error)) return false;
    values.push_back(word);
  }
  if (values.empty() || values.size() > kMostWriteValues) {
    *error = "write takes 1 to 123 values, got " + Quoted(text);
    return false;
  }
  action->kind = HostAction::kCommand;
  action->name = "write";
  action->argument = text;
  action->code = values.size() == 1 ? morla::kRawWriteCommand : morla::kRawMultiWriteCommand;
  AppendWord(&action->input, reg);
  for (int64_t value : values) AppendWord(&action->input, value);
  return true;
}

}  // namespace

const std::vector<NamedWrite>& NamedWrites() {
  static const std::vector<NamedWrite> writes = [] {
    std::vector<NamedWrite> resolved;
    for (const NamedSignal& named : kNamedSignals) resolved.push_back(Resolve(named));
    return resolved;
  }();
  return writes;
}

bool NumberArgument(const char* what, const std::string& text, int64_t min, int64_t max,
                    int64_t* value, std::string* error) {
  if (ParseInt(text, min, max, value)) return true;
  *error = std::string(what) + " expects a number from " + std::to_string(min) +
           (max == std::numeric_limits<int64_t>::max() ? " up" : " to " + std::to_string(max)) +
           ", got " + Quoted(text);
  return false;
}

bool SecondsArgument(const char* what, const std::string& text, double* seconds,
                     std::string* error) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(value >= 0) || value > kLongestWait) {
    *error = std::string(what) + " expects seconds, got " + Quoted(text) + " (0 to a year)";
    return false;
  }
  *seconds = value;
  return true;
}

namespace {

// What the parse of one action word has: the settings it depends on, the words after it.
struct ActionInput {
  const std::string& word;
  const std::vector<std::string>& args;  // as many as the word's row takes
  int mode;
  bool force;
};

using ActionParser = bool (*)(const ActionInput& in, HostAction* action, std::string* error);

bool ParseRound(const ActionInput&, HostAction* action, std::string*) {
  action->kind = HostAction::kRound;
  return true;
}

bool ParseSleep(const ActionInput& in, HostAction* action, std::string* error) {
  action->kind = HostAction::kSleep;
  return SecondsArgument("sleep", in.args[0], &action->seconds, error);
}

// "cmd CODE[:INPUT]": the raw command, its input as the module takes it.
bool ParseCmd(const ActionInput& in, HostAction* action, std::string* error) {
  const std::string& value = in.args[0];
  action->kind = HostAction::kCommand;
  const std::size_t colon = value.find(':');
  int64_t code = 0;
  if (!NumberArgument("cmd", value.substr(0, colon), INT_MIN, INT_MAX, &code, error)) return false;
  action->code = static_cast<int>(code);
  if (colon == std::string::npos) return true;
  if (!Contains(kCommandsWithInput, action->code)) {
    *error = "cmd " + std::to_string(action->code) + " takes no input";
    return false;
  }
  return CommandInput(action->code, value.substr(colon + 1), &action->input, error);
}

bool ParseStartStop(const ActionInput& in, HostAction* action, std::string* error) {
  const NamedWrite* write = FindNamedWrite(in.word);
  if (write == nullptr) {
    *error = "the module's write table has no signal for '" + in.word + "'";
    return false;
  }
  *action = SignalAction(*write, std::string(), in.mode);
  return true;
}

// "set temperature|humidity VALUE", the value checked as a unit would take it.
bool ParseSet(const ActionInput& in, HostAction* action, std::string* error) {
  const NamedWrite* write = FindNamedWrite("set " + in.args[0]);
  if (write == nullptr) {
    *error = "set knows temperature and humidity, got " + Quoted(in.args[0]);
    return false;
  }
  if (in.args.size() < 2) {
    *error = "'set " + in.args[0] + "' needs an argument: VALUE";
    return false;
  }
  if (!CheckSetPoint(*write, in.args[1], in.force, error)) return false;
  *action = SignalAction(*write, in.args[1], in.mode);
  return true;
}

bool ParseWrite(const ActionInput& in, HostAction* action, std::string* error) {
  return RegisterWrite(in.args[0], action, error);
}

bool ParseResult(const ActionInput& in, HostAction* action, std::string*) {
  action->kind = HostAction::kCommand;
  action->name = in.word;
  action->code = kResultQuery;
  return true;
}

bool ParseDocument(const ActionInput& in, HostAction* action, std::string*) {
  action->kind = HostAction::kCommand;
  action->name = in.word;
  action->code = morla::kDocumentTextCommand;
  return true;
}

// "get NAME" from the document, "value NAME" from the device's value query.
bool ParseMemberQuery(const ActionInput& in, HostAction* action, std::string*) {
  const bool get = in.word == "get";
  action->kind = get ? HostAction::kGet : HostAction::kValue;
  action->name = in.word;
  action->argument = in.args[0];
  if (get) action->code = morla::kDocumentTextCommand;
  return true;
}

bool ParseCommands(const ActionInput& in, HostAction* action, std::string*) {
  action->kind = in.word == "names" ? HostAction::kNames : HostAction::kCommands;
  action->name = in.word;
  return true;
}

// "unit SLAVE": the actions after it are that unit's.
bool ParseUnit(const ActionInput& in, HostAction* action, std::string* error) {
  int64_t slave = 0;
  if (!NumberArgument("unit", in.args[0], 1, 247, &slave, error)) return false;
  action->kind = HostAction::kUnit;
  action->name = in.word;
  action->code = static_cast<int>(slave);
  return true;
}

// The action words: how many words after each belong to it (the least it needs, the most it
// takes), what it needs when they are missing, and its parser.
struct ActionWord {
  const char* word;
  std::size_t least, most;
  const char* needs;
  ActionParser parse;
};

// clang-format off
constexpr ActionWord kActionWords[] = {
    // word        least most needs                                   parse
    {"round",      0,    0,   "",                                     ParseRound},
    {"sleep",      1,    1,   "SECONDS",                              ParseSleep},
    {"cmd",        1,    1,   "CODE[:INPUT]",                         ParseCmd},
    {"start",      0,    0,   "",                                     ParseStartStop},
    {"stop",       0,    0,   "",                                     ParseStartStop},
    {"set",        1,    2,   "temperature VALUE or humidity VALUE",  ParseSet},
    {"write",      1,    1,   "REGISTER=VALUE[,VALUE...]",            ParseWrite},
    {"result",     0,    0,   "",                                     ParseResult},
    {"document",   0,    0,   "",                                     ParseDocument},
    {"get",        1,    1,   "NAME",                                 ParseMemberQuery},
    {"value",      1,    1,   "NAME",                                 ParseMemberQuery},
    {"commands",   0,    0,   "",                                     ParseCommands},
    {"names",      0,    0,   "",                                     ParseCommands},
    {"unit",       1,    1,   "SLAVE",                                ParseUnit},
};
// clang-format on

const ActionWord* ActionWordOf(const std::string& word) {
  for (const ActionWord& row : kActionWords) {
    if (word == row.word) return &row;
  }
  return nullptr;
}

// Refuses a word that is not UTF-8: the names and values end up in JSON lines and in the
// module's JSON input, where they must be text.
bool CheckText(const std::string& word, std::size_t index, std::string* error) {
  if (ValidUtf8(word)) return true;
  *error = "action word " + std::to_string(index + 1) + " (" + Quoted(Utf8Replaced(word)) +
           ") is not valid UTF-8";
  return false;
}

}  // namespace

std::size_t ActionArguments(const std::string& word) {
  const ActionWord* row = ActionWordOf(word);
  return row == nullptr ? 0 : row->most;
}

bool ParseActions(const std::vector<std::string>& words, std::vector<HostAction>* actions,
                  std::string* error, int mode, bool force) {
  std::vector<HostAction> parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!CheckText(words[i], i, error)) return false;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const ActionWord* row = ActionWordOf(word);
    if (row == nullptr) {
      *error = "unknown action " + Quoted(word) +
               " (round, start, stop, set, write, result, document, get, value, commands, "
               "cmd CODE[:INPUT], sleep SECONDS, unit SLAVE)";
      return false;
    }
    const std::size_t available = std::min(row->most, words.size() - i - 1);
    if (available < row->least) {
      *error = "'" + word + "' needs an argument: " + row->needs;
      return false;
    }
    const std::vector<std::string> args(
        words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
        words.begin() + static_cast<std::ptrdiff_t>(i + 1 + available));
    i += available;
    HostAction action;
    if (!row->parse(ActionInput{word, args, mode, force}, &action, error)) return false;
    parsed.push_back(std::move(action));
  }
  *actions = std::move(parsed);
  return true;
}

}  // namespace morla_tools
