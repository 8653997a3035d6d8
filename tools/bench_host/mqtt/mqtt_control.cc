#include "tools/bench_host/mqtt/mqtt_control.h"

#include <json/value.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/compact_json.h"
#include "tools/bench_host/outputs/result_json.h"

namespace morla_tools {
namespace {

// A command older than this is not applied: a reconnect never replays an old set point.
constexpr std::time_t kOldestCommand = 30;

// The command topics and the actions they name.
struct CommandTopic {
  const char* what;  // PREFIX/DATA_ID/set/WHAT
  const char* on;    // power: the action of "ON"; else the set point's words
  const char* off;   // power: the action of "OFF"
};
// clang-format off
constexpr CommandTopic kCommandTopics[] = {
    // what           on                  off
    {"power",         "start",            "stop"},
    {"temperature",   "set temperature",  nullptr},
    {"humidity",      "set humidity",     nullptr},
};
// clang-format on

// Seconds since the epoch of "1766138250" or "2026-12-19T09:57:30Z" (or with "+01:00"), -1 for
// anything else.
std::time_t SentTime(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (!text.empty() && end != nullptr && *end == '\0' &&
      text.find_first_of("eExXnN") == text.npos) {
    return static_cast<std::time_t>(seconds);
  }
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return -1;
  if (*rest == '.') {
    for (++rest; *rest >= '0' && *rest <= '9';) ++rest;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hours = 0, minutes = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hours, &minutes) != 2 || std::strlen(rest) != 6) {
      return -1;
    }
    offset = (*rest == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  } else if (std::strcmp(rest, "Z") != 0) {
    return -1;
  }
  return timegm(&tm) - offset;
}

// The reason without the command line's way around it: remote writes are never forced.
std::string RemoteReason(std::string reason) {
  const std::string force = " (--force writes it)";
  const std::size_t at = reason.find(force);
  if (at != std::string::npos) reason.erase(at, force.size());
  return reason;
}

}  // namespace

CheckedCommand CheckCommand(const MqttCommand& command, int mode, std::time_t now) {
  CheckedCommand checked;
  checked.outcome = "ignored";
  if (command.retained) {
    checked.reason = "a retained message is not a command given now";
    return checked;
  }
  if (!command.sent.empty()) {
    const std::time_t sent = SentTime(command.sent);
    if (sent < 0) {
      checked.outcome = "refused";
      checked.reason = "the \"time\" property must be seconds since the epoch or RFC 3339";
      return checked;
    }
    if (now - sent > kOldestCommand) {
      checked.reason = "sent " + std::to_string(now - sent) + " s ago; commands older than " +
                       std::to_string(kOldestCommand) + " s are not applied";
      return checked;
    }
  }
  checked.outcome = "refused";
  const CommandTopic* topic = nullptr;
  for (const CommandTopic& t : kCommandTopics) {
    if (command.what == t.what) topic = &t;
  }
  if (topic == nullptr) {
    checked.reason =
        "no command set/" + command.what + " (set/power, set/temperature, set/humidity)";
    return checked;
  }
  std::vector<std::string> words;
  if (topic->off != nullptr) {
    if (command.payload != "ON" && command.payload != "OFF") {
      checked.reason = "set/power takes ON or OFF";
      return checked;
    }
    words.push_back(command.payload == "ON" ? topic->on : topic->off);
  } else {
    words = {"set", std::string(topic->on).substr(4), command.payload};
  }
  std::vector<HostAction> actions;
  std::string error;
  if (!ParseActions(words, &actions, &error, mode, false) || actions.size() != 1) {
    checked.reason = RemoteReason(error);
    return checked;
  }
  checked.take = true;
  checked.outcome.clear();
  checked.action = actions.front();
  return checked;
}

const char* OutcomeOf(const CommandResult& result) {
  // A command that never reached a write (refused before it) was not sent either.
  return result.write == WriteOutcome::kNone ? "not sent" : WriteOutcomeName(result.write);
}

std::string ResultMessage(const MqttCommand& command, const std::string& outcome,
                          const std::string& reason, std::time_t time) {
  Json::Value message(Json::objectValue);
  message["topic"] = command.topic;
  message["payload"] = command.payload;
  message["outcome"] = outcome;
  if (!reason.empty()) message["reason"] = reason;
  message["time"] = IsoTime(time);
  message["data_id"] = command.data_id;
  return morla::CompactJson(message);
}

MqttControl::MqttControl(ActionQueue& queue, WriteGate& gate, std::vector<Unit> units)
    : queue_(queue), gate_(gate), units_(std::move(units)) {
  answerer_ = std::thread(&MqttControl::Answer, this);
}

MqttControl::~MqttControl() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  awaited_ready_.notify_all();
  answerer_.join();
}

void MqttControl::Attach(MqttOutput& mqtt) {
  mqtt_ = &mqtt;
  mqtt.set_command_handler([this](const MqttCommand& command) { Take(command); });
}

void MqttControl::Take(const MqttCommand& command) {
  const Unit* unit = nullptr;
  for (const Unit& u : units_) {
    if (u.data_id == command.data_id) unit = &u;
  }
  if (unit == nullptr) return;
  CheckedCommand checked = CheckCommand(command, unit->mode, command.received);
  if (checked.take) {
    const std::string busy = gate_.Admit(unit->slave, WriteGate::Clock::now());
    if (busy.empty()) {
      const Requester requester{"mqtt", mqtt_->user().empty() ? "anonymous" : mqtt_->user()};
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        awaited_.push_back(
            {command, unit->slave, queue_.Submit(checked.action, requester, unit->slave)});
      }
      awaited_ready_.notify_all();
      return;
    }
    checked = {false, {}, "refused", busy};
  }
  Publish(command, checked.outcome, checked.reason);
}

void MqttControl::Answer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    awaited_ready_.wait(lock, [this] { return stopping_ || !awaited_.empty(); });
    if (awaited_.empty()) return;
    Awaited next = std::move(awaited_.front());
    awaited_.pop_front();
    lock.unlock();
    const CommandResult result = next.outcome.get();
    gate_.Done(next.slave);
    Publish(next.command, OutcomeOf(result), result.reason);
    lock.lock();
  }
}

void MqttControl::Publish(const MqttCommand& command, const std::string& outcome,
                          const std::string& reason) {
  MqttPublisher* publisher = mqtt_ == nullptr ? nullptr : mqtt_->Publisher(command.data_id);
  if (publisher == nullptr) return;
  const std::string message = ResultMessage(command, outcome, reason, std::time(nullptr));
  publisher->Reply(publisher->ResultTopic(), message, std::string());
  // Where the asker wants it, but never over the host's own topics.
  const std::string& to = command.response_topic;
  const MqttSettings& settings = mqtt_->settings();
  const bool own = to.rfind(settings.prefix + "/", 0) == 0 ||
                   (!settings.discovery.empty() && to.rfind(settings.discovery + "/", 0) == 0);
  if (!to.empty() && !own && to.find_first_of("+#") == std::string::npos) {
    publisher->Reply(to, message, command.correlation);
  }
}

}  // namespace morla_tools
