#include "tools/bench_host/cli/set_points.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tools/common/cli_support.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

// "-"? digits ("." digits)?: the form a person types, which every reader of it takes the same.
bool PlainDecimal(const std::string& text) {
  std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  const std::size_t decimals = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i == text.size() && i > decimals;
}

}  // namespace

const SetPointRange* RangeOf(const char* words) {
  for (const SetPointRange& range : kSetPointRanges) {
    if (std::strcmp(range.words, words) == 0) return &range;
  }
  return nullptr;
}

bool CheckSetPoint(const NamedWrite& write, const std::string& text, bool force,
                   std::string* error) {
  const std::string what = std::string(write.words) + " " + Quoted(text) + ": ";
  if (!PlainDecimal(text)) {
    *error = what + "expects a decimal number such as 23.5";
    return false;
  }
  const double value = std::strtod(text.c_str(), nullptr);
  const double words = value * write.divisor;
  // The unit reads the register back as an unsigned word: a negative value would show as a
  // value near 6553.5, one past the signed word's top is refused by the module.
  const double most = static_cast<double>(std::numeric_limits<int16_t>::max()) / write.divisor;
  if (value < 0 || words > std::numeric_limits<int16_t>::max()) {
    *error = what + "the register holds 0 to " + NumberText(most) + " " + write.unit;
    return false;
  }
  if (std::fabs(words - std::round(words)) > 1e-6) {
    *error =
        what + "the register holds steps of " + NumberText(1.0 / write.divisor) + " " + write.unit;
    return false;
  }
  const SetPointRange* range = RangeOf(write.words);
  if (!force && range != nullptr && (value < range->low || value > range->high)) {
    *error = what + "outside the usual " + NumberText(range->low) + " to " +
             NumberText(range->high) + " " + range->unit + " (--force writes it)";
    return false;
  }
  return true;
}

}  // namespace morla_tools
