#include "tools/bench_host/outputs/mqtt_output.h"

#include <chrono>
#include <thread>

namespace morla_tools {

bool MqttOutput::Start(const MqttSettings& settings, const std::vector<WatchedUnit>& units,
                       std::vector<std::string>* notes, std::string* error) {
  settings_ = settings;
  for (const WatchedUnit& unit : units) {
    units_.push_back({unit, std::make_unique<MqttPublisher>(settings, unit.data_id, unit.fitted)});
    if (command_handler_) units_.back().publisher->set_command_handler(command_handler_);
    if (!units_.back().publisher->Start(error)) return false;
  }
  (void)notes;
  return true;
}

bool MqttOutput::Healthy(std::vector<std::string>* notes, std::string* error) {
  for (const Unit& u : units_) {
    for (std::string& note : u.publisher->TakeNotes()) notes->push_back(std::move(note));
    *error = u.publisher->Fatal();
    if (!error->empty()) return false;
  }
  return true;
}

bool MqttOutput::Finish(std::vector<std::string>* notes, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (const Unit& u : units_) {
    while (!u.publisher->Settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const bool healthy = Healthy(notes, error);
  for (const Unit& u : units_) u.publisher->Stop(deadline);
  return healthy;
}

void MqttOutput::Round(const RoundResult& round) {
  for (Unit& u : units_) {
    if (u.unit.unit == round.unit && u.unit.data_id == round.data_id) u.publisher->Round(round);
  }
}

MqttPublisher* MqttOutput::Publisher(unsigned data_id) const {
  for (const Unit& u : units_) {
    if (u.unit.data_id == data_id) return u.publisher.get();
  }
  return nullptr;
}

std::string MqttOutput::user() const {
  return units_.empty() ? std::string() : units_.front().publisher->user();
}

bool MqttOutput::Health(int unit, unsigned data_id, PublisherHealth* health) const {
  for (const Unit& u : units_) {
    if (u.unit.unit == unit && u.unit.data_id == data_id) {
      *health = u.publisher->Health();
      return true;
    }
  }
  return false;
}

}  // namespace morla_tools
