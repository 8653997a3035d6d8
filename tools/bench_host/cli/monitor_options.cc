#include "tools/bench_host/cli/monitor_options.h"

#include <CLI/CLI.hpp>
#include <cstdint>

#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

// What a discovery topic's node level may hold.
bool IsNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

void AddMonitorOptions(CLI::App* app, MonitorOptions* options) {
  MqttSettings& mqtt = options->mqtt_settings;
  app->option_defaults()->group("Monitoring");
  app->add_option("--metrics", options->metrics,
                  "Prometheus metrics at http://HOST:PORT/metrics (HOST 127.0.0.1)")
      ->type_name("[HOST:]PORT");
  AddHttpOptions(app, &options->http);
  app->add_option("--mqtt", options->mqtt,
                  "each round's state to an MQTT broker (PORT 1883, 8883 with TLS)")
      ->type_name("HOST[:PORT]");
  app->add_option("--mqtt-prefix", mqtt.prefix,
                  "topic prefix: PREFIX/DATA_ID/state (default morla)")
      ->type_name("PREFIX");
  app->add_option("--mqtt-credentials", mqtt.credentials,
                  "the broker's user name (first line) and password (second line)")
      ->type_name("FILE");
  app->add_option("--mqtt-ca-file", mqtt.ca_file, "TLS, the broker checked against this CA")
      ->type_name("FILE");
  app->add_option("--mqtt-discovery", mqtt.discovery,
                  "send discovery messages under PREFIX (e.g. homeassistant)")
      ->type_name("PREFIX");
  app->add_option("--mqtt-node-id", mqtt.node_id,
                  "this host in discovery's ids (default: from the machine id and the prefix)")
      ->type_name("ID");
  app->add_flag("--mqtt-control", mqtt.control,
                "take commands on PREFIX/DATA_ID/set/power, .../temperature, .../humidity");
  app->add_option("--mqtt-manufacturer", mqtt.manufacturer, "the unit's maker, for discovery")
      ->type_name("TEXT");
  app->add_option("--mqtt-model", mqtt.model,
                  "the unit's model, for discovery (default: precision air-conditioning unit)")
      ->type_name("TEXT");
}

bool CheckMonitorOptions(MonitorOptions* options, std::string* error) {
  if (!options->metrics.empty()) {
    std::string host;
    int port = 0;
    if (!ParseListenAddress("--metrics", options->metrics, &host, &port, error)) return false;
  }
  if (!CheckHttpOptions(options->http, options->metrics, error)) return false;
  MqttSettings& mqtt = options->mqtt_settings;
  const MqttSettings defaults;
  const bool mqtt_detail = !mqtt.credentials.empty() || !mqtt.ca_file.empty() ||
                           !mqtt.discovery.empty() || mqtt.prefix != defaults.prefix ||
                           !mqtt.node_id.empty() || !mqtt.manufacturer.empty() ||
                           mqtt.model != defaults.model || mqtt.control;
  if (options->mqtt.empty()) {
    if (mqtt_detail) {
      *error = "the --mqtt-... options belong to --mqtt";
      return false;
    }
    return true;
  }
  std::string text = options->mqtt;
  mqtt.host = text;
  mqtt.port = mqtt.ca_file.empty() ? 1883 : 8883;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon) {
    int64_t port = 0;
    if (colon == 0 || !ParseInt(text.substr(colon + 1), 1, 65535, &port)) {
      *error = "--mqtt expects HOST[:PORT], got " + Quoted(text);
      return false;
    }
    mqtt.host = text.substr(0, colon);
    mqtt.port = static_cast<int>(port);
  }
  if (mqtt.prefix.empty() || mqtt.prefix.find_first_of("+#") != std::string::npos) {
    *error = "--mqtt-prefix must be a topic without + and #, got " + Quoted(mqtt.prefix);
    return false;
  }
  if (mqtt.discovery.find_first_of("+#") != std::string::npos) {
    *error = "--mqtt-discovery must be a topic without + and #, got " + Quoted(mqtt.discovery);
    return false;
  }
  if (!mqtt.node_id.empty() && !IsNodeId(mqtt.node_id)) {
    *error = "--mqtt-node-id takes 1 to 64 of A-Z, a-z, 0-9, _ and -, got " + Quoted(mqtt.node_id);
    return false;
  }
  return true;
}

}  // namespace morla_tools
