// Publishes one unit to an MQTT broker (MQTT 5) through libmosquitto: after each round its state
// (values, states and alarms, or why the round failed) on PREFIX/DATA_ID/state, and its
// availability ("online", "offline") on PREFIX/DATA_ID/availability whenever it changes, both
// retained; the connection's last will sets the availability to "offline". Optionally the one
// discovery message that makes the unit a device of a home-automation hub, sent after the first
// completed round and again whenever the hub announces itself online on DISCOVERY/status.
//
// One connection per unit, on a thread of its own that connects, reconnects with a growing delay
// and serves the socket; nothing the driving thread calls waits for the broker. While the broker
// is gone, or while more than the queue's bound of messages wait to be sent, a message is dropped
// and counted. On each connect the last state and the availability are sent again.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/mqtt_discovery.h"
#include "tools/bench_host/outputs/round_result.h"
#include "tools/bench_host/outputs/state_message.h"
#include "tools/common/fitted_signals.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace morla_tools {

// A message on one of the unit's command topics (PREFIX/DATA_ID/set/WHAT), as the broker
// delivered it.
struct MqttCommand {
  unsigned data_id = 1;
  std::string what;  // the topic's last level: "power", "temperature", "humidity", ...
  std::string topic;
  std::string payload;
  bool retained = false;       // the broker's stored copy, not a message sent now
  std::string response_topic;  // MQTT 5: where the asker wants the outcome, "" for none
  std::string correlation;     // MQTT 5: the asker's correlation data, bytes as they came
  std::string sent;            // MQTT 5 user property "time": when the asker sent it, "" without
  std::time_t received = 0;
};

// Reads the credentials file (user name, password) and checks the broker's CA file that
// `settings` names, connecting nowhere. False with a one-line reason.
bool ReadMqttFiles(const MqttSettings& settings, std::string* user, std::string* password,
                   std::string* error);

class MqttPublisher {
 public:
  // Publishes the signals of `fitted` only.
  MqttPublisher(const MqttSettings& settings, unsigned data_id,
                const FittedSignals& fitted = FittedSignals());
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Called on the connection's thread for each message on PREFIX/DATA_ID/set/+, which the
  // connection subscribes to once a handler is set; it must return at once. Set before Start.
  void set_command_handler(std::function<void(const MqttCommand&)> handler) {
    command_handler_ = std::move(handler);
  }

  // Reads the credentials, checks the CA file and starts connecting in the background. False
  // with a one-line reason for a file that cannot serve.
  bool Start(std::string* error);

  // Publishes `payload` on `topic`, not retained, with MQTT 5 correlation data when
  // `correlation` is not empty. False when it was dropped (no broker, queue full). Any thread.
  bool Reply(const std::string& topic, const std::string& payload, const std::string& correlation);

  // The user name the connection logs in with, "" for none.
  const std::string& user() const { return user_; }

  // Publishes the round's state, and the availability when it changed. Never blocks.
  void Round(const RoundResult& round);

  // Says "offline" and closes the connection, waiting for the broker until `deadline` at most.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // What a retry would not mend (a refused login, a failed TLS handshake), "" while none: the
  // connection is not tried again after it.
  std::string Fatal() const;
  // Lines about the connection since the last call: reached, refused, lost, back.
  std::vector<std::string> TakeNotes();
  // True once the first connection attempt has an outcome (connected, refused, failed).
  bool Settled() const { return settled_; }

  PublisherHealth Health() const;
  std::string StateTopic() const { return base_ + "/state"; }
  std::string AvailabilityTopic() const { return base_ + "/availability"; }
  std::string ResultTopic() const { return base_ + "/result"; }

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc, int flags,
                        const mqtt5__property* properties);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc, const mqtt5__property* properties);
  static void OnPublish(mosquitto* mosq, void* self, int mid, int reason,
                        const mqtt5__property* properties);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message,
                        const mqtt5__property* properties);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  void Serve();                                       // the connection's thread
  bool Connect(bool first);                           // one attempt; false: wait and try again
  int LoopMilliseconds() const;                       // how long one turn may wait on the socket
  void Failed(const std::string& reason, bool lost);  // a connection that ended or never came
  void SetFatal(const std::string& reason);
  void Note(const std::string& line);
  bool Send(const std::string& topic, const std::string& payload, bool retain = true,
            const std::string& correlation = std::string());
  void SendDiscovery();
  std::string Broker() const;

  MqttSettings settings_;
  unsigned data_id_;
  FittedSignals fitted_;
  StateMessageWriter state_writer_;  // the driving thread's (Round)
  std::string base_;                 // PREFIX/DATA_ID
  std::string user_, password_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::steady_clock::rep> stop_deadline_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> settled_{false};
  std::atomic<long> waiting_{0};  // published, not yet written to the socket
  std::atomic<long> published_{0};
  std::atomic<long> dropped_{0};
  // Set, under the mutex, with the first note or the fatal reason: the driving thread asks every
  // publisher after each round, and has nothing to take while it is clear.
  std::atomic<bool> news_{false};
  std::function<void(const MqttCommand&)> command_handler_;
  std::condition_variable wake_;  // Stop wakes the thread from its wait between attempts

  mutable std::mutex mutex_;                  // everything below
  std::shared_ptr<const std::string> state_;  // the last round's, null before one
  std::string availability_;                  // the last one a round gave
  std::string sent_availability_;             // the last one handed to this connection
  std::string sw_version_;                    // of the last completed round
  std::string discovered_;                    // the discovery message last sent, "" for none yet
  std::string last_error_;                    // the library's last error line
  std::string fatal_;
  std::string failure_;  // why the connection is down, said once
  std::vector<std::string> notes_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MQTT_PUBLISHER_H_
