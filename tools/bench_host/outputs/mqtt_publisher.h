// Publishes one unit to an MQTT broker through libmosquitto: after each round its state (values,
// states and alarms, or why the round failed) on PREFIX/DATA_ID/state and its availability
// ("online", "offline") on PREFIX/DATA_ID/availability, both retained; the connection's last will
// sets the availability to "offline". Optionally the discovery messages that make the unit's
// sensors and alarms appear in a home-automation hub.
//
// One connection per unit, served by libmosquitto's own thread, which reconnects with a growing
// delay. Round never waits for the broker: while it is gone, or while more than the queue's bound
// of messages wait to be sent, a message is dropped and counted. On each connect the last state,
// the availability and the discovery messages are sent again.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/round_result.h"

struct mosquitto;

namespace morla_tools {

class MqttPublisher {
 public:
  MqttPublisher(const MqttSettings& settings, unsigned data_id);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Connects and waits for the broker's answer. False with a one-line reason for what a retry
  // would not mend: an unreadable credentials or CA file, a refused login, a failed TLS
  // handshake. A broker that cannot be reached is no failure: `*note` says so and the connection
  // is tried again in the background.
  bool Start(std::string* error, std::string* note);

  // Publishes the round's state and availability. Never blocks on the broker.
  void Round(const RoundResult& round);

  PublisherHealth Health() const;
  std::string StateTopic() const { return base_ + "/state"; }
  std::string AvailabilityTopic() const { return base_ + "/availability"; }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);
  void Send(const std::string& topic, const std::string& payload);
  void SendAll();

  MqttSettings settings_;
  unsigned data_id_;
  std::string base_;  // PREFIX/DATA_ID
  mosquitto* mosq_ = nullptr;
  bool loop_started_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<int> connack_{-1};  // the broker's answer to the first connect, -1 before it
  std::atomic<long> waiting_{0};  // published, not yet written to the socket
  std::atomic<long> published_{0};
  std::atomic<long> dropped_{0};
  std::mutex mutex_;  // the last state and availability, and the last error line of the library
  std::string state_;
  std::string availability_;
  std::string last_error_;
};

// The state message of a round: {"unit":1,"data_id":7,"round":3,"time":"...","ok":true,
// "duration_seconds":0.12,"values":{NAME:NUMBER,...},"states":{NAME:TEXT,...},"alarms":{NAME:0|1}};
// a failed round has "ok":false and its "reason" instead of the signals.
std::string StateMessage(const RoundResult& round);

// The discovery messages of a unit: (topic, retained config) pairs, one per signal.
std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const std::string& discovery,
                                                                   const std::string& base,
                                                                   unsigned data_id);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_
