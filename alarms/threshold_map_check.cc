#include "alarms/threshold_map_check.h"

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace morla {

namespace {

// Rules are not numbered like the alarms of the alarm pass: every rule's call carries 1.
constexpr unsigned short kRuleSequence = 1;

// The raised state after one check of value `v`. Reaching the level counts (equality raises and
// clears); a NaN compares false both ways, so it neither raises nor clears.
bool RaisedAfter(const ThresholdEntry& rule, bool upper, float v) {
  if (!rule.raised) return upper ? v >= rule.limitValue : v <= rule.limitValue;
  const bool recovered = upper ? v <= rule.recoverValue : v >= rule.recoverValue;
  return !recovered;
}

}  // namespace

DecimalPoint::DecimalPoint() : text(std::localeconv()->decimal_point) {
  std::memcpy(&code, text.data(), text.size() < sizeof code ? text.size() : sizeof code);
}

// The text Boost's lexical_cast gives a float: "%.9g" through the C library, which writes the
// numeric locale's decimal point; "nan", "-nan", "inf", "-inf". std::to_chars in general format
// with nine significant digits writes the same bytes, with a '.', for a fraction of the cost; the
// tests compare the two over many bit patterns.
std::string ValueText(float value, const DecimalPoint& point) {
  char text[24];  // "-1.17549435e-38" is the longest: 15 characters
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
  std::string result(text, end.ptr);
  if (point.text != ".") {
    const std::size_t dot = result.find('.');
    if (dot != std::string::npos) result.replace(dot, 1, point.text);
  }
  return result;
}

std::string ValueText(float value) { return ValueText(value, DecimalPoint()); }

void CheckRule(const RuleCheck& check, const std::string& signal, ThresholdEntry& rule,
               RuleMemo& memo, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (memo.checked_text.empty() || bits != memo.checked_bits ||
      check.point.code != memo.point_code) {
    memo.checked_text = ValueText(v, check.point);
    memo.checked_bits = bits;
    memo.point_code = check.point.code;
    memo.checked_message.clear();
  }
  rule.raised = RaisedAfter(rule, check.upper, v);
  static const std::string kNoMessage;
  uint32_t limit_bits;
  std::memcpy(&limit_bits, &rule.limitValue, sizeof limit_bits);
  if (rule.raised && (memo.checked_message.empty() || limit_bits != memo.message_limit_bits)) {
    memo.message_limit_bits = limit_bits;
    memo.checked_message = "当前值" + memo.checked_text +
                           (check.upper ? "高于阈值:" : "低于阈值:") +
                           ValueText(rule.limitValue, check.point);
  }
  check.host.CheckThresholdBool(rule.alarmLevel, signal, rule.alarmId, memo.checked_text,
                                rule.raised ? memo.checked_message : kNoMessage, rule.raised,
                                kRuleSequence);
}

void CheckSignalThresholdMap(const Json::Value& document, ThresholdMap& rules, bool upper,
                             SMDVDevice& host) {
  const RuleCheck check{upper, DecimalPoint(), host};
  for (auto& [signal, rule] : rules) {
    // The const access: a name the document lacks reads as null and is not added.
    const Json::Value& member = document[signal];
    if (!member.isNumeric()) continue;
    RuleMemo memo;  // nothing kept: every check writes its texts
    CheckRule(check, signal, rule, memo, member.asFloat());
  }
}

}  // namespace morla
