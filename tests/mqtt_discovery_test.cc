// The discovery message of a unit checked against the hub's documented options: for the
// device-based message and each platform it uses, the keys it requires, the keys it knows and
// the values it allows, written from the hub's MQTT documentation (device discovery, sensor,
// binary sensor, button, climate; sensor device classes and their units).
#include "tools/bench_host/outputs/mqtt_discovery.h"

#include <gmock/gmock.h>
#include <json/writer.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/morla_data.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/common/record_values.h"

namespace morla_test {
namespace {

using Keys = std::set<std::string>;

// Options every entity platform here takes.
const Keys kEntityKeys = {"platform",
                          "name",
                          "unique_id",
                          "default_entity_id",
                          "enabled_by_default",
                          "entity_category",
                          "icon",
                          "entity_picture",
                          "encoding",
                          "qos",
                          "availability",
                          "availability_topic",
                          "availability_mode",
                          "availability_template",
                          "payload_available",
                          "payload_not_available",
                          "json_attributes_topic",
                          "json_attributes_template"};

struct Platform {
  const char* name;
  Keys required;  // beside platform and unique_id, which device-based discovery requires
  Keys keys;      // beside kEntityKeys
  Keys device_classes;
  Keys entity_categories;
};

const Platform kPlatforms[] = {
    {"sensor",
     {"state_topic"},
     {"state_topic", "value_template", "device_class", "unit_of_measurement", "state_class",
      "options", "expire_after", "force_update", "last_reset_value_template",
      "suggested_display_precision"},
     {"temperature", "humidity", "current", "voltage", "power", "frequency", "energy", "duration",
      "pressure", "enum"},
     {"diagnostic"}},  // a sensor cannot be a configuration entity
    {"binary_sensor",
     {"state_topic"},
     {"state_topic", "value_template", "device_class", "payload_on", "payload_off", "off_delay",
      "expire_after", "force_update"},
     {"battery", "cold", "connectivity", "heat", "moisture", "power", "problem", "running",
      "safety", "smoke"},
     {"diagnostic"}},
    {"button",
     {"command_topic"},
     {"command_topic", "command_template", "payload_press", "retain", "device_class"},
     {"identify", "restart", "update"},
     {"config", "diagnostic"}},
    {"climate",
     {},
     {"action_template",
      "action_topic",
      "current_humidity_template",
      "current_humidity_topic",
      "current_temperature_template",
      "current_temperature_topic",
      "fan_mode_command_template",
      "fan_mode_command_topic",
      "fan_mode_state_template",
      "fan_mode_state_topic",
      "fan_modes",
      "initial",
      "max_humidity",
      "max_temp",
      "min_humidity",
      "min_temp",
      "mode_command_template",
      "mode_command_topic",
      "mode_state_template",
      "mode_state_topic",
      "modes",
      "optimistic",
      "payload_off",
      "payload_on",
      "power_command_template",
      "power_command_topic",
      "precision",
      "preset_mode_command_template",
      "preset_mode_command_topic",
      "preset_mode_state_topic",
      "preset_mode_value_template",
      "preset_modes",
      "retain",
      "swing_mode_command_template",
      "swing_mode_command_topic",
      "swing_mode_state_template",
      "swing_mode_state_topic",
      "swing_modes",
      "target_humidity_command_template",
      "target_humidity_command_topic",
      "target_humidity_state_template",
      "target_humidity_state_topic",
      "temperature_command_template",
      "temperature_command_topic",
      "temperature_state_template",
      "temperature_state_topic",
      "temperature_unit",
      "temp_step",
      "value_template"},
     {},
     {"config", "diagnostic"}},
};

// A sensor's device class and the units the hub takes for it.
const std::map<std::string, Keys> kSensorUnits = {
    {"temperature", {"°C", "°F", "K"}},
    {"humidity", {"%"}},
    {"current", {"A", "mA"}},
    {"voltage", {"V", "mV", "µV", "kV", "MV"}},
    {"power", {"mW", "W", "kW", "MW", "GW", "TW"}},
    {"frequency", {"Hz", "kHz", "MHz", "GHz"}},
    {"energy", {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh"}},
    {"duration", {"d", "h", "min", "s", "ms", "µs"}},
    {"pressure", {"Pa", "kPa", "hPa", "bar", "cbar", "mbar", "mmHg", "inHg", "psi"}},
};
const Keys kStateClasses = {"measurement", "measurement_angle", "total", "total_increasing"};

// Root of a device-based message: the shared options the hub takes there.
const Keys kRootKeys = {"device",
                        "origin",
                        "components",
                        "availability",
                        "availability_topic",
                        "availability_mode",
                        "availability_template",
                        "payload_available",
                        "payload_not_available",
                        "state_topic",
                        "command_topic",
                        "qos",
                        "encoding"};
const Keys kDeviceKeys = {"configuration_url", "connections",    "hw_version", "identifiers",
                          "manufacturer",      "model",          "model_id",   "name",
                          "serial_number",     "suggested_area", "sw_version", "via_device"};
const Keys kOriginKeys = {"name", "sw_version", "support_url"};

// Every key of `object` the table knows; a failure names the first one it does not.
void ExpectKnownKeys(const Json::Value& object, const Keys& keys, const Keys& more,
                     const std::string& where) {
  for (const std::string& key : object.getMemberNames()) {
    EXPECT_TRUE(keys.count(key) > 0 || more.count(key) > 0) << where << ": unknown key " << key;
  }
}

void ExpectSensorValues(const Json::Value& c, const std::string& where) {
  const std::string device_class = c.get("device_class", "").asString();
  if (device_class == "enum") {
    EXPECT_TRUE(c["options"].isArray() && c["options"].size() > 0) << where;
    EXPECT_FALSE(c.isMember("unit_of_measurement")) << where;
    EXPECT_FALSE(c.isMember("state_class")) << where;
    return;
  }
  EXPECT_FALSE(c.isMember("options")) << where << ": options belong to enum sensors";
  if (c.isMember("state_class")) {
    EXPECT_EQ(kStateClasses.count(c["state_class"].asString()), 1u) << where;
  }
  if (device_class.empty()) return;
  const auto units = kSensorUnits.find(device_class);
  ASSERT_NE(units, kSensorUnits.end()) << where;
  EXPECT_EQ(units->second.count(c["unit_of_measurement"].asString()), 1u)
      << where << ": " << c["unit_of_measurement"];
  if (device_class == "energy") {
    EXPECT_NE(c["state_class"], "measurement") << where << ": energy is a total";
  }
}

void ExpectClimateValues(const Json::Value& c, const std::string& where) {
  const Keys modes = {"auto", "off", "cool", "heat", "dry", "fan_only", "heat_cool"};
  for (const Json::Value& mode : c["modes"]) {
    EXPECT_EQ(modes.count(mode.asString()), 1u) << where << ": mode " << mode;
  }
  const std::set<double> precisions = {0.1, 0.5, 1.0};
  if (c.isMember("precision")) {
    EXPECT_EQ(precisions.count(c["precision"].asDouble()), 1u) << where;
  }
  if (c.isMember("temperature_unit")) {
    EXPECT_THAT(c["temperature_unit"].asString(), ::testing::AnyOf("C", "F")) << where;
  }
  EXPECT_LT(c["min_temp"].asDouble(), c["max_temp"].asDouble()) << where;
  EXPECT_LT(c["min_humidity"].asDouble(), c["max_humidity"].asDouble()) << where;
}

// The whole message against the table: a failure names the component and the key.
void ExpectDocumentedOptions(const Json::Value& message) {
  ExpectKnownKeys(message, kRootKeys, {}, "root");
  for (const char* key : {"device", "origin", "components"}) {
    EXPECT_TRUE(message[key].isObject()) << "the root needs " << key;
  }
  ExpectKnownKeys(message["device"], kDeviceKeys, {}, "device");
  EXPECT_TRUE(message["device"]["identifiers"].isArray());
  EXPECT_TRUE(message["device"]["name"].isString());
  ExpectKnownKeys(message["origin"], kOriginKeys, {}, "origin");
  EXPECT_TRUE(message["origin"]["name"].isString());
  const Json::Value& components = message["components"];
  for (const std::string& key : components.getMemberNames()) {
    const Json::Value& c = components[key];
    const std::string where = key + " (" + c["platform"].asString() + ")";
    const Platform* platform = nullptr;
    for (const Platform& p : kPlatforms) {
      if (c["platform"] == p.name) platform = &p;
    }
    ASSERT_NE(platform, nullptr) << where << ": no such platform in the table";
    ExpectKnownKeys(c, kEntityKeys, platform->keys, where);
    EXPECT_TRUE(c["unique_id"].isString()) << where;
    for (const std::string& required : platform->required) {
      EXPECT_TRUE(c.isMember(required)) << where << " needs " << required;
    }
    if (c.isMember("device_class")) {
      EXPECT_EQ(platform->device_classes.count(c["device_class"].asString()), 1u)
          << where << ": device class " << c["device_class"];
    }
    if (c.isMember("entity_category")) {
      EXPECT_EQ(platform->entity_categories.count(c["entity_category"].asString()), 1u)
          << where << ": category " << c["entity_category"];
    }
    if (c.isMember("enabled_by_default")) {
      EXPECT_TRUE(c["enabled_by_default"].isBool()) << where;
    }
    const std::string entity = c["default_entity_id"].asString();
    EXPECT_EQ(entity.rfind(std::string(platform->name) + ".", 0), 0u) << where << ": " << entity;
    if (c["platform"] == "sensor") ExpectSensorValues(c, where);
    if (c["platform"] == "climate") ExpectClimateValues(c, where);
  }
}

morla_tools::DiscoveredUnit Unit(const std::string& node, bool control) {
  morla_tools::DiscoveredUnit unit;
  unit.discovery = "homeassistant";
  unit.base = "site/9";
  unit.node = node;
  unit.data_id = 9;
  unit.manufacturer = "Maker";
  unit.model = "Model 7";
  unit.sw_version = "105";
  unit.control = control;
  return unit;
}

TEST(MqttDiscoveryTest, EveryPayloadHasOnlyTheHubsDocumentedOptions) {
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "with control" : "publishing only");
    ExpectDocumentedOptions(ParseJson(morla_tools::DiscoveryMessage(Unit("host_a", control))));
  }
}

TEST(MqttDiscoveryTest, OneMessageDescribesTheUnitAsOneDevice) {
  const morla_tools::DiscoveredUnit unit = Unit("host_a", true);
  EXPECT_EQ(morla_tools::DiscoveryTopic(unit), "homeassistant/device/host_a_9/config");
  const Json::Value message = ParseJson(morla_tools::DiscoveryMessage(unit));
  EXPECT_EQ(message["device"]["identifiers"][0], "host_a_9");
  EXPECT_EQ(message["device"]["sw_version"], "105");
  EXPECT_EQ(message["device"]["manufacturer"], "Maker");
  EXPECT_EQ(message["device"]["model"], "Model 7");
  EXPECT_EQ(message["origin"]["name"], "morla-host");
  EXPECT_EQ(message["availability_topic"], "site/9/availability");
  const Json::Value& components = message["components"];
  std::map<std::string, int> platforms;
  std::set<std::string> ids;
  for (const std::string& key : components.getMemberNames()) {
    ++platforms[components[key]["platform"].asString()];
    ids.insert(components[key]["unique_id"].asString());
    EXPECT_EQ(components[key]["unique_id"], "host_a_9_" + key);
  }
  // 130 numbers and the energy counter of its two words, 24 states, 196 alarms; the climate
  // entity and the start and stop buttons.
  EXPECT_EQ(platforms["sensor"], 130 + 1 + 24);
  EXPECT_EQ(platforms["binary_sensor"], 196);
  EXPECT_EQ(platforms["climate"], 1);
  EXPECT_EQ(platforms["button"], 2);
  EXPECT_EQ(ids.size(), components.size());

  const Json::Value other =
      ParseJson(morla_tools::DiscoveryMessage(Unit("host_b", true)))["components"];
  for (const std::string& key : other.getMemberNames()) {
    EXPECT_EQ(ids.count(other[key]["unique_id"].asString()), 0u) << key;
  }
}

TEST(MqttDiscoveryTest, SignalsGetTheirUnitClassAndCategory) {
  struct Case {
    const char* key;
    const char* device_class;  // "" for none
    const char* unit;
    const char* state_class;
    bool diagnostic;
    bool enabled;
  };
  const Case cases[] = {
      {"value_256", "temperature", "°C", "measurement", false, true},   // return air 1
      {"value_269", "humidity", "%", "measurement", false, true},       // return-air humidity 1
      {"value_300", "temperature", "°C", "measurement", false, false},  // extension channel 3
      {"value_316", "humidity", "%", "measurement", false, false},      // extension humidity 1
      {"value_279", "current", "A", "measurement", false, true},        // humidifier current
      {"value_280", "voltage", "V", "measurement", false, true},
      {"value_358", "power", "kW", "measurement", false, true},         // unit power
      {"value_544", "frequency", "Hz", "measurement", false, true},     // inverter 1
      {"value_283", "pressure", "kPa", "measurement", false, true},     // condensing 1
      {"value_362", "pressure", "bar", "measurement", false, true},     // pump inlet 1
      {"value_276", "pressure", "Pa", "measurement", false, true},      // filter
      {"value_768", "temperature", "°C", "measurement", true, true},    // set point
      {"value_772", "temperature", "°C", "measurement", true, true},    // alarm point
      {"value_1800", "duration", "h", "total_increasing", true, true},  // unit run time
      {"value_1", "", "", "", true, true},                              // software version
      {"value_359", "", "", "", true, false},                           // energy, high word
      {"energy", "energy", "kWh", "total_increasing", false, true},
  };
  const Json::Value components =
      ParseJson(morla_tools::DiscoveryMessage(Unit("host_a", false)))["components"];
  for (const Case& c : cases) {
    const Json::Value& component = components[c.key];
    ASSERT_TRUE(component.isObject()) << c.key;
    EXPECT_EQ(component.get("device_class", "").asString(), c.device_class) << c.key;
    EXPECT_EQ(component.get("unit_of_measurement", "").asString(), c.unit) << c.key;
    EXPECT_EQ(component.get("state_class", "").asString(), c.state_class) << c.key;
    EXPECT_EQ(component.get("entity_category", "") == "diagnostic", c.diagnostic) << c.key;
    EXPECT_EQ(component.get("enabled_by_default", true).asBool(), c.enabled) << c.key;
  }
  EXPECT_FALSE(components.isMember("climate")) << "no control, no climate entity";
}

TEST(MqttDiscoveryTest, ClimateTakesTheSetPointsWithinTheirRanges) {
  const Json::Value climate =
      ParseJson(morla_tools::DiscoveryMessage(Unit("host_a", true)))["components"]["climate"];
  EXPECT_EQ(climate["modes"], ParseJson(R"(["off","cool"])"));
  EXPECT_EQ(climate["mode_command_topic"], "site/9/set/power");
  EXPECT_EQ(climate["power_command_topic"], "site/9/set/power");
  EXPECT_EQ(climate["temperature_command_topic"], "site/9/set/temperature");
  EXPECT_EQ(climate["target_humidity_command_topic"], "site/9/set/humidity");
  EXPECT_EQ(climate["min_temp"].asDouble(), 10);
  EXPECT_EQ(climate["max_temp"].asDouble(), 40);
  EXPECT_EQ(climate["temp_step"].asDouble(), 0.1);
  EXPECT_EQ(climate["min_humidity"].asDouble(), 10);
  EXPECT_EQ(climate["max_humidity"].asDouble(), 90);
  EXPECT_THAT(climate["current_temperature_template"].asString(),
              ::testing::HasSubstr("['values']['1#回风温度']"));
  EXPECT_THAT(climate["temperature_state_template"].asString(),
              ::testing::HasSubstr("['values']['温度设定点']"));
  const Json::Value start =
      ParseJson(morla_tools::DiscoveryMessage(Unit("host_a", true)))["components"]["start"];
  EXPECT_EQ(start["command_topic"], "site/9/set/power");
  EXPECT_EQ(start["payload_press"], "ON");
}

TEST(MqttDiscoveryTest, SignalsNotFittedAreLeftOut) {
  morla_tools::DiscoveredUnit unit = Unit("host_a", false);
  std::string error;
  ASSERT_TRUE(
      morla_tools::ReadFittedSignals(Env("MORLA_EXAMPLES") + "/fitted.txt", &unit.fitted, &error))
      << error;
  const Json::Value components = ParseJson(morla_tools::DiscoveryMessage(unit))["components"];
  for (const char* left_out : {"value_298", "value_315", "value_316", "value_333"}) {
    EXPECT_FALSE(components.isMember(left_out)) << left_out << ": an extension channel";
  }
  EXPECT_TRUE(components.isMember("value_256"));
  ExpectDocumentedOptions(ParseJson(morla_tools::DiscoveryMessage(unit)));

  // The state leaves them out too.
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record.assign(morla::kRecordSize, '\0');
  round.values = morla_tools::DecodeRecord(round.record);
  const Json::Value state = ParseJson(morla_tools::StateMessage(round, unit.fitted));
  EXPECT_TRUE(state["values"].isMember("1#回风温度"));
  EXPECT_FALSE(state["values"].isMember("1#外扩温度"));
  EXPECT_EQ(state["values"].size(), 130u - 36u);
}

// Every member a template reads is one the state message holds: the two are written apart, so
// a member renamed on one side would leave a sensor without a value.
TEST(MqttDiscoveryTest, TemplatesReadMembersTheStateHolds) {
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record.assign(morla::kRecordSize, '\0');
  round.values = morla_tools::DecodeRecord(round.record);
  const Json::Value state = ParseJson(morla_tools::StateMessage(round));
  ASSERT_TRUE(state["ok"].asBool());
  ASSERT_TRUE(state["alarms"].isArray());
  const Json::Value components =
      ParseJson(morla_tools::DiscoveryMessage(Unit("host_a", true)))["components"];
  const std::regex member(R"(value_json\['(values|states)'\]\['([^']+)'\])");
  int read = 0;
  for (const std::string& key : components.getMemberNames()) {
    for (const std::string& option : components[key].getMemberNames()) {
      const std::string text =
          components[key][option].isString() ? components[key][option].asString() : std::string();
      for (std::sregex_iterator m(text.begin(), text.end(), member), end; m != end; ++m) {
        EXPECT_TRUE(state[(*m)[1].str()].isMember((*m)[2].str()))
            << key << "." << option << " reads " << (*m)[0];
        ++read;
      }
    }
  }
  EXPECT_GT(read, 155) << "every number and state sensor, the energy and the climate";
}

TEST(MqttDiscoveryTest, NodeIdsDifferByMachineAndPrefix) {
  const std::string a = morla_tools::DerivedNodeId("0123456789abcdef", "morla");
  EXPECT_EQ(a, morla_tools::DerivedNodeId("0123456789abcdef", "morla")) << "stable";
  EXPECT_THAT(a, ::testing::MatchesRegex("morla_[0-9a-f]{12}"));
  EXPECT_NE(a, morla_tools::DerivedNodeId("0123456789abcdef", "site"));
  EXPECT_NE(a, morla_tools::DerivedNodeId("fedcba9876543210", "morla"));
  EXPECT_EQ(a.find("0123456789"), std::string::npos) << "the machine id stays on the machine";
}

}  // namespace
}  // namespace morla_test
