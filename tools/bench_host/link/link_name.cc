#include "tools/bench_host/link/link_name.h"

namespace morla_tools {

LinkName NameOf(const LinkSettings& link, const std::vector<int>& slaves) {
  const bool several = !slaves.empty();
  std::string slave = std::to_string(link.slave);
  if (several) {
    slave.clear();
    for (int s : slaves) slave += (slave.empty() ? "" : ",") + std::to_string(s);
  }
  if (link.kind == LinkSettings::kTcp) {
    return {kTcpLink,
            "tcp " + link.host + ":" + link.port + (several ? " units " : " unit ") + slave};
  }
  return {kSerialLink, "serial " + link.device + " " + std::to_string(link.baud) + " " +
                           std::to_string(link.data_bits) + link.parity +
                           std::to_string(link.stop_bits) + (several ? " slaves " : " slave ") +
                           slave};
}

LinkName SimulatedLinkName(bool by_default) {
  return {kSimulatedLink, by_default ? "simulated unit (no --serial or --tcp given)"
                                     : "simulated unit (--simulate)"};
}

}  // namespace morla_tools
