#include "alarms/threshold_map_check.h"

namespace morla {

std::string ValueText(float) { return std::string(); }

void CheckSignalThresholdMap(const Json::Value&, ThresholdMap&, bool, SMDVDevice&) {}

}  // namespace morla
