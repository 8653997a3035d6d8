// The Prometheus text exposition (format 0.0.4) of the units a bench host polls: each unit's
// link health and, while its last round completed, the values, states and alarms of that round's
// record. Pure: the caller keeps the state and decides when to build the text.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_

#include <ctime>
#include <string>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"

namespace morla_tools {

// The MQTT publisher's counters, when there is one.
struct PublisherHealth {
  bool connected = false;
  long published = 0;
  long dropped = 0;
};

// What the outputs know of one unit, counted from its rounds and writes.
struct UnitHealth {
  int unit = 1;
  unsigned data_id = 1;
  long completed = 0;
  long failed = 0;
  bool has_round = false;
  bool up = false;  // the last round completed
  double duration = 0;
  std::time_t started = 0;
  long confirmed = 0;  // writes by outcome
  long unconfirmed = 0;
  long not_sent = 0;
  std::string record;     // the last round's record while up, else ""
  bool has_mqtt = false;  // published over MQTT, with these counters
  PublisherHealth mqtt;

  void Count(const RoundResult& round);
  void Count(const CommandResult& command);
};

std::string Exposition(const std::vector<UnitHealth>& units);

// `text` as a label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_EXPOSITION_H_
