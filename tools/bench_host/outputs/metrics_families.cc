#include "tools/bench_host/outputs/metrics_families.h"

#include <cstring>

#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

struct MeaningFragment {
  const char* fragment;
  Meaning meaning;
};
// clang-format off
constexpr MeaningFragment kMeaningFragments[] = {
    // fragment   meaning
    {"告警点",    Meaning::kAlarmPoint},
    {"设定点",    Meaning::kSetPoint},
    {"灵敏度",    Meaning::kSensitivity},
};
// clang-format on

bool SameUnit(const char* a, const char* b) {
  return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

bool Takes(const MetricFamily& family, const UnitSignal& signal, const char* unit) {
  if (family.series != Series::kNumber && family.series != Series::kEnergy) return false;
  if (family.fragment != nullptr && std::strstr(signal.name, family.fragment) == nullptr) {
    return false;
  }
  // The energy words have no unit of their own: the family says which one their count is in.
  if (family.series == Series::kEnergy) return true;
  return SameUnit(family.unit, unit) && family.meaning == MeaningOf(signal.name);
}

}  // namespace

const BaseUnit& BaseUnitOf(const char* unit) {
  for (const BaseUnit& base : kBaseUnits) {
    if (SameUnit(base.unit, unit)) return base;
  }
  return kBaseUnits[sizeof kBaseUnits / sizeof kBaseUnits[0] - 1];
}

Meaning MeaningOf(std::string_view name) {
  for (const MeaningFragment& m : kMeaningFragments) {
    if (name.find(m.fragment) != std::string_view::npos) return m.meaning;
  }
  return Meaning::kReading;
}

int FamilyOf(const UnitSignal& signal) {
  switch (signal.kind) {
    case SignalKind::kState:
      return FamilyIndex(Series::kState);
    case SignalKind::kAlarm:
      return FamilyIndex(Series::kAlarm);
    case SignalKind::kNumber:
      break;
  }
  const char* unit = NumericUnitOf(signal.name);
  for (int i = 0; i < kMetricFamilyCount; ++i) {
    if (Takes(kMetricFamilies[i], signal, unit)) return i;
  }
  return -1;
}

}  // namespace morla_tools
