// The options of morla-host's monitoring outputs: --metrics, the --http server and the --mqtt
// family.
#ifndef TOOLS_BENCH_HOST_CLI_MONITOR_OPTIONS_H_
#define TOOLS_BENCH_HOST_CLI_MONITOR_OPTIONS_H_

#include <string>

#include "tools/bench_host/cli/http_options.h"

namespace CLI {
class App;
}

namespace morla_tools {

struct MqttSettings {
  std::string host;
  int port = 1883;
  std::string prefix = "morla";
  std::string credentials;   // file: the user name on its first line, the password on its second
  std::string ca_file;       // set: TLS, the broker's certificate checked against this CA
  std::string discovery;     // discovery prefix ("homeassistant"), "" for none
  std::string node_id;       // the host's node id in discovery; "": derived from the machine
  std::string manufacturer;  // the device's texts in discovery, "" leaves the manufacturer out
  std::string model = "precision air-conditioning unit";
  bool control = false;     // commands taken on PREFIX/DATA_ID/set/...
  long queue_limit = 1000;  // messages waiting to be sent
};

struct MonitorOptions {
  std::string metrics;  // "HOST:PORT" or "PORT", "" for none
  std::string mqtt;     // "HOST:PORT" or "HOST", "" for none
  MqttSettings mqtt_settings;
  HttpOptions http;
  bool any() const { return !metrics.empty() || !mqtt.empty() || !http.http.empty(); }
};

// Adds --metrics, the HTTP options and the --mqtt options to `app`, in a group of their own.
void AddMonitorOptions(CLI::App* app, MonitorOptions* options);
// Checks the addresses the options hold and fills in the MQTT host and port. False with a reason.
bool CheckMonitorOptions(MonitorOptions* options, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_MONITOR_OPTIONS_H_
