#include "tools/bench_host/outputs/monitor_outputs.h"
namespace morla_tools {

bool MonitorOutputs::Start(const MonitorOptions& options, const std::vector<Unit>& units,
                           std::vector<std::string>* notes, std::string* error) {
  for (const Unit& unit : units) {
    UnitHealth health;
    health.unit = unit.unit;
    health.data_id = unit.data_id;
    health.fitted = unit.fitted;
    health.interval = unit.interval;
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
  if (!options.metrics.empty()) {
    std::string host;
    int port = 0;
    if (!ParseListenAddress("--metrics", options.metrics, &host, &port, error) ||
        !endpoint_.Start(host, port, error)) {
      return false;
    }
    parts_ = std::make_unique<ExpositionParts>(units_.size());
    for (std::size_t i = 0; i < units_.size(); ++i) parts_->Update(i, units_[i]);
    const ExpositionParts* parts = parts_.get();
    endpoint_.Serve([parts] { return parts->Text(); });
    notes->push_back("metrics at http://" + endpoint_.address() + "/metrics");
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
  PublishMetrics(index);
}

void MonitorOutputs::WriteEnded(const WriteEnd& write) {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitHealth* health = Find(write.data_id, write.unit);
  if (health == nullptr) return;
  health->Count(write);
  PublishMetrics(static_cast<std::size_t>(health - units_.data()));
}

// Only the unit whose round or write ended is rebuilt: the others' series have not changed (each
// unit has its own publisher), and the parts are joined when a scraper asks.
void MonitorOutputs::PublishMetrics(std::size_t index) {
  if (parts_ == nullptr) return;
  if (index < publishers_.size()) units_[index].mqtt = publishers_[index]->Health();
  parts_->Update(index, units_[index]);
}

}  // namespace morla_tools
