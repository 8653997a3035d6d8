// The discovery message that makes one unit appear in a home-automation hub as one device: its
// sensors, states and alarms and, with control, a climate entity and start and stop buttons, all
// in one retained device-based message on DISCOVERY/device/NODE_DATA_ID/config. Pure functions of
// their inputs; any thread may call them.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MQTT_DISCOVERY_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MQTT_DISCOVERY_H_

#include <string>

#include "tools/common/fitted_signals.h"

namespace morla_tools {

struct DiscoveredUnit {
  std::string discovery;  // the hub's discovery prefix, e.g. "homeassistant"
  std::string base;       // PREFIX/DATA_ID: the unit's own topics lie under it
  std::string node;       // the host's node id: unique ids and the device's identifier hold it
  unsigned data_id = 1;
  std::string manufacturer;  // "" leaves it out
  std::string model;
  std::string sw_version;  // the software-version register as text, "" before the first round
  bool control = false;    // the unit takes commands on BASE/set/...: a climate and two buttons
  FittedSignals fitted;    // the signals described; the others are left out
};

// The device's identifier and the prefix of its entities' unique ids: NODE_DATA_ID.
std::string DeviceId(const DiscoveredUnit& unit);

// DISCOVERY/device/NODE_DATA_ID/config.
std::string DiscoveryTopic(const DiscoveredUnit& unit);

// The device-based discovery payload (JSON) of the unit.
std::string DiscoveryMessage(const DiscoveredUnit& unit);

// The node id a host takes unless told one: "morla_" and 12 hex digits of a name-based UUID of
// the machine's id and the topic prefix, so two hosts, or two prefixes on one host, never share
// it while the machine id itself stays on the machine.
std::string DerivedNodeId(const std::string& machine_id, const std::string& prefix);

// The machine's id (/etc/machine-id, else the host name), trimmed; "" when neither is known.
std::string MachineId();

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MQTT_DISCOVERY_H_
