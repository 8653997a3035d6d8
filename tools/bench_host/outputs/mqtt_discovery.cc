#include "tools/bench_host/outputs/mqtt_discovery.h"

#include <json/value.h>
#include <unistd.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/compact_json.h"
#include "presentation/status_catalogue.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/outputs/unit_signals.h"
#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

// How a numeric signal shows in the hub, by the unit the register listing gives it.
struct SensorClass {
  const char* unit;          // as NumericUnitOf names it
  const char* device_class;  // nullptr: the hub has none for it
  const char* unit_of_measurement;
  const char* state_class;
};

// clang-format off
constexpr SensorClass kSensorClasses[] = {
    // unit   device_class   unit_of_measurement  state_class
    {"°C",    "temperature", "°C",                "measurement"},
    {"%RH",   "humidity",    "%",                 "measurement"},
    {"A",     "current",     "A",                 "measurement"},
    {"V",     "voltage",     "V",                 "measurement"},
    {"kW",    "power",       "kW",                "measurement"},
    {"Hz",    "frequency",   "Hz",                "measurement"},
    {"h",     "duration",    "h",                 "total_increasing"},  // run-time counters
    {"rpm",   nullptr,       "rpm",               "measurement"},
    {"%",     nullptr,       "%",                 "measurement"},       // fan speeds
};

// The register map gives pressures no unit; the hub needs one for its pressure class. These are
// the units the unit's own display shows at the register's scale, by the name's first match.
struct PressureUnit {
  const char* fragment;
  const char* unit;
};
constexpr PressureUnit kPressureUnits[] = {
    // fragment     unit
    {"喷雾模块",    "kPa"},  // the spray module's pump, a whole word
    {"泵",          "bar"},  // the pumps' inlet and outlet, in 0.01
    {"压差",        "Pa"},   // filter, aisles and their set point, in 0.1
    {"压力",        "kPa"},  // the refrigerant circuits, whole words
};
// clang-format on

constexpr char kExtensionChannel[] = "外扩";
constexpr char kEnergyHigh[] = "机组总能耗高地址";
constexpr char kEnergyLow[] = "机组总能耗低地址";
constexpr char kSoftwareVersion[] = "软件版本";
// The states the climate entity shows: the system's on/off state and what it is doing.
constexpr char kSystemOn[] = "系统开关机状态";
constexpr char kCooling[] = "制冷";
constexpr char kHeating[] = "加热";
constexpr char kDehumidifying[] = "除湿";
constexpr char kIndoorFan[] = "内风机";
constexpr char kReturnAir[] = "1#回风温度";
constexpr char kReturnHumidity[] = "1#回风湿度";

// The state message's member of a signal, as the hub's template language reads it.
std::string StateMember(const char* section, const std::string& name) {
  return "value_json['" + std::string(section) + "']['" + name + "']";
}

std::string WhenOk(const std::string& expression) {
  return "{{ " + expression + " if value_json.ok else none }}";
}

bool IsSetting(int reg) {
  for (const morla::NumericRow& row : morla::kStatusNumbers) {
    if (row.reg == reg) return true;
  }
  return false;
}

const SensorClass* ClassOf(const char* name) {
  const char* unit = NumericUnitOf(name);
  if (unit == nullptr) return nullptr;
  for (const SensorClass& c : kSensorClasses) {
    if (std::strcmp(c.unit, unit) == 0) return &c;
  }
  return nullptr;
}

const char* PressureUnitOf(std::string_view name) {
  if (name.find("压") == std::string_view::npos || NumericUnitOf(name) != nullptr) return nullptr;
  for (const PressureUnit& p : kPressureUnits) {
    if (name.find(p.fragment) != std::string_view::npos) return p.unit;
  }
  return nullptr;
}

class Builder {
 public:
  Builder(const DiscoveredUnit& unit) : unit_(unit), id_(DeviceId(unit)) {}

  Json::Value& Add(const std::string& key, const char* platform, const Json::Value& name) {
    Json::Value& component = components_[key];
    component["platform"] = platform;
    component["name"] = name;
    component["unique_id"] = id_ + "_" + key;
    component["default_entity_id"] =
        std::string(platform) + ".morla_" + std::to_string(unit_.data_id) + "_" + key;
    return component;
  }

  void Number(const UnitSignal& signal) {
    Json::Value& c = Add("value_" + std::to_string(signal.reg), "sensor", signal.name);
    c["state_topic"] = unit_.base + "/state";
    c["value_template"] = WhenOk(StateMember("values", signal.name));
    const std::string_view name = signal.name;
    const bool energy_word = name == kEnergyHigh || name == kEnergyLow;
    if (IsSetting(signal.reg) || energy_word || name == kSoftwareVersion) {
      c["entity_category"] = "diagnostic";
    }
    if (name.find(kExtensionChannel) != std::string_view::npos || energy_word) {
      c["enabled_by_default"] = false;
    }
    if (name == kSoftwareVersion || energy_word) return;
    if (const SensorClass* sensor = ClassOf(signal.name)) {
      if (sensor->device_class != nullptr) c["device_class"] = sensor->device_class;
      c["unit_of_measurement"] = sensor->unit_of_measurement;
      c["state_class"] = sensor->state_class;
    } else if (const char* unit = PressureUnitOf(name)) {
      c["device_class"] = "pressure";
      c["unit_of_measurement"] = unit;
      c["state_class"] = "measurement";
    }
  }

  // The two energy words are one counter: the high word's 65536 steps and the low word, each
  // in the document already divided by 1000, so kWh in 0.001.
  void Energy() {
    Json::Value& c = Add("energy", "sensor", "机组总能耗");
    c["state_topic"] = unit_.base + "/state";
    c["value_template"] = WhenOk("(" + StateMember("values", kEnergyHigh) + " * 65536 + " +
                                 StateMember("values", kEnergyLow) + ") | round(3)");
    c["device_class"] = "energy";
    c["unit_of_measurement"] = "kWh";
    c["state_class"] = "total_increasing";
  }

  void State(const UnitSignal& signal) {
    Json::Value& c = Add("state_" + std::to_string(signal.reg), "sensor", signal.name);
    c["state_topic"] = unit_.base + "/state";
    c["value_template"] = WhenOk(StateMember("states", signal.name));
    c["device_class"] = "enum";
    Json::Value& options = c["options"] = Json::Value(Json::arrayValue);
    // Every text the state can show, the unlisted value's too.
    for (int i = 0; i < signal.texts->count; ++i) options.append(signal.texts->texts[i].text);
    options.append(morla::kInvalidValueText);
  }

  void Alarm(const UnitSignal& signal) {
    Json::Value& c = Add("alarm_" + std::to_string(signal.reg), "binary_sensor", signal.name);
    c["state_topic"] = unit_.base + "/state";
    // Active while the state's list of active alarms names it.
    c["value_template"] = WhenOk("('ON' if value_json.alarms | selectattr('name', 'eq', '" +
                                 std::string(signal.name) + "') | list else 'OFF')");
    c["device_class"] = "problem";
  }

  void Climate();
  void Buttons();

  std::string Finish() const;

 private:
  const DiscoveredUnit& unit_;
  std::string id_;
  Json::Value components_{Json::objectValue};
};

const NamedWrite* WriteNamed(const char* words) {
  for (const NamedWrite& write : NamedWrites()) {
    if (std::strcmp(write.words, words) == 0) return &write;
  }
  return nullptr;
}

// Stop and start are the modes off and cool; the unit's running states say what it does.
void Builder::Climate() {
  const NamedWrite* temperature = WriteNamed("set temperature");
  const NamedWrite* humidity = WriteNamed("set humidity");
  const SetPointRange* temperatures = RangeOf("set temperature");
  const SetPointRange* humidities = RangeOf("set humidity");
  if (temperature == nullptr || humidity == nullptr || temperatures == nullptr ||
      humidities == nullptr) {
    return;
  }
  const std::string state = unit_.base + "/state";
  const std::string set = unit_.base + "/set/";
  const std::string on = StateMember("states", kSystemOn) + " == '开启'";
  const auto running = [](const char* name) { return StateMember("states", name) + " == '开启'"; };
  Json::Value& c = Add("climate", "climate", Json::Value());
  c["modes"].append("off");
  c["modes"].append("cool");
  c["mode_command_topic"] = set + "power";
  c["mode_command_template"] = "{{ 'OFF' if value == 'off' else 'ON' }}";
  c["mode_state_topic"] = state;
  c["mode_state_template"] = WhenOk("('cool' if " + on + " else 'off')");
  c["power_command_topic"] = set + "power";
  c["payload_on"] = "ON";
  c["payload_off"] = "OFF";
  c["action_topic"] = state;
  c["action_template"] =
      WhenOk("('off' if not (" + on + ") else 'cooling' if " + running(kCooling) +
             " else 'heating' if " + running(kHeating) + " else 'drying' if " +
             running(kDehumidifying) + " else 'fan' if " + running(kIndoorFan) + " else 'idle')");
  c["temperature_command_topic"] = set + "temperature";
  c["temperature_state_topic"] = state;
  c["temperature_state_template"] = WhenOk(StateMember("values", temperature->signal));
  c["current_temperature_topic"] = state;
  c["current_temperature_template"] = WhenOk(StateMember("values", kReturnAir));
  c["target_humidity_command_topic"] = set + "humidity";
  c["target_humidity_state_topic"] = state;
  c["target_humidity_state_template"] = WhenOk(StateMember("values", humidity->signal));
  c["current_humidity_topic"] = state;
  c["current_humidity_template"] = WhenOk(StateMember("values", kReturnHumidity));
  c["temperature_unit"] = "C";
  c["min_temp"] = temperatures->low;
  c["max_temp"] = temperatures->high;
  c["temp_step"] = 0.1;
  c["precision"] = 0.1;
  c["min_humidity"] = humidities->low;
  c["max_humidity"] = humidities->high;
}

void Builder::Buttons() {
  for (const auto& [key, payload] : {std::pair{"start", "ON"}, std::pair{"stop", "OFF"}}) {
    Json::Value& c = Add(key, "button", std::string(key) == "start" ? "开机" : "关机");
    c["command_topic"] = unit_.base + "/set/power";
    c["payload_press"] = payload;
  }
}

std::string Builder::Finish() const {
  Json::Value message;
  Json::Value& device = message["device"];
  device["identifiers"].append(id_);
  device["name"] = "Air-conditioning unit " + std::to_string(unit_.data_id);
  if (!unit_.manufacturer.empty()) device["manufacturer"] = unit_.manufacturer;
  if (!unit_.model.empty()) device["model"] = unit_.model;
  if (!unit_.sw_version.empty()) device["sw_version"] = unit_.sw_version;
  Json::Value& origin = message["origin"];
  origin["name"] = "morla-host";
#ifdef MORLA_VERSION
  origin["sw_version"] = MORLA_VERSION;
#endif
  message["availability_topic"] = unit_.base + "/availability";
  message["components"] = components_;
  return morla::CompactJson(message);
}

}  // namespace

std::string DeviceId(const DiscoveredUnit& unit) {
  return unit.node + "_" + std::to_string(unit.data_id);
}

std::string DiscoveryTopic(const DiscoveredUnit& unit) {
  return unit.discovery + "/device/" + DeviceId(unit) + "/config";
}

std::string DiscoveryMessage(const DiscoveredUnit& unit) {
  Builder builder(unit);
  for (const UnitSignal& signal : UnitSignals()) {
    if (!unit.fitted.Has(signal.name)) continue;
    switch (signal.kind) {
      case SignalKind::kNumber:
        builder.Number(signal);
        break;
      case SignalKind::kState:
        builder.State(signal);
        break;
      case SignalKind::kAlarm:
        builder.Alarm(signal);
        break;
    }
  }
  if (unit.fitted.Has(kEnergyHigh) && unit.fitted.Has(kEnergyLow)) builder.Energy();
  if (unit.control) {
    builder.Climate();
    builder.Buttons();
  }
  return builder.Finish();
}

std::string DerivedNodeId(const std::string& machine_id, const std::string& prefix) {
  // A namespace of this program's own, so that the ids derived here are nobody else's.
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()("6d6f726c-612d-4d51-9454-2d6e6f646521");
  const boost::uuids::uuid id =
      boost::uuids::name_generator_sha1(kNamespace)(machine_id + "\n" + prefix);
  std::string hex;
  for (const char c : boost::uuids::to_string(id)) {
    if (c != '-') hex += c;
  }
  return "morla_" + hex.substr(0, 12);
}

std::string MachineId() {
  char text[128] = {};
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream file(path);
    if (!file.read(text, sizeof text - 1) && file.gcount() == 0) continue;
    std::string id(text, static_cast<std::size_t>(file.gcount()));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
  }
  if (gethostname(text, sizeof text - 1) == 0) return text;
  return std::string();
}

}  // namespace morla_tools
