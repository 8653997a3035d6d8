// The alarm pass: every configured alarm of the catalogue, with its state, to the host.
#ifndef ALARMS_ALARM_PASS_H_
#define ALARMS_ALARM_PASS_H_

#include "common/morla_data.h"
#include "config/settings.h"
#include "host/smd_device.h"

namespace morla {

// Hands every catalogue alarm with a non-empty ID in `alarm_ids` to the host's
// CheckThresholdBool, in catalogue order, numbered by the host's check sequence counter.
void RunAlarmPass(const MORLA_Data_t& image, const TextMap& alarm_ids, SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_ALARM_PASS_H_
