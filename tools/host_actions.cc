#include "tools/host_actions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "tools/cli_support.h"

namespace morla_tools {
namespace {

// Commands that take an input after the colon.
constexpr int kCommandsWithInput[] = {206, 210, 310, 320};
// Of them, those whose input is 16-bit values rather than text.
constexpr int kCommandsWithWords[] = {206, 210};

// The longest wait an action or an interval may ask for.
constexpr double kLongestWait = 86400.0 * 365;  // a year of seconds

template <std::size_t N>
bool Contains(const int (&codes)[N], int code) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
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
    bytes->push_back(static_cast<unsigned char>(word & 0xFF));  // the host's byte order
    bytes->push_back(static_cast<unsigned char>(word >> 8));
  }
  return true;
}

}  // namespace

bool NumberArgument(const char* what, const std::string& text, int64_t min, int64_t max,
                    int64_t* value, std::string* error) {
  if (ParseInt(text, min, max, value)) return true;
  *error = std::string(what) + " expects a number from " + std::to_string(min) + " to " +
           std::to_string(max) + ", got '" + text + "'";
  return false;
}

bool SecondsArgument(const char* what, const std::string& text, double* seconds,
                     std::string* error) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(value >= 0) || value > kLongestWait) {
    *error = std::string(what) + " expects seconds, got '" + text + "'";
    return false;
  }
  *seconds = value;
  return true;
}

bool ParseActions(const std::vector<std::string>& words, std::vector<HostAction>* actions,
                  std::string* error) {
  std::vector<HostAction> parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    HostAction action;
    if (word == "round") {
      action.kind = HostAction::kRound;
    } else if (word == "cmd" || word == "sleep") {
      if (i + 1 >= words.size()) {
        *error = "'" + word + "' needs an argument";
        return false;
      }
      const std::string& argument = words[++i];
      if (word == "sleep") {
        action.kind = HostAction::kSleep;
        if (!SecondsArgument("sleep", argument, &action.seconds, error)) return false;
      } else {
        action.kind = HostAction::kCommand;
        const std::size_t colon = argument.find(':');
        int64_t code = 0;
        if (!NumberArgument("cmd", argument.substr(0, colon), INT_MIN, INT_MAX, &code, error)) {
          return false;
        }
        action.code = static_cast<int>(code);
        if (colon != std::string::npos) {
          if (!Contains(kCommandsWithInput, action.code)) {
            *error = "cmd " + std::to_string(action.code) + " takes no input";
            return false;
          }
          if (!CommandInput(action.code, argument.substr(colon + 1), &action.input, error)) {
            return false;
          }
        }
      }
    } else {
      *error = "unknown action '" + word + "' (round, cmd CODE[:INPUT], sleep SECONDS)";
      return false;
    }
    parsed.push_back(std::move(action));
  }
  *actions = std::move(parsed);
  return true;
}

}  // namespace morla_tools
