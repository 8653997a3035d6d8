#include "tools/bench_host/outputs/metrics_output.h"

namespace morla_tools {

void MetricsOutput::Start(const std::vector<WatchedUnit>& units) {
  for (const WatchedUnit& unit : units) {
    UnitHealth health;
    health.unit = unit.unit;
    health.data_id = unit.data_id;
    health.has_mqtt = mqtt_ != nullptr;
    units_.push_back(health);
  }
  Publish();
}

UnitHealth* MetricsOutput::Find(unsigned data_id, int unit) {
  for (UnitHealth& health : units_) {
    if (health.data_id == data_id && health.unit == unit) return &health;
  }
  return nullptr;
}

void MetricsOutput::Round(const RoundResult& round) {
  UnitHealth* health = Find(round.data_id, round.unit);
  if (health == nullptr) return;
  health->Count(round);
  Publish();
}

void MetricsOutput::Command(const CommandResult& command) {
  if (command.write == WriteOutcome::kNone) return;
  UnitHealth* health = Find(command.data_id, command.unit);
  if (health == nullptr) return;
  health->Count(command);
  Publish();
}

void MetricsOutput::Publish() {
  if (mqtt_ != nullptr) {
    for (UnitHealth& unit : units_) mqtt_->Health(unit.unit, unit.data_id, &unit.mqtt);
  }
  endpoint_.Publish(Exposition(units_));
}

}  // namespace morla_tools
