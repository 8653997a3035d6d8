#include "tools/bench_host/outputs/metrics_exposition.h"

#include <charconv>
#include <cstdio>
#include <iterator>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/unit_signals.h"

namespace morla_tools {
namespace {

// The families of the numeric signals, by the quantity their names say they measure.
struct NumberFamily {
  Quantity quantity;
  const char* name;
  const char* help;
};
// clang-format off
constexpr NumberFamily kNumberFamilies[] = {
    // quantity           name                          help
    {Quantity::kCelsius, "morla_temperature_celsius", "Temperatures, their set points, sensitivities and alarm points, in degrees Celsius."},
    {Quantity::kPercent, "morla_humidity_percent",    "Relative humidities, their set points, sensitivities and alarm points, in percent."},
    {Quantity::kOther,   "morla_value",               "Other numeric signals (pressures, currents, powers, speeds, run-time counters), as the unit scales them."},
};
// clang-format on

void Family(std::string* text, const char* name, const char* type, const char* help) {
  *text += "# HELP ";
  *text += name;
  *text += ' ';
  *text += help;
  *text += "\n# TYPE ";
  *text += name;
  *text += ' ';
  *text += type;
  *text += '\n';
}

void UnitLabels(std::string* text, const UnitHealth& unit) {
  *text +=
      "unit=\"" + std::to_string(unit.unit) + "\",data_id=\"" + std::to_string(unit.data_id) + '"';
}

void SignalLabels(std::string* text, const UnitHealth& unit, const UnitSignal& signal) {
  *text += '{';
  UnitLabels(text, unit);
  *text +=
      ",register=\"" + std::to_string(signal.reg) + "\",name=\"" + LabelValue(signal.name) + '"';
}

void AppendDouble(std::string* text, double value) {
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text->append(digits, end.ptr);
}

// One series per unit: NAME{unit,data_id[,extra]} VALUE.
template <typename Value>
void PerUnit(std::string* text, const std::vector<UnitHealth>& units, const char* name,
             const char* extra, Value value) {
  for (const UnitHealth& unit : units) {
    *text += name;
    *text += '{';
    UnitLabels(text, unit);
    *text += extra;
    *text += "} ";
    AppendDouble(text, value(unit));
    *text += '\n';
  }
}

}  // namespace

void UnitHealth::Count(const RoundResult& round) {
  has_round = true;
  up = round.ok();
  ++(round.ok() ? completed : failed);
  duration = round.duration;
  started = round.started;
  if (round.ok() && round.record.size() >= morla::kRecordSize) {
    record = round.record;
  } else {
    record.clear();
  }
}

void UnitHealth::Count(const CommandResult& command) {
  switch (command.write) {
    case WriteOutcome::kConfirmed:
      ++confirmed;
      break;
    case WriteOutcome::kFailed:
    case WriteOutcome::kNotAnswering:
      ++unconfirmed;
      break;
    case WriteOutcome::kNotSent:
      ++not_sent;
      break;
    case WriteOutcome::kNone:
      break;
  }
}

std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Exposition(const std::vector<UnitHealth>& units) {
  std::string text;
  text.reserve(64 * 1024);
  Family(&text, "morla_up", "gauge", "1 when the unit's last poll round completed, else 0.");
  PerUnit(&text, units, "morla_up", "", [](const UnitHealth& u) { return u.up ? 1.0 : 0.0; });
  Family(&text, "morla_rounds_total", "counter", "Poll rounds since the host started, by outcome.");
  PerUnit(&text, units, "morla_rounds_total", ",outcome=\"completed\"",
          [](const UnitHealth& u) { return static_cast<double>(u.completed); });
  PerUnit(&text, units, "morla_rounds_total", ",outcome=\"failed\"",
          [](const UnitHealth& u) { return static_cast<double>(u.failed); });
  Family(&text, "morla_round_duration_seconds", "gauge", "How long the last poll round took.");
  PerUnit(&text, units, "morla_round_duration_seconds", "",
          [](const UnitHealth& u) { return u.duration; });
  Family(&text, "morla_round_timestamp_seconds", "gauge",
         "When the last poll round began, in seconds since the epoch (0 before the first).");
  PerUnit(&text, units, "morla_round_timestamp_seconds", "",
          [](const UnitHealth& u) { return static_cast<double>(u.started); });
  Family(&text, "morla_writes_total", "counter",
         "Writes to the unit since the host started, by outcome.");
  PerUnit(&text, units, "morla_writes_total", ",outcome=\"confirmed\"",
          [](const UnitHealth& u) { return static_cast<double>(u.confirmed); });
  PerUnit(&text, units, "morla_writes_total", ",outcome=\"unconfirmed\"",
          [](const UnitHealth& u) { return static_cast<double>(u.unconfirmed); });
  PerUnit(&text, units, "morla_writes_total", ",outcome=\"not_sent\"",
          [](const UnitHealth& u) { return static_cast<double>(u.not_sent); });
  std::vector<UnitHealth> published;
  for (const UnitHealth& unit : units) {
    if (unit.has_mqtt) published.push_back(unit);
  }
  if (!published.empty()) {
    Family(&text, "morla_mqtt_connected", "gauge", "1 while the unit's MQTT connection is up.");
    PerUnit(&text, published, "morla_mqtt_connected", "",
            [](const UnitHealth& u) { return u.mqtt.connected ? 1.0 : 0.0; });
    Family(&text, "morla_mqtt_messages_published_total", "counter",
           "MQTT messages handed to the broker's connection.");
    PerUnit(&text, published, "morla_mqtt_messages_published_total", "",
            [](const UnitHealth& u) { return static_cast<double>(u.mqtt.published); });
    Family(&text, "morla_mqtt_messages_dropped_total", "counter",
           "MQTT messages dropped: the broker was gone or too many waited to be sent.");
    PerUnit(&text, published, "morla_mqtt_messages_dropped_total", "",
            [](const UnitHealth& u) { return static_cast<double>(u.mqtt.dropped); });
  }

  const std::vector<UnitSignal>& signals = UnitSignals();
  for (const NumberFamily& family : kNumberFamilies) {
    Family(&text, family.name, "gauge", family.help);
    for (const UnitHealth& unit : units) {
      if (unit.record.empty()) continue;
      for (const UnitSignal& signal : signals) {
        if (signal.kind != SignalKind::kNumber || signal.quantity != family.quantity) continue;
        text += family.name;
        SignalLabels(&text, unit, signal);
        text += "} ";
        AppendScaled(&text, SignalWord(unit.record, signal), signal.divisor);
        text += '\n';
      }
    }
  }
  Family(&text, "morla_state", "gauge",
         "Enumerated states: 1 for the state the unit reports, 0 for the others.");
  for (const UnitHealth& unit : units) {
    if (unit.record.empty()) continue;
    for (const UnitSignal& signal : signals) {
      if (signal.kind != SignalKind::kState) continue;
      const char* current = morla::TextOf(*signal.texts, SignalWord(unit.record, signal));
      const auto series = [&](const char* state) {
        text += "morla_state";
        SignalLabels(&text, unit, signal);
        text += ",state=\"" + LabelValue(state) + "\"} ";
        text += current == state ? '1' : '0';
        text += '\n';
      };
      for (int i = 0; i < signal.texts->count; ++i) series(signal.texts->texts[i].text);
      series(morla::kInvalidValueText);
    }
  }
  Family(&text, "morla_alarm", "gauge", "Alarms: 1 while active, else 0.");
  for (const UnitHealth& unit : units) {
    if (unit.record.empty()) continue;
    for (const UnitSignal& signal : signals) {
      if (signal.kind != SignalKind::kAlarm) continue;
      text += "morla_alarm";
      SignalLabels(&text, unit, signal);
      text += SignalWord(unit.record, signal) != 0 ? "} 1\n" : "} 0\n";
    }
  }
  return text;
}

}  // namespace morla_tools
