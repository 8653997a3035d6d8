// The round's threshold passes, run by the round completion after the document is rebuilt: the
// analog pass of configuration-file mode and the rule pass of threshold-rule mode. Each runs on
// the round's thread; the caller holds the document mutex for the whole pass.
#ifndef ALARMS_THRESHOLD_PASSES_H_
#define ALARMS_THRESHOLD_PASSES_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "alarms/ao_report_check.h"
#include "config/settings.h"
#include "host/smd_device.h"
#include "presentation/document.h"

namespace morla {

// The alarm ID under which the host checks an analog signal's limits: the signal ID with its
// fourth character replaced by '6' and its ninth by '1'. Empty when the signal ID is shorter than
// nine characters, which names no signal.
std::string DerivedAlarmId(const std::string& signal_id);

// The same alarm ID written into `alarm_id`, whose buffer is reused; returns false, leaving
// `alarm_id` as it was, when the signal ID names no signal.
bool DeriveAlarmId(const std::string& signal_id, std::string& alarm_id);

// Each entry of the map with its document slot, in map order, kept from round to round and found
// again whenever the map changed. The entries are the map's own (borrowed): their values are read
// where they are, so a value changed in place is seen.
struct AnalogSlots {
  struct Slot {
    const AiSignalMap::value_type* entry;
    int slot;  // the member's slot in the document, -1 when it is not a catalogued member
  };
  MapStamp stamp;  // of the map when the slots were found
  std::vector<Slot> slots;
};

// Analog pass: for every signal of `ai` that the document holds as a number, the host's limit
// check (CheckThreshold) and the report check against `reports`, in the map's order. A configured
// name the document lacks becomes a null member, as the creating member access makes it. The
// document's catalogued members are read through `index`, which the round's build has just filled
// (a null entry is looked up by name); with kOnlyByBuilds their values are taken from the index
// (BuiltNumber) without reading them.
void RunAnalogPass(Json::Value& document, const MemberIndex& index, DocumentHolders holders,
                   const AiSignalMap& ai, AnalogSlots& slots, ReportSettings& reports,
                   SMDVDevice& host);

// Rule pass: the four rule maps against the document, upper limits first; members are read
// through `index` as in the analog pass. A rule whose signal the document lacks is passed over.
void RunRulePass(const Json::Value& document, const MemberIndex& index, DocumentHolders holders,
                 ThresholdMap& up, ThresholdMap& up2, ThresholdMap& low, ThresholdMap& low2,
                 SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_THRESHOLD_PASSES_H_
