// Small helpers the two tools share for their command lines.
#ifndef TOOLS_CLI_SUPPORT_H_
#define TOOLS_CLI_SUPPORT_H_

#include <charconv>
#include <cstdint>
#include <string>

namespace morla_tools {

// Exit status of a tool: 1 for a failure of the run, 2 for arguments it cannot use.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A plain decimal integer between `min` and `max`, the whole text: "12x", "", " 1" and "+1" are
// refused. The one number reader of the tools.
inline bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  int64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (error != std::errc() || stop != end || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// A parity letter of a serial line.
inline bool ParseParity(const std::string& text, char* parity) {
  if (text != "N" && text != "E" && text != "O") return false;
  *parity = text[0];
  return true;
}

}  // namespace morla_tools

#endif  // TOOLS_CLI_SUPPORT_H_
