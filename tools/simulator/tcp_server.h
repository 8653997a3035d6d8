// The simulated units behind a Modbus TCP port. Every client's bytes are buffered as they come,
// without waiting on any one client: a client whose frame is not whole within the frame
// deadline is disconnected, and beyond the client limit a new connection is refused, each with
// a notice, so that a slow or silent client delays no other.
#ifndef TOOLS_SIMULATOR_TCP_SERVER_H_
#define TOOLS_SIMULATOR_TCP_SERVER_H_

#include <chrono>
#include <functional>
#include <string>

#include "tools/simulator/unit_simulator.h"

namespace morla_tools {

// The clients a port serves at once.
constexpr int kDefaultMaxClients = 16;
// Longest a client may take from the first byte of a frame to its last; a host sends a request
// in one go, so this only ends clients that stopped halfway or dribble.
constexpr std::chrono::milliseconds kTcpFrameDeadline{2000};

struct TcpLimits {
  int max_clients = kDefaultMaxClients;
  std::chrono::milliseconds frame_deadline = kTcpFrameDeadline;
};

// Accepts clients on `listen_fd` and serves them until the simulator is stopped. `notice` gets
// a line per refused or disconnected client. Returns false with a reason when the listening
// socket fails.
bool ServeTcp(UnitSimulator& simulator, int listen_fd, const TcpLimits& limits,
              const std::function<void(const std::string&)>& notice, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_TCP_SERVER_H_
