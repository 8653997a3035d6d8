#include "tools/bench_host/outputs/metrics_output.h"

namespace morla_tools {

void MetricsOutput::Start(const std::vector<WatchedUnit>& units) {
  for (const WatchedUnit& unit : units) {
    UnitHealth health;
    health.unit = unit.unit;
    health.data_id = unit.data_id;
    health.fitted = unit.fitted;
    health.interval = unit.interval;
    health.has_mqtt = mqtt_ != nullptr;
    units_.push_back(health);
  }
  parts_ = std::make_unique<ExpositionParts>(units_.size());
  for (UnitHealth& unit : units_) Publish(&unit);
  const ExpositionParts* parts = parts_.get();
  endpoint_.Serve([parts] { return parts->Text(); });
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
  Publish(health);
}

void MetricsOutput::Command(const CommandResult& command) {
  if (command.write == WriteOutcome::kNone) return;
  UnitHealth* health = Find(command.data_id, command.unit);
  if (health == nullptr) return;
  health->Count(command);
  Publish(health);
}

// Only the unit whose round or write ended: the others' series have not changed (each unit has
// a publisher of its own).
void MetricsOutput::Publish(UnitHealth* unit) {
  if (mqtt_ != nullptr) mqtt_->Health(unit->unit, unit->data_id, &unit->mqtt);
  parts_->Update(static_cast<std::size_t>(unit - units_.data()), *unit);
}

}  // namespace morla_tools
