// The module's own limit rules with hysteresis (threshold-rule mode).
#ifndef ALARMS_THRESHOLD_MAP_CHECK_H_
#define ALARMS_THRESHOLD_MAP_CHECK_H_

#include <json/value.h>

#include <string>

#include "config/settings.h"
#include "host/smd_device.h"

namespace morla {

// A float as threshold messages show it: "nan", "inf" (signed), else nine significant digits.
std::string ValueText(float value);

// Checks `rule` of `signal` against the value `v`: updates its raised state and hands the state,
// the value's text and the message of a raised rule to the host's CheckThresholdBool.
void CheckRule(const std::string& signal, ThresholdEntry& rule, bool upper, float v,
               SMDVDevice& host);

// Checks every rule of `rules` whose signal is a number in `document`, updates its raised state
// and hands the state to the host's CheckThresholdBool. Caller holds the document mutex.
void CheckSignalThresholdMap(const Json::Value& document, ThresholdMap& rules, bool upper,
                             SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_THRESHOLD_MAP_CHECK_H_
