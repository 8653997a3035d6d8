#include "tools/bench_host/outputs/mqtt_publisher.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/unit_signals.h"

namespace morla_tools {
namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr int kKeepAliveSeconds = 30;
// How long Start waits for the broker's answer before it goes on and leaves it to the background.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// Reconnects: after 1 s, doubling up to 30 s.
constexpr unsigned kReconnectFirst = 1;
constexpr unsigned kReconnectMax = 30;

void AppendJsonString(std::string* text, const std::string& value) {
  *text += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *text += '\\';
      *text += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      *text += escaped;
    } else {
      *text += c;
    }
  }
  *text += '"';
}

// ,"KEY":"VALUE"
void Member(std::string* text, const char* key, const std::string& value) {
  *text += ",\"";
  *text += key;
  *text += "\":";
  AppendJsonString(text, value);
}

// The discovery component, object kind, document section and unit of a signal.
struct DiscoveryKind {
  const char* component;
  const char* object;
  const char* section;
};

DiscoveryKind KindOf(const UnitSignal& signal) {
  switch (signal.kind) {
    case SignalKind::kNumber:
      return {"sensor", "value", "values"};
    case SignalKind::kState:
      return {"sensor", "state", "states"};
    case SignalKind::kAlarm:
      break;
  }
  return {"binary_sensor", "alarm", "alarms"};
}

bool ReadCredentials(const std::string& path, std::string* user, std::string* password,
                     std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot read the MQTT credentials";
    return false;
  }
  std::getline(file, *user);
  const bool has_password = static_cast<bool>(std::getline(file, *password));
  for (std::string* line : {user, password}) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  if (user->empty() || !has_password) {
    *error = path +
             ": MQTT credentials need the user name on the first line and the password on "
             "the second";
    return false;
  }
  return true;
}

}  // namespace

std::string StateMessage(const RoundResult& round) {
  std::string text = "{\"unit\":" + std::to_string(round.unit) +
                     ",\"data_id\":" + std::to_string(round.data_id) +
                     ",\"round\":" + std::to_string(round.number);
  Member(&text, "time", IsoTime(round.started));
  text += round.ok() ? ",\"ok\":true" : ",\"ok\":false";
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", round.duration);
  text += ",\"duration_seconds\":";
  text += duration;
  if (!round.ok() || round.record.size() < morla::kRecordSize) {
    Member(&text, "reason", round.ok() ? "no record" : round.reason);
    return text + "}";
  }
  const std::string& record = round.record;
  for (const SignalKind kind : {SignalKind::kNumber, SignalKind::kState, SignalKind::kAlarm}) {
    text += kind == SignalKind::kNumber  ? ",\"values\":{"
            : kind == SignalKind::kState ? "},\"states\":{"
                                         : "},\"alarms\":{";
    const char* separator = "";
    for (const UnitSignal& signal : UnitSignals()) {
      if (signal.kind != kind) continue;
      text += separator;
      separator = ",";
      AppendJsonString(&text, signal.name);
      text += ':';
      const uint16_t word = SignalWord(record, signal);
      if (kind == SignalKind::kNumber) {
        AppendScaled(&text, word, signal.divisor);
      } else if (kind == SignalKind::kState) {
        AppendJsonString(&text, morla::TextOf(*signal.texts, word));
      } else {
        text += word != 0 ? '1' : '0';
      }
    }
  }
  return text + "}}";
}

std::vector<std::pair<std::string, std::string>> DiscoveryMessages(const std::string& discovery,
                                                                   const std::string& base,
                                                                   unsigned data_id) {
  const std::string node = "morla_" + std::to_string(data_id);
  std::string device = ",\"device\":{\"identifiers\":[\"" + node + "\"]";
  Member(&device, "name", "Air-conditioning unit " + std::to_string(data_id));
  Member(&device, "model", "precision air-conditioning unit");
  device += '}';
  std::vector<std::pair<std::string, std::string>> messages;
  for (const UnitSignal& signal : UnitSignals()) {
    const DiscoveryKind kind = KindOf(signal);
    const std::string object = node + "_" + kind.object + "_" + std::to_string(signal.reg);
    std::string config = "{";
    AppendJsonString(&config, "name");
    config += ':';
    AppendJsonString(&config, signal.name);
    Member(&config, "unique_id", object);
    Member(&config, "object_id", object);
    Member(&config, "state_topic", base + "/state");
    Member(&config, "availability_topic", base + "/availability");
    const std::string member =
        "value_json['" + std::string(kind.section) + "']['" + signal.name + "']";
    Member(&config, "value_template",
           signal.kind == SignalKind::kAlarm
               ? "{{ ('ON' if " + member + " else 'OFF') if value_json.ok else none }}"
               : "{{ " + member + " if value_json.ok else none }}");
    if (signal.kind == SignalKind::kAlarm) Member(&config, "device_class", "problem");
    if (signal.kind == SignalKind::kState) {
      // Every text the state can show, the unlisted value's too.
      Member(&config, "device_class", "enum");
      config += ",\"options\":[";
      for (int i = 0; i < signal.texts->count; ++i) {
        AppendJsonString(&config, signal.texts->texts[i].text);
        config += ',';
      }
      AppendJsonString(&config, morla::kInvalidValueText);
      config += ']';
    }
    if (signal.kind == SignalKind::kNumber) {
      if (signal.quantity == Quantity::kCelsius) {
        Member(&config, "unit_of_measurement", "°C");
        Member(&config, "device_class", "temperature");
      } else if (signal.quantity == Quantity::kPercent) {
        Member(&config, "unit_of_measurement", "%");
        Member(&config, "device_class", "humidity");
      }
      Member(&config, "state_class", "measurement");
    }
    config += device + "}";
    messages.emplace_back(discovery + "/" + kind.component + "/" + node + "/" + object + "/config",
                          std::move(config));
  }
  return messages;
}

MqttPublisher::MqttPublisher(const MqttSettings& settings, unsigned data_id)
    : settings_(settings),
      data_id_(data_id),
      base_(settings.prefix + "/" + std::to_string(data_id)) {}

MqttPublisher::~MqttPublisher() {
  if (mosq_ == nullptr) return;
  if (loop_started_) {
    // Nobody polls the unit any more.
    Send(AvailabilityTopic(), kOffline);
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
  }
  mosquitto_destroy(mosq_);
}

bool MqttPublisher::Start(std::string* error, std::string* note) {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
  const std::string broker = settings_.host + ":" + std::to_string(settings_.port);
  std::string user, password;
  if (!settings_.credentials.empty() &&
      !ReadCredentials(settings_.credentials, &user, &password, error)) {
    return false;
  }
  if (!settings_.ca_file.empty() && access(settings_.ca_file.c_str(), R_OK) != 0) {
    *error = settings_.ca_file + ": cannot read the MQTT broker's CA certificate";
    return false;
  }
  const std::string client =
      "morla-host-" + std::to_string(data_id_) + "-" + std::to_string(getpid());
  mosq_ = mosquitto_new(client.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot set up the MQTT client";
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttPublisher::OnPublish);
  mosquitto_log_callback_set(mosq_, &MqttPublisher::OnLog);
  const std::string will = AvailabilityTopic();
  mosquitto_will_set(mosq_, will.c_str(), sizeof kOffline - 1, kOffline, 1, true);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  if (!settings_.ca_file.empty()) {
    const int rc =
        mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = settings_.ca_file + ": unusable as the MQTT broker's CA: " + mosquitto_strerror(rc);
      return false;
    }
  }
  mosquitto_reconnect_delay_set(mosq_, kReconnectFirst, kReconnectMax, true);

  int rc =
      mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
  const auto tls_failure = [&] {
    const std::lock_guard<std::mutex> lock(mutex_);
    *error = "TLS with the MQTT broker " + broker + " failed" +
             (last_error_.empty() ? "" : ": " + last_error_) + " (check --mqtt-ca-file)";
    return false;
  };
  if (rc == MOSQ_ERR_TLS) return tls_failure();
  if (rc == MOSQ_ERR_SUCCESS) {
    const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
    while (connack_ < 0 && std::chrono::steady_clock::now() < give_up) {
      rc = mosquitto_loop(mosq_, 100, 1);
      if (rc == MOSQ_ERR_TLS) return tls_failure();
      if (rc != MOSQ_ERR_SUCCESS) break;
    }
    if (connack_ > 0) {
      *error = "the MQTT broker " + broker +
               " refused the connection: " + mosquitto_connack_string(connack_) +
               (connack_ == 4 || connack_ == 5 ? " (check --mqtt-credentials)" : "");
      return false;
    }
    if (connack_ < 0) {
      *note = "no answer from the MQTT broker " + broker + " yet; trying again in the background";
    }
  } else {
    *note = "cannot reach the MQTT broker " + broker + ": " +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc)) +
            "; trying again in the background";
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("cannot start the MQTT client: ") + mosquitto_strerror(rc);
    return false;
  }
  loop_started_ = true;
  return true;
}

void MqttPublisher::Round(const RoundResult& round) {
  std::string state = StateMessage(round);
  const char* availability = round.ok() ? kOnline : kOffline;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    availability_ = availability;
  }
  Send(StateTopic(), state);
  Send(AvailabilityTopic(), availability);
}

PublisherHealth MqttPublisher::Health() const {
  return {connected_.load(), published_.load(), dropped_.load()};
}

void MqttPublisher::Send(const std::string& topic, const std::string& payload) {
  if (!connected_ || waiting_.fetch_add(1) >= settings_.queue_limit) {
    if (connected_) --waiting_;
    ++dropped_;
    return;
  }
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 0, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    --waiting_;
    ++dropped_;
    return;
  }
  ++published_;
}

void MqttPublisher::SendAll() {
  std::string state, availability;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
    availability = availability_;
  }
  if (!settings_.discovery.empty()) {
    for (const auto& [topic, config] : DiscoveryMessages(settings_.discovery, base_, data_id_)) {
      Send(topic, config);
    }
  }
  if (!state.empty()) Send(StateTopic(), state);
  if (!availability.empty()) Send(AvailabilityTopic(), availability);
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  publisher->connack_ = rc;
  if (rc != 0) return;
  publisher->connected_ = true;
  publisher->SendAll();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  publisher->connected_ = false;
  // Messages not yet written went with the connection.
  publisher->dropped_ += publisher->waiting_.exchange(0);
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int) {
  --static_cast<MqttPublisher*>(self)->waiting_;
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->last_error_ = text;
}

}  // namespace morla_tools
