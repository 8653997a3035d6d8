#include "acquisition/threshold_passes.h"

namespace morla {

std::string DerivedAlarmId(const std::string& signal_id) {
  if (signal_id.size() < 9) return std::string();
  std::string alarm_id = signal_id;
  alarm_id[3] = '6';
  alarm_id[8] = '1';
  return alarm_id;
}

}  // namespace morla
