// The metric families of the Prometheus exposition: one row per family, in the order a scrape
// shows them, and the base units the numeric signals are converted to. The exposition, the
// site operators' table (docs/), the man page and the tests read these rows; nothing else names
// a family.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_FAMILIES_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_FAMILIES_H_

#include <cstdint>
#include <string_view>

#include "tools/bench_host/outputs/unit_signals.h"

namespace morla_tools {

// Where a family's series come from.
enum class Series : uint8_t {
  kBuildInfo,  // the host itself, once per scrape
  kUnitInfo,   // the software-version register of the last completed round
  kUp,         // the unit's round counts and times
  kRounds,
  kRoundsFailed,
  kRoundDuration,
  kRoundTimestamp,
  kInterval,
  kWrites,       // the writes by outcome
  kBusRequests,  // the unit's link health: request attempts by outcome
  kBusRetries,
  kBusLateAnswers,
  kBusLatency,  // the answer latency histogram
  kBusBusy,
  kMqttConnected,  // the unit's MQTT publisher, with --mqtt
  kMqttPublished,
  kMqttDropped,
  kNumber,  // numeric signals of the record, chosen by unit, name fragment and meaning
  kEnergy,  // the two energy words as one counter
  kState,   // enumerated states, a series per text
  kAlarm,   // alarms
};

// What a numeric signal's value is, by its name: a reading, or a setting beside readings.
enum class Meaning : uint8_t { kReading, kSetPoint, kSensitivity, kAlarmPoint };

struct MetricFamily {
  const char* name;
  const char* type;  // "gauge" or "counter"
  Series series;
  const char* unit;      // kNumber, kEnergy: the unit text its signals have, nullptr for none
  const char* fragment;  // kNumber, kEnergy: a fragment their names must hold too, or nullptr
  Meaning meaning;       // kNumber: the meaning its signals have
  const char* help;
};

// clang-format off
inline constexpr MetricFamily kMetricFamilies[] = {
    // name                                     type       series                   unit   fragment    meaning                help
    {"morla_build_info",                        "gauge",   Series::kBuildInfo,      nullptr, nullptr,  Meaning::kReading,     "The bench host's version; always 1."},
    {"morla_unit_info",                         "gauge",   Series::kUnitInfo,       nullptr, nullptr,  Meaning::kReading,     "The unit's software version (register 1) from its last completed round; always 1."},
    {"morla_up",                                "gauge",   Series::kUp,             nullptr, nullptr,  Meaning::kReading,     "1 when the unit's last poll round completed, else 0."},
    {"morla_rounds_total",                      "counter", Series::kRounds,         nullptr, nullptr,  Meaning::kReading,     "Poll rounds since the host started, completed or failed."},
    {"morla_rounds_failed_total",               "counter", Series::kRoundsFailed,   nullptr, nullptr,  Meaning::kReading,     "Poll rounds that failed since the host started."},
    {"morla_round_duration_seconds",            "gauge",   Series::kRoundDuration,  nullptr, nullptr,  Meaning::kReading,     "How long the last poll round took."},
    {"morla_round_timestamp_seconds",           "gauge",   Series::kRoundTimestamp, nullptr, nullptr,  Meaning::kReading,     "When the last poll round began, in seconds since the epoch (0 before the first)."},
    {"morla_poll_interval_seconds",             "gauge",   Series::kInterval,       nullptr, nullptr,  Meaning::kReading,     "The poll interval the host was given (--interval): seconds from round start to round start while rounds complete."},
    {"morla_writes_total",                      "counter", Series::kWrites,         nullptr, nullptr,  Meaning::kReading,     "Writes to the unit since the host started, by source and outcome."},
    {"morla_bus_requests_total",                "counter", Series::kBusRequests,    nullptr, nullptr,  Meaning::kReading,     "Request attempts to the unit, by outcome: answered, timeout, crc (damaged), exception, other_slave, short (broken off)."},
    {"morla_bus_retries_total",                 "counter", Series::kBusRetries,     nullptr, nullptr,  Meaning::kReading,     "Request attempts sent again after a timeout or a damaged answer."},
    {"morla_bus_late_answers_total",            "counter", Series::kBusLateAnswers, nullptr, nullptr,  Meaning::kReading,     "Timeouts after which the unit's answer came anyway, while the line settled."},
    {"morla_bus_answer_latency_seconds",        "histogram", Series::kBusLatency,   nullptr, nullptr,  Meaning::kReading,     "From a request having left the line to the last byte of the unit's answer, answered attempts only."},
    {"morla_bus_busy_seconds_total",            "counter", Series::kBusBusy,        nullptr, nullptr,  Meaning::kReading,     "The line's time taken by the unit's attempts (silence, request, wait, settling); its rate summed over a line's units is the line's busy share."},
    {"morla_mqtt_connected",                    "gauge",   Series::kMqttConnected,  nullptr, nullptr,  Meaning::kReading,     "1 while the unit's MQTT connection is up."},
    {"morla_mqtt_messages_published_total",     "counter", Series::kMqttPublished,  nullptr, nullptr,  Meaning::kReading,     "MQTT messages handed to the broker's connection."},
    {"morla_mqtt_messages_dropped_total",       "counter", Series::kMqttDropped,    nullptr, nullptr,  Meaning::kReading,     "MQTT messages dropped: the broker was gone or too many waited to be sent."},
    {"morla_temperature_celsius",               "gauge",   Series::kNumber,         "°C",    nullptr,  Meaning::kReading,     "Measured temperatures, in degrees Celsius."},
    {"morla_temperature_set_point_celsius",     "gauge",   Series::kNumber,         "°C",    nullptr,  Meaning::kSetPoint,    "Temperature and temperature-difference set points, in degrees Celsius."},
    {"morla_temperature_sensitivity_celsius",   "gauge",   Series::kNumber,         "°C",    nullptr,  Meaning::kSensitivity, "Temperature sensitivities (the band around a set point), in degrees Celsius."},
    {"morla_temperature_alarm_point_celsius",   "gauge",   Series::kNumber,         "°C",    nullptr,  Meaning::kAlarmPoint,  "High- and low-temperature alarm points, in degrees Celsius."},
    {"morla_humidity_ratio",                    "gauge",   Series::kNumber,         "%RH",   nullptr,  Meaning::kReading,     "Measured relative humidities, as a ratio (0.452 for 45.2 %RH)."},
    {"morla_humidity_set_point_ratio",          "gauge",   Series::kNumber,         "%RH",   nullptr,  Meaning::kSetPoint,    "(De)humidification set points, as a ratio of relative humidity."},
    {"morla_humidity_sensitivity_ratio",        "gauge",   Series::kNumber,         "%RH",   nullptr,  Meaning::kSensitivity, "(De)humidification sensitivities, as a ratio of relative humidity."},
    {"morla_humidity_alarm_point_ratio",        "gauge",   Series::kNumber,         "%RH",   nullptr,  Meaning::kAlarmPoint,  "High- and low-humidity alarm points, as a ratio of relative humidity."},
    {"morla_pressure",                          "gauge",   Series::kNumber,         nullptr, "压",     Meaning::kReading,     "Pressures and differential pressures as the unit scales them: the register map gives no unit."},
    {"morla_pressure_set_point",                "gauge",   Series::kNumber,         nullptr, "压",     Meaning::kSetPoint,    "The differential-pressure set point as the unit scales it: the register map gives no unit."},
    {"morla_pressure_sensitivity",              "gauge",   Series::kNumber,         nullptr, "压",     Meaning::kSensitivity, "The differential-pressure sensitivity as the unit scales it: the register map gives no unit."},
    {"morla_current_amperes",                   "gauge",   Series::kNumber,         "A",     nullptr,  Meaning::kReading,     "The humidifier current, in amperes."},
    {"morla_voltage_volts",                     "gauge",   Series::kNumber,         "V",     nullptr,  Meaning::kReading,     "The measured supply voltage, in volts."},
    {"morla_power_watts",                       "gauge",   Series::kNumber,         "kW",    nullptr,  Meaning::kReading,     "The unit's and the inverters' power, in watts."},
    {"morla_frequency_hertz",                   "gauge",   Series::kNumber,         "Hz",    nullptr,  Meaning::kReading,     "The inverters' running frequencies, in hertz."},
    {"morla_speed_rpm",                         "gauge",   Series::kNumber,         "rpm",   nullptr,  Meaning::kReading,     "The inverters' running speeds, in revolutions per minute."},
    {"morla_fan_speed_ratio",                   "gauge",   Series::kNumber,         "%",     nullptr,  Meaning::kReading,     "Indoor and outdoor fan speeds, as a ratio of full speed (the unit gives percent)."},
    {"morla_run_time_seconds_total",            "counter", Series::kNumber,         "h",     nullptr,  Meaning::kReading,     "Run time of the unit and its parts, in seconds (the unit counts whole hours)."},
    {"morla_energy_joules_total",               "counter", Series::kEnergy,         "kWh",   "能耗",   Meaning::kReading,     "The unit's total energy, both words as one count, in joules; the register map gives no unit, kWh (words / 1000) is taken."},
    {"morla_group_rotation_time",               "gauge",   Series::kNumber,         nullptr, "轮巡",   Meaning::kReading,     "The group-control rotation time as the unit gives it: the register map gives no unit."},
    {"morla_state",                             "gauge",   Series::kState,          nullptr, nullptr,  Meaning::kReading,     "Enumerated states: 1 for the state the unit reports, 0 for the others."},
    {"morla_alarm",                             "gauge",   Series::kAlarm,          nullptr, nullptr,  Meaning::kReading,     "Alarms: 1 while active, else 0."},
};
// clang-format on

inline constexpr int kMetricFamilyCount =
    static_cast<int>(sizeof kMetricFamilies / sizeof kMetricFamilies[0]);

// How a value in a unit the register map's names give becomes one in the base unit its family
// name ends in: value × multiplier × 10^exponent.
struct BaseUnit {
  const char* unit;    // NumericUnitOf's text; nullptr: the name gives none
  const char* suffix;  // what the family name ends in
  int multiplier;
  int exponent;
};

// clang-format off
inline constexpr BaseUnit kBaseUnits[] = {
    // unit    suffix             multiplier  exponent
    {"°C",     "_celsius",        1,          0},
    {"%RH",    "_ratio",          1,          -2},
    {"%",      "_ratio",          1,          -2},
    {"A",      "_amperes",        1,          0},
    {"V",      "_volts",          1,          0},
    {"kW",     "_watts",          1,          3},
    {"Hz",     "_hertz",          1,          0},
    {"rpm",    "_rpm",            1,          0},
    {"h",      "_seconds_total",  3600,       0},   // 1 h = 3600 s
    {"kWh",    "_joules_total",   36,         5},   // 1 kWh = 3.6 × 10^6 J
    {nullptr,  "",                1,          0},   // no unit: as the unit scales it
};
// clang-format on

// The index in kMetricFamilies of the first family of `series`.
constexpr int FamilyIndex(Series series) {
  for (int i = 0; i < kMetricFamilyCount; ++i) {
    if (kMetricFamilies[i].series == series) return i;
  }
  return -1;
}

// The row of kBaseUnits for `unit` (nullptr for none); the no-unit row when it has none.
const BaseUnit& BaseUnitOf(const char* unit);

// The meaning of a numeric signal called `name`: an alarm point (告警点), a set point (设定点),
// a sensitivity (灵敏度) or, else, a reading.
Meaning MeaningOf(std::string_view name);

// The index in kMetricFamilies of the family a signal's series belong to, or -1 for a signal
// that has none of its own (the software version, shown in morla_unit_info).
int FamilyOf(const UnitSignal& signal);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_FAMILIES_H_
