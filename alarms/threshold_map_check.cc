#include "alarms/threshold_map_check.h"

#include <charconv>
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

// The text Boost's lexical_cast gives a float ("%.9g"; "nan", "-nan", "inf", "-inf"). std::to_chars
// in general format with nine significant digits writes the same bytes for a fraction of the cost;
// the tests compare the two over many bit patterns.
std::string ValueText(float value) {
  char text[24];  // "-1.17549435e-38" is the longest: 15 characters
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
  return std::string(text, end.ptr);
}

void CheckRule(const std::string& signal, ThresholdEntry& rule, bool upper, float v,
               SMDVDevice& host) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (rule.checkedText.empty() || bits != rule.checkedBits) {
    rule.checkedText = ValueText(v);
    rule.checkedBits = bits;
    rule.checkedMessage.clear();
  }
  rule.raised = RaisedAfter(rule, upper, v);
  static const std::string kNoMessage;
  uint32_t limit_bits;
  std::memcpy(&limit_bits, &rule.limitValue, sizeof limit_bits);
  if (rule.raised && (rule.checkedMessage.empty() || limit_bits != rule.messageLimitBits)) {
    rule.messageLimitBits = limit_bits;
    rule.checkedMessage = "当前值" + rule.checkedText + (upper ? "高于阈值:" : "低于阈值:") +
                          ValueText(rule.limitValue);
  }
  host.CheckThresholdBool(rule.alarmLevel, signal, rule.alarmId, rule.checkedText,
                          rule.raised ? rule.checkedMessage : kNoMessage, rule.raised,
                          kRuleSequence);
}

void CheckSignalThresholdMap(const Json::Value& document, ThresholdMap& rules, bool upper,
                             SMDVDevice& host) {
  for (auto& [signal, rule] : rules) {
    // The const access: a name the document lacks reads as null and is not added.
    const Json::Value& member = document[signal];
    if (member.isNumeric()) CheckRule(signal, rule, upper, member.asFloat(), host);
  }
}

}  // namespace morla
