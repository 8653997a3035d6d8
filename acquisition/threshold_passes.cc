#include "acquisition/threshold_passes.h"

#include <ctime>
#include <string_view>

#include "alarms/threshold_map_check.h"
#include "presentation/member_walk.h"

namespace morla {

std::string DerivedAlarmId(const std::string& signal_id) {
  if (signal_id.size() < 9) return std::string();
  std::string alarm_id = signal_id;
  alarm_id[3] = '6';
  alarm_id[8] = '1';
  return alarm_id;
}

void RunAnalogPass(Json::Value& document, const AiSignalMap& ai, ReportSettings& reports,
                   SMDVDevice& host) {
  // The map and the document are both ordered by name, so one walk pairs them.
  ForEachMember(
      document, ai.begin(), ai.end(),
      [](const auto& entry) { return std::string_view(entry.first); },
      [&](const auto& entry, const Json::Value& member) {
        if (!member.isNumeric()) return;
        const std::string& signal_id = entry.second.first;
        const std::string alarm_id = DerivedAlarmId(signal_id);
        if (alarm_id.empty()) return;
        const float value = member.asFloat();
        host.CheckThreshold(alarm_id, entry.second.second, value, 1);
        CheckAOReport(reports, alarm_id, signal_id, value, std::time(nullptr), host);
      });
}

void RunRulePass(const Json::Value& document, ThresholdMap& up, ThresholdMap& up2,
                 ThresholdMap& low, ThresholdMap& low2, SMDVDevice& host) {
  CheckSignalThresholdMap(document, up, true, host);
  CheckSignalThresholdMap(document, up2, true, host);
  CheckSignalThresholdMap(document, low, false, host);
  CheckSignalThresholdMap(document, low2, false, host);
}

}  // namespace morla
