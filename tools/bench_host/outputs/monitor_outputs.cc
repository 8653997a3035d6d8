#include "tools/bench_host/outputs/monitor_outputs.h"

#include <chrono>
#include <thread>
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
      if (!publishers_.back()->Start(error)) return false;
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
    serve_metrics_ = true;
    PublishMetrics();
    notes->push_back("metrics at http://" + endpoint_.address() + "/metrics");
  }
  return true;
}

bool MonitorOutputs::Healthy(std::vector<std::string>* notes, std::string* error) {
  for (const std::unique_ptr<MqttPublisher>& publisher : publishers_) {
    for (std::string& note : publisher->TakeNotes()) notes->push_back(std::move(note));
    *error = publisher->Fatal();
    if (!error->empty()) return false;
  }
  return true;
}

bool MonitorOutputs::Finish(std::vector<std::string>* notes, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (const std::unique_ptr<MqttPublisher>& publisher : publishers_) {
    while (!publisher->Settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const bool healthy = Healthy(notes, error);
  for (const std::unique_ptr<MqttPublisher>& publisher : publishers_) publisher->Stop(deadline);
  return healthy;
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
