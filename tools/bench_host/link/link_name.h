// What the host talks to, as its lines, its JSON and its monitoring outputs name it: the kind of
// link and a line of text. Each kind of link names itself here, so that a new kind touches the
// link's files only.
#ifndef TOOLS_BENCH_HOST_LINK_LINK_NAME_H_
#define TOOLS_BENCH_HOST_LINK_LINK_NAME_H_

#include <string>
#include <vector>

#include "tools/bench_host/link/modbus_link.h"

namespace morla_tools {

// The kinds of link a host's lines name.
inline constexpr char kSimulatedLink[] = "simulated";
inline constexpr char kSerialLink[] = "serial";
inline constexpr char kTcpLink[] = "tcp";

struct LinkName {
  std::string kind;  // "simulated", "serial" or "tcp"
  std::string text;  // "simulated unit (no --serial or --tcp given)", "tcp HOST:502 unit 1"
};

// A real link: "serial /dev/ttyUSB0 9600 8N1 slave 1", "tcp HOST:502 units 1,2"; `slaves` are the
// units of a line of several in their turn order, empty for the one unit of `link`.
LinkName NameOf(const LinkSettings& link, const std::vector<int>& slaves);

// The simulated unit in the host's own process, chosen for want of a link (`by_default`) or asked
// for.
LinkName SimulatedLinkName(bool by_default);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_LINK_LINK_NAME_H_
