// Writes the help2man sections of morla-host's page that --help has no room for and that come
// from the host's own tables: FILES, CONFIGURATION (the settings file), METRICS (one entry per
// family of the exposition, from kMetricFamilies) and MQTT (the topics). The page's other
// sections are in morla-host.h2m; the build joins the two.
#include <cstdio>
#include <string>

#include "tools/bench_host/outputs/metrics_families.h"

namespace {

// `text` as roff running text: a hyphen is \-, a backslash \e, and a line never starts with a
// control character.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A tagged paragraph: `tag` in bold, `text` below it.
void Entry(const std::string& tag, const std::string& text) {
  std::printf(".TP\n.B %s\n%s\n", Roff(tag).c_str(), Roff(text).c_str());
}

void Files() {
  std::printf("[FILES]\n");
  Entry("/etc/morla/NAME.conf",
        "the settings of the service morla-host@NAME (see CONFIGURATION); /etc/morla/bench.conf "
        "is the example, a conffile");
  Entry("/usr/share/morla/examples/",
        "example settings values, report settings and the INI settings file with the unit's "
        "alarms (workdir = /usr/share/morla/examples)");
  Entry("/var/lib/morla/NAME/",
        "the state folder of the service morla-host@NAME, the one folder it may write: the place "
        "for its history");
  Entry("/usr/share/morla/web/", "the page served by --http (--http-root for another)");
  Entry("/usr/share/doc/morla-bench/",
        "the documentation by reader (service engineers, site operators, integrators, "
        "developers), NEWS and the JSON schema of the objects the tools print");
}

void Configuration() {
  std::printf("[CONFIGURATION]\n");
  std::printf("%s\n", Roff("--config FILE reads options from FILE before the command line's: one "
                           "KEY = VALUE a line, KEY a long option without its dashes, # starts a "
                           "comment, a flag takes true or false, a value may be quoted. Every long "
                           "option has its key; a key no option has ends the run with the file "
                           "and the key. Options on the command line win over the file.")
                          .c_str());
  std::printf(".PP\n%s\n",
              Roff("--check-config reads and checks the options and every file they name (the "
                   "settings, units, register and cache files, the module, the history, the "
                   "credentials, tokens and TLS files, the working directory), opens no line, "
                   "port or broker, prints FILE: usable: LINK and exits 0, or the reason in one "
                   "line and 1.")
                  .c_str());
  std::printf(".PP\n.nf\n.RS\n");
  for (const char* line :
       {"# /etc/morla/room.conf", "serial = /dev/ttyUSB0", "baud = 9600", "parity = E",
        "units = /etc/morla/room.units", "workdir = /usr/share/morla/examples", "interval = 5",
        "metrics = 127.0.0.1:9532", "history = /var/lib/morla/room/history.db",
        "history-keep = 90"}) {
    std::printf("%s\n", Roff(line).c_str());
  }
  std::printf(".RE\n.fi\n");
}

void Metrics() {
  std::printf("[METRICS]\n");
  std::printf("%s\n", Roff("--metrics and --http serve these families on /metrics in the "
                           "Prometheus text format; every series carries unit (the slave "
                           "address) and data_id but morla_build_info, a signal's series also "
                           "register and name. Values are in base units.")
                          .c_str());
  for (const morla_tools::MetricFamily& family : morla_tools::kMetricFamilies) {
    Entry(std::string(family.name) + " (" + family.type + ")", family.help);
  }
}

void Mqtt() {
  std::printf("[MQTT]\n");
  std::printf("%s\n", Roff("--mqtt HOST[:PORT] publishes over MQTT 5, one connection per unit; "
                           "PREFIX is --mqtt-prefix (morla), DATA_ID the unit's data id.")
                          .c_str());
  Entry("PREFIX/DATA_ID/state",
        "retained: after each round its object in the one result schema (values, units, states, "
        "active alarms; ok false and the reason for a failed round)");
  Entry("PREFIX/DATA_ID/availability",
        "retained: online or offline when it changes, when the host stops, and as the "
        "connection's last will");
  Entry("DISCOVERY/device/NODE_DATA_ID/config",
        "retained, with --mqtt-discovery DISCOVERY: the unit as one device with all its "
        "entities");
  Entry("PREFIX/DATA_ID/set/power, .../set/temperature, .../set/humidity",
        "with --mqtt-control: commands to the unit (ON or OFF, a set point)");
  Entry("PREFIX/DATA_ID/result",
        "with --mqtt-control: each command's outcome after the unit's echo, also on an MQTT 5 "
        "response topic");
}

}  // namespace

int main() {
  Files();
  Configuration();
  Metrics();
  Mqtt();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
