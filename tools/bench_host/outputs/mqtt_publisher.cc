#include "tools/bench_host/outputs/mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/unit_signals.h"
#include "tools/common/bounded_file.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"

namespace morla_tools {
namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr char kSoftwareVersion[] = "软件版本";
constexpr int kKeepAliveSeconds = 30;
// A user name and a password; a CA bundle (Debian's whole ca-certificates.crt is 210 KiB).
constexpr std::size_t kMostCredentialsBytes = 64 << 10;  // 64 KiB
constexpr std::size_t kMostCaBytes = 4 << 20;            // 4 MiB
// A broker that takes the connection and never answers it is left after this and tried again.
constexpr auto kAnswerWait = std::chrono::seconds(10);
// How long one turn of the connection's thread waits on the socket while the connection is being
// made or closed: the bound on how late it sees a stop or a broker that never answers.
constexpr int kLoopMilliseconds = 100;
// The turn while connected: a publish (and Stop's DISCONNECT) wakes the wait at once through the
// library's own wake-up pipe, so the thread sleeps until there is work; the turn only bounds how
// late the keep-alive is looked at (a tenth of kKeepAliveSeconds).
constexpr int kConnectedLoopMilliseconds = kKeepAliveSeconds * 1000 / 10;
// Reconnects: after 1 s, doubling up to 30 s.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(30);

// The user name and the password from the credentials file, a secret read as ssh reads a key.
bool ReadCredentials(const std::string& path, std::string* user, std::string* password,
                     std::string* error) {
  std::string text;
  if (!ReadBoundedFile(path, "MQTT credentials file", FileKind::kSecret, kMostCredentialsBytes,
                       &text, error)) {
    return false;
  }
  std::istringstream file(text);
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

// The broker's answers to a connection that a retry would not change.
bool IsFinalRefusal(int reason) {
  switch (reason) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_CLIENTID_NOT_VALID:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
      return true;
    default:
      return false;
  }
}

// The text of a libmosquitto result, the system's for MOSQ_ERR_ERRNO.
std::string ResultText(int rc, int error_number) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(error_number);
  return mosquitto_strerror(rc);
}

std::string SoftwareVersion(const RoundResult& round) {
  const RecordValue* version = round.ok() ? round.values.Find(kSoftwareVersion) : nullptr;
  return version == nullptr ? std::string() : std::to_string(version->word);
}

// The MQTT 5 properties of a command: response topic, correlation data and the user property
// "time" (the first one).
void ReadProperties(const mosquitto_property* properties, MqttCommand* command) {
  char* text = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &text, false)) {
    command->response_topic = text;
    std::free(text);
  }
  void* data = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                     false)) {
    command->correlation.assign(static_cast<const char*>(data), length);
    std::free(data);
  }
  bool first = true;
  for (const mosquitto_property* p = properties;; first = false) {
    char* name = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, !first);
    if (p == nullptr) return;
    const bool time = std::strcmp(name, "time") == 0;
    if (time) command->sent = value;
    std::free(name);
    std::free(value);
    if (time) return;
  }
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttSettings& settings, unsigned data_id,
                             const FittedSignals& fitted)
    : settings_(settings),
      data_id_(data_id),
      fitted_(fitted),
      state_writer_(fitted),
      base_(settings.prefix + "/" + std::to_string(data_id)) {
  if (settings_.node_id.empty()) settings_.node_id = DerivedNodeId(MachineId(), settings_.prefix);
}

MqttPublisher::~MqttPublisher() {
  Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool ReadMqttFiles(const MqttSettings& settings, std::string* user, std::string* password,
                   std::string* error) {
  if (!settings.credentials.empty() &&
      !ReadCredentials(settings.credentials, user, password, error)) {
    return false;
  }
  // The library opens the CA file itself, blocking on a FIFO and reading a device without end:
  // it is read through the bounded reader first.
  std::string ca;
  if (!settings.ca_file.empty() &&
      !ReadBoundedFile(settings.ca_file, "MQTT broker's CA certificate", FileKind::kPlain,
                       kMostCaBytes, &ca, error)) {
    return false;
  }
  return true;
}

std::string MqttPublisher::Broker() const {
  return settings_.host + ":" + std::to_string(settings_.port);
}

bool MqttPublisher::Start(std::string* error) {
  static const int initialised = mosquitto_lib_init();
  (void)initialised;
  if (!ReadMqttFiles(settings_, &user_, &password_, error)) return false;
  const std::string client =
      "morla-host-" + std::to_string(data_id_) + "-" + std::to_string(getpid());
  mosq_ = mosquitto_new(client.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot set up the MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // The connection's thread is ours, and the driving thread publishes beside it.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_v5_callback_set(mosq_, &MqttPublisher::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttPublisher::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttPublisher::OnPublish);
  mosquitto_message_v5_callback_set(mosq_, &MqttPublisher::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttPublisher::OnLog);
  const std::string will = AvailabilityTopic();
  mosquitto_will_set(mosq_, will.c_str(), sizeof kOffline - 1, kOffline, 1, true);
  if (!user_.empty()) mosquitto_username_pw_set(mosq_, user_.c_str(), password_.c_str());
  if (!settings_.ca_file.empty()) {
    const int rc =
        mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = settings_.ca_file + ": unusable as the MQTT broker's CA: " + mosquitto_strerror(rc);
      return false;
    }
  }
  thread_ = std::thread(&MqttPublisher::Serve, this);
  return true;
}

void MqttPublisher::Serve() {
  auto delay = std::chrono::steady_clock::duration(kReconnectFirst);
  for (bool first = true; !stopping_; first = false) {
    if (Connect(first)) delay = kReconnectFirst;
    settled_ = true;
    if (stopping_ || !Fatal().empty()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
    delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kReconnectMax);
  }
}

int MqttPublisher::LoopMilliseconds() const {
  // Only this thread clears connected_, and Stop, seeing it set, queues packets that wake the
  // wait; before a connection nothing would, so the short turn.
  return connected_ && !stopping_ ? kConnectedLoopMilliseconds : kLoopMilliseconds;
}

bool MqttPublisher::Connect(bool first) {
  errno = 0;
  int rc = first ? mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                           kKeepAliveSeconds)
                 : mosquitto_reconnect_async(mosq_);
  if (rc == MOSQ_ERR_TLS) {
    SetFatal("TLS with the MQTT broker " + Broker() + " failed");
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Failed(ResultText(rc, errno), false);
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + kAnswerWait;
  bool was_connected = false;
  while ((rc = mosquitto_loop(mosq_, LoopMilliseconds(), 1)) == MOSQ_ERR_SUCCESS) {
    if (connected_) was_connected = true;
    const auto now = std::chrono::steady_clock::now();
    if (!was_connected && now > give_up) {
      Failed("no answer in " + std::to_string(kAnswerWait.count()) + " s", false);
      mosquitto_disconnect(mosq_);
      return false;
    }
    if (stopping_ && (!connected_ || now.time_since_epoch().count() > stop_deadline_)) {
      return was_connected;
    }
  }
  const int error_number = errno;
  connected_ = false;
  if (rc == MOSQ_ERR_TLS || (!was_connected && error_number == EPROTO)) {
    SetFatal("TLS with the MQTT broker " + Broker() + " failed");
  } else if (!stopping_ && Fatal().empty()) {
    Failed(ResultText(rc, error_number), was_connected);
  }
  return was_connected;
}

void MqttPublisher::Failed(const std::string& reason, bool lost) {
  settled_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  sent_availability_.clear();
  if (failure_ == reason) return;
  failure_ = reason;
  news_ = true;
  notes_.push_back((lost ? "lost the MQTT broker " : "cannot reach the MQTT broker ") + Broker() +
                   " (" + base_ + "): " + reason + "; trying again in the background");
}

void MqttPublisher::SetFatal(const std::string& reason) {
  settled_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fatal_.empty()) return;
  news_ = true;
  fatal_ = reason;
  if (reason.rfind("TLS", 0) == 0) {
    fatal_ += (last_error_.empty() ? "" : ": " + last_error_) + " (check --mqtt-ca-file)";
  }
}

std::string MqttPublisher::Fatal() const {
  if (!news_) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  return fatal_;
}

std::vector<std::string> MqttPublisher::TakeNotes() {
  if (!news_) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(notes_);
}

void MqttPublisher::Stop(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  stop_deadline_ = deadline.time_since_epoch().count();
  stopping_ = true;
  if (connected_) {
    // Nobody polls the unit any more.
    bool said = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      said = sent_availability_ == kOffline;
    }
    if (!said) Send(AvailabilityTopic(), kOffline);
    mosquitto_disconnect(mosq_);
    // The thread hands the last messages to the socket until the broker closes or time is up.
    while (connected_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  thread_.join();
}

void MqttPublisher::Round(const RoundResult& round) {
  // Shared with a connect on the connection's thread, which sends the latest one again.
  const auto state = std::make_shared<const std::string>(state_writer_.Message(round));
  const std::string availability = round.ok() ? kOnline : kOffline;
  const std::string sw_version = SoftwareVersion(round);
  bool send_availability = false;
  bool discover = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    availability_ = availability;
    send_availability = sent_availability_ != availability;
    if (!sw_version.empty() && sw_version != sw_version_) {
      sw_version_ = sw_version;
      discover = !settings_.discovery.empty();
    }
  }
  Send(StateTopic(), *state);
  if (send_availability && Send(AvailabilityTopic(), availability)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    sent_availability_ = availability;
  }
  if (discover) SendDiscovery();
}

PublisherHealth MqttPublisher::Health() const {
  return {connected_.load(), published_.load(), dropped_.load()};
}

bool MqttPublisher::Reply(const std::string& topic, const std::string& payload,
                          const std::string& correlation) {
  return Send(topic, payload, false, correlation);
}

bool MqttPublisher::Send(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& correlation) {
  if (!connected_ || waiting_.fetch_add(1) >= settings_.queue_limit) {
    if (connected_) --waiting_;
    ++dropped_;
    return false;
  }
  mosquitto_property* properties = nullptr;
  if (!correlation.empty()) {
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  }
  const int rc =
      mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, retain, properties);
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS) {
    --waiting_;
    ++dropped_;
    return false;
  }
  ++published_;
  return true;
}

// The device's description, with the software version of the last completed round; before the
// first one nothing is sent, so the hub never sees a device without it.
void MqttPublisher::SendDiscovery() {
  DiscoveredUnit unit;
  unit.discovery = settings_.discovery;
  unit.base = base_;
  unit.node = settings_.node_id;
  unit.data_id = data_id_;
  unit.manufacturer = settings_.manufacturer;
  unit.model = settings_.model;
  unit.control = settings_.control;
  unit.fitted = fitted_;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    unit.sw_version = sw_version_;
  }
  if (unit.sw_version.empty()) return;
  const std::string message = DiscoveryMessage(unit);
  if (Send(DiscoveryTopic(unit), message)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    discovered_ = message;
  }
}

void MqttPublisher::OnConnect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  if (rc != 0) {
    if (IsFinalRefusal(rc)) {
      const bool login = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED;
      publisher->SetFatal("the MQTT broker " + publisher->Broker() +
                          " refused the connection: " + mosquitto_reason_string(rc) +
                          (login ? " (check --mqtt-credentials)" : ""));
    } else {
      publisher->Failed(std::string("refused: ") + mosquitto_reason_string(rc), false);
    }
    return;
  }
  publisher->settled_ = true;
  publisher->connected_ = true;
  std::shared_ptr<const std::string> state;
  std::string availability;
  bool discover = false;
  {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    if (!publisher->failure_.empty()) {
      publisher->news_ = true;
      publisher->notes_.push_back("reached the MQTT broker " + publisher->Broker() + " (" +
                                  publisher->base_ + ") again");
    }
    publisher->failure_.clear();
    state = publisher->state_;
    availability = publisher->availability_;
    discover = publisher->discovered_.empty();
  }
  const std::string& discovery = publisher->settings_.discovery;
  if (!discovery.empty()) {
    const std::string status = discovery + "/status";
    mosquitto_subscribe_v5(mosq, nullptr, status.c_str(), 0, 0, nullptr);
  }
  if (publisher->command_handler_) {
    const std::string commands = publisher->base_ + "/set/+";
    // With the flag as the sender set it, so that a retained command is known as one even when
    // it arrives live.
    mosquitto_subscribe_v5(mosq, nullptr, commands.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                           nullptr);
  }
  if (state != nullptr) publisher->Send(publisher->StateTopic(), *state);
  if (!availability.empty() && publisher->Send(publisher->AvailabilityTopic(), availability)) {
    const std::lock_guard<std::mutex> lock(publisher->mutex_);
    publisher->sent_availability_ = availability;
  }
  // Retained on the broker, the discovery message needs no second copy after a reconnect.
  if (!discovery.empty() && discover) publisher->SendDiscovery();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int, const mosquitto_property*) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  publisher->connected_ = false;
  // Messages not yet written went with the connection.
  publisher->dropped_ += publisher->waiting_.exchange(0);
  const std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->sent_availability_.clear();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int, int, const mosquitto_property*) {
  --static_cast<MqttPublisher*>(self)->waiting_;
}

// The hub's birth message asks every device to describe itself again; the command topics go to
// the handler.
void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                              const mosquitto_property* properties) {
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::string topic = message->topic;
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  const std::string& discovery = publisher->settings_.discovery;
  if (!discovery.empty() && topic == discovery + "/status") {
    if (payload == kOnline) publisher->SendDiscovery();
    return;
  }
  const std::string commands = publisher->base_ + "/set/";
  if (!publisher->command_handler_ || topic.rfind(commands, 0) != 0) return;
  MqttCommand command;
  command.data_id = publisher->data_id_;
  command.what = topic.substr(commands.size());
  command.topic = topic;
  command.payload = payload;
  command.retained = message->retain;
  command.received = std::time(nullptr);
  ReadProperties(properties, &command);
  publisher->command_handler_(command);
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  auto* publisher = static_cast<MqttPublisher*>(self);
  const std::lock_guard<std::mutex> lock(publisher->mutex_);
  publisher->last_error_ = text;
}

}  // namespace morla_tools
