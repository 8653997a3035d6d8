#include "config/settings.h"

namespace morla {

void ReadSettingsMode(const Json::Value&, unsigned, int&) {}
std::string SelectSettingsFile(unsigned, const std::string&) { return std::string(); }
void LoadFileSettings(unsigned, const std::string&, AiSignalMap&, TextMap&) {}
void LoadSettingsFile(const std::string&, unsigned, AiSignalMap&, TextMap&) {}
void ReportAiSignalMap(unsigned, const AiSignalMap&) {}
void LoadThresholdRules(const Json::Value&, ThresholdMap&, ThresholdMap&, ThresholdMap&,
                        ThresholdMap&) {}
void LoadThresholdRule(const Json::Value&, const std::string&, const std::string&, const char*,
                       const char*, const char*, const char*, ThresholdMap&) {}
void LoadKeyedAlarmIds(const Json::Value&, unsigned, std::map<std::string, int>&,
                       std::map<std::string, float>&, TextMap&, TextMap&) {}

}  // namespace morla
