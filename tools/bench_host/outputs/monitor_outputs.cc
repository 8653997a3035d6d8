#include "tools/bench_host/outputs/monitor_outputs.h"
namespace morla_tools {

bool MonitorOutputs::Start(const MonitorOptions& options, const std::vector<Unit>& units,
                           std::vector<std::string>* notes, std::string* error) {
  for (const Unit& unit : units) {
    UnitHealth health;
    health.unit = unit.unit;
    health.data_id = unit.data_id;
    units_.push_back(health);
  }
  if (!options.mqtt.empty()) {
    for (UnitHealth& unit : units_) {
      publishers_.push_back(std::make_unique<MqttPublisher>(options.mqtt_settings, unit.data_id));
      std::string note;
      if (!publishers_.back()->Start(error, &note)) return false;
      if (!note.empty()) notes->push_back(note);
      unit.has_mqtt = true;
    }
  }
  if (!options.metrics.empty() || !options.http.http.empty()) {
    serve_metrics_ = true;
    PublishMetrics();
  }
  return true;
}

UnitHealth* MonitorOutputs::Find(unsigned data_id, int unit) {
  for (UnitHealth& health : units_) {
    if (health.data_id == data_id && health.unit == unit) return &health;
  }
  return nullptr;
}

void MonitorOutputs::RoundEnded(const RoundOutcome& round) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitHealth* health = Find(round.data_id, round.unit);
  if (health == nullptr) return;
  health->Count(round);
  const std::size_t index = static_cast<std::size_t>(health - units_.data());
  if (index < publishers_.size()) publishers_[index]->Round(round);
  PublishMetrics();
}

void MonitorOutputs::WriteEnded(const WriteEnd& write) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitHealth* health = Find(write.data_id, write.unit);
  if (health == nullptr) return;
  health->Count(write);
  PublishMetrics();
}

void MonitorOutputs::PublishMetrics() {
  if (!serve_metrics_) return;
  for (std::size_t i = 0; i < publishers_.size(); ++i) units_[i].mqtt = publishers_[i]->Health();
  endpoint_.Publish(Exposition(units_));
}

}  // namespace morla_tools
