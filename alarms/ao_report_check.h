// The change-or-period filter for analog value reports (configuration-file mode).
#ifndef ALARMS_AO_REPORT_CHECK_H_
#define ALARMS_AO_REPORT_CHECK_H_

#include <ctime>
#include <map>
#include <string>

#include "host/smd_device.h"

namespace morla {

using ReportSettings = std::map<std::string, SMDVDevice::BAOSetting>;

// The filter behind the device's CheckAOReport (the host's own CheckAOReport is the report
// itself): reports `value` of `signal_id` to the host when it has left the band around the last
// reported value or the report period has run out at `now`. The signal's entry is copied once
// from the template entry under `alarm_id`. Returns 1 when reported, else 0.
int ReportValueIfDueAt(ReportSettings& settings, const std::string& alarm_id,
                       const std::string& signal_id, float value, std::time_t now,
                       SMDVDevice& host);
// The same at the current time(), read by this filter alone once it has found the signal's entry.
int ReportValueIfDue(ReportSettings& settings, const std::string& alarm_id,
                     const std::string& signal_id, float value, SMDVDevice& host);

}  // namespace morla

#endif  // ALARMS_AO_REPORT_CHECK_H_
