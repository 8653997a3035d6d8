// The module's own limit rules with hysteresis (threshold-rule mode).
#ifndef ALARMS_THRESHOLD_MAP_CHECK_H_
#define ALARMS_THRESHOLD_MAP_CHECK_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "host/smd_device.h"

namespace morla {

// The decimal point of the C library's numeric locale (of the calling thread), as "%g" writes
// it; read when made, so a pass reads it once for all its rules.
struct DecimalPoint {
  DecimalPoint();
  std::string_view text;
  uint32_t code = 0;  // its first four bytes: two points with the same code are the same text
};

// A float as threshold messages show it: "nan", "inf" (signed), else nine significant digits
// with the locale's decimal point.
std::string ValueText(float value, const DecimalPoint& point);
std::string ValueText(float value);  // at the current locale

// What the rule pass keeps of one rule's last check: the value checked (its bits), its text, and
// the message of the rule raised at that value and limit. Most values stay the same from round
// to round, and the texts then need not be made again.
struct RuleMemo {
  uint32_t checked_bits = 0;
  uint32_t point_code = 0;          // the decimal point the texts were written with
  std::string checked_text;         // empty until the first check
  std::string checked_message;      // empty until needed
  uint32_t message_limit_bits = 0;  // the limit the message shows
};

// One direction of checks within a pass, with the pass's decimal point.
struct RuleCheck {
  bool upper;  // upper-limit rules: reaching the limit raises
  DecimalPoint point;
  SMDVDevice& host;
};

// Checks `rule` of `signal` against the value `v`: updates its raised state and hands the state,
// the value's text and the message of a raised rule to the host's CheckThresholdBool. `memo`
// belongs to this rule and keeps its texts.
void CheckRule(const RuleCheck& check, const std::string& signal, ThresholdEntry& rule,
               RuleMemo& memo, float v);

// Checks every rule of `rules` whose signal is a number in `document`, updates its raised state
// and hands the state to the host's CheckThresholdBool. Caller holds the document mutex.
void CheckSignalThresholdMap(const Json::Value& document, ThresholdMap& rules, bool upper,
                             SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_THRESHOLD_MAP_CHECK_H_
