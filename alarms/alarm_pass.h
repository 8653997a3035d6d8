// The alarm pass: every configured alarm of the catalogue, with its state, to the host.
#ifndef ALARMS_ALARM_PASS_H_
#define ALARMS_ALARM_PASS_H_

#include <array>

#include "common/morla_data.h"
#include "config/settings.h"
#include "host/smd_device.h"
#include "presentation/alarm_catalogue.h"
#include "speed/stamped_view.h"

namespace morla {

// Where a pass found each catalogue alarm's entry of the alarm-ID map (null: none), kept by the
// device from round to round and found again whenever the map changed.
using AlarmEntries = StampedView<std::array<const TextMap::value_type*, kAlarmCount>>;

// Hands every catalogue alarm with a non-empty ID in `alarm_ids` to the host's
// CheckThresholdBool, in catalogue order, numbered by the host's check sequence counter.
void RunAlarmPass(const MORLA_Data_t& image, const TextMap& alarm_ids, AlarmEntries& found,
                  SMDVDevice& host);
// The same, finding the entries afresh.
void RunAlarmPass(const MORLA_Data_t& image, const TextMap& alarm_ids, SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_ALARM_PASS_H_
