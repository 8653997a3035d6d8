#include "alarms/ao_report_check.h"

#include <cstdint>
#include <utility>

namespace morla {

namespace {

// The value has left the absolute band around the last reported value.
bool LeftAbsoluteBand(const SMDVDevice::BAOSetting& s, float v) {
  return s.absoluteEnabled &&
         (v > s.lastReportValue + s.absoluteDelta || v < s.lastReportValue - s.absoluteDelta);
}

// The value has left the percentage band around the last reported value. The band's width is a
// share of the value's magnitude, so below zero it is mirrored rather than turned inside out.
bool LeftPercentBand(const SMDVDevice::BAOSetting& s, float v) {
  if (!s.percentEnabled) return false;
  float upper = (100 + s.percentDelta) * s.lastReportValue / 100;
  float lower = (100 - s.percentDelta) * s.lastReportValue / 100;
  if (s.lastReportValue < 0) std::swap(upper, lower);
  return v > upper || v < lower;
}

// The report period has run out: exact whole seconds against the period, which may be a
// fractional number of minutes.
bool PeriodRanOut(const SMDVDevice::BAOSetting& s, std::time_t now) {
  if (!s.periodicEnabled) return false;
  const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(s.lastReportTime);
  return static_cast<double>(elapsed) > static_cast<double>(s.periodMinutes) * 60.0;
}

// The signal's own entry, copied from the template under `alarm_id` the first time; null when
// there is neither.
SMDVDevice::BAOSetting* ReportEntry(ReportSettings& settings, const std::string& alarm_id,
                                    const std::string& signal_id) {
  if (settings.empty()) return nullptr;
  auto entry = settings.find(signal_id);
  if (entry == settings.end()) {
    const auto template_entry = settings.find(alarm_id);
    if (template_entry == settings.end()) return nullptr;
    // Copied once: from here on the signal's own entry carries its last report.
    entry = settings.emplace(signal_id, template_entry->second).first;
  }
  return &entry->second;
}

int Report(SMDVDevice::BAOSetting& s, const std::string& signal_id, float value, std::time_t now,
           SMDVDevice& host) {
  if (!LeftAbsoluteBand(s, value) && !LeftPercentBand(s, value) && !PeriodRanOut(s, now)) {
    return 0;
  }
  s.lastReportValue = value;
  s.lastReportTime = static_cast<uint32_t>(now);
  host.CheckAOReport(signal_id, value);
  return 1;
}

}  // namespace

int ReportValueIfDueAt(ReportSettings& settings, const std::string& alarm_id,
                       const std::string& signal_id, float value, std::time_t now,
                       SMDVDevice& host) {
  SMDVDevice::BAOSetting* s = ReportEntry(settings, alarm_id, signal_id);
  return s == nullptr ? 0 : Report(*s, signal_id, value, now, host);
}

int ReportValueIfDue(ReportSettings& settings, const std::string& alarm_id,
                     const std::string& signal_id, float value, SMDVDevice& host) {
  SMDVDevice::BAOSetting* s = ReportEntry(settings, alarm_id, signal_id);
  return s == nullptr ? 0 : Report(*s, signal_id, value, std::time(nullptr), host);
}

}  // namespace morla
