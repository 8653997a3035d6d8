#include "tools/bench_host/outputs/mqtt_output.h"

namespace morla_tools {

bool MqttOutput::Start(const MqttSettings& settings, const std::vector<WatchedUnit>& units,
                       std::vector<std::string>* notes, std::string* error) {
  for (const WatchedUnit& unit : units) {
    units_.push_back({unit, std::make_unique<MqttPublisher>(settings, unit.data_id)});
    std::string note;
    if (!units_.back().publisher->Start(error, &note)) return false;
    if (!note.empty()) notes->push_back(note);
  }
  return true;
}

void MqttOutput::Round(const RoundResult& round) {
  for (Unit& u : units_) {
    if (u.unit.unit == round.unit && u.unit.data_id == round.data_id) u.publisher->Round(round);
  }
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
