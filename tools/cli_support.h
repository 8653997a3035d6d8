// Small helpers the two tools share for their command lines.
#ifndef TOOLS_CLI_SUPPORT_H_
#define TOOLS_CLI_SUPPORT_H_

#include <cstdint>
#include <cstdlib>
#include <string>

namespace morla_tools {

// Exit status of a tool: 1 for a failure of the run, 2 for arguments it cannot use.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A plain decimal integer between `min` and `max`; "12x", "" and " 1" are refused.
inline bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (parsed < min || parsed > max) return false;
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
