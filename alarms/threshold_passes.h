// The round's threshold passes, run by the round completion after the document is rebuilt: the
// analog pass of configuration-file mode and the rule pass of threshold-rule mode. Each runs on
// the round's thread; the caller holds the document mutex for the whole pass.
#ifndef ALARMS_THRESHOLD_PASSES_H_
#define ALARMS_THRESHOLD_PASSES_H_

#include <string>
#include <vector>

#include "alarms/ao_report_check.h"
#include "alarms/threshold_map_check.h"
#include "config/settings.h"
#include "host/smd_device.h"
#include "presentation/document_cache.h"
#include "speed/stamped_view.h"

namespace morla {

// The alarm ID under which the host checks an analog signal's limits: the signal ID with its
// fourth character replaced by '6' and its ninth by '1'. Empty when the signal ID is shorter than
// nine characters, which names no signal.
std::string DerivedAlarmId(const std::string& signal_id);

// The same alarm ID written into `alarm_id`, whose buffer is reused; returns false, leaving
// `alarm_id` as it was, when the signal ID names no signal.
bool DeriveAlarmId(const std::string& signal_id, std::string& alarm_id);

// An entry of a settings map with its document slot (-1 when the name is not a catalogued
// member). The entries are the map's own (borrowed): their values are read where they are, so a
// value changed in place is seen.
struct AnalogSlot {
  const AiSignalMap::value_type* entry;
  int slot;
};
struct RuleSlot {
  ThresholdMap::value_type* entry;
  int slot;
  RuleMemo memo;
};
// The analog pass's entries, in map order, kept by the device from round to round.
using AnalogSlots = StampedView<std::vector<AnalogSlot>>;

// The four rule maps, and the rule pass's entries of each, kept by the device from round to round.
struct RuleMaps {
  ThresholdMap& up;
  ThresholdMap& up2;
  ThresholdMap& low;
  ThresholdMap& low2;
};
struct RuleSlots {
  StampedView<std::vector<RuleSlot>> up, up2, low, low2;
};

// Analog pass: for every signal of `ai` that the document holds as a number, the host's limit
// check (CheckThreshold) and the report check against `reports`, in the map's order. A configured
// name the document lacks becomes a null member, as the creating member access makes it. The
// document's catalogued members are read where the round's build left them; while the cache's
// index is trusted their values are taken from the words they were set from.
void RunAnalogPass(DocumentCache& document, const AiSignalMap& ai, AnalogSlots& slots,
                   ReportSettings& reports, SMDVDevice& host);

// Rule pass: the four rule maps against the document, upper limits first; members are read as in
// the analog pass. A rule whose signal the document lacks is passed over.
void RunRulePass(DocumentCache& document, RuleMaps rules, RuleSlots& slots, SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_THRESHOLD_PASSES_H_
