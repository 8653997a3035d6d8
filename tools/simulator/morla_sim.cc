// morla-sim: a simulated air-conditioning unit on a serial line, a pseudo-terminal or TCP.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "tools/common/cli_support.h"
#include "tools/simulator/embedded_unit.h"
#include "tools/simulator/line_timing.h"
#include "tools/simulator/rtu_line.h"
#include "tools/simulator/sim_options.h"
#include "tools/simulator/tcp_server.h"
#include "tools/simulator/unit_simulator.h"

namespace {

using morla_tools::kExitFailure;
using morla_tools::kExitUsage;
using morla_tools::SimOptions;

// The units being served, stopped by SIGINT and SIGTERM: a simulator on the line, or one on a
// pseudo-terminal of its own.
morla_tools::UnitSimulator* g_simulator = nullptr;
morla_tools::EmbeddedUnit* g_unit = nullptr;

void StopOnSignal(int) {
  if (g_simulator != nullptr) g_simulator->Stop();
  if (g_unit != nullptr) g_unit->Stop();
}

// Installed once the unit to stop is known; a signal before that ends the process at once.
void StopOnSignals() {
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);
}

int Fail(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << std::endl;
  return kExitFailure;
}

// "" when the "listening on" line reached standard output, else why it did not: whoever waits
// for that line would wait for ever, so the simulator does not serve without it.
std::string ListeningLineFailure() {
  const std::string failure = morla_tools::StandardOutputFailure();
  return failure.empty() ? failure : "cannot print the listening line: " + failure;
}

void Notice(const std::string& line) { std::cerr << "morla-sim: " << line << std::endl; }

// Splits "[HOST:]PORT"; the host defaults to the loopback address.
bool SplitTcp(const std::string& text, std::string* host, std::string* port) {
  const std::size_t colon = text.rfind(':');
  *host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  int64_t number = 0;
  if (host->empty() || !morla_tools::ParseInt(port_text, 0, 65535, &number)) return false;
  *port = std::to_string(number);
  return true;
}

// Listens on --tcp's address, says where, and serves the units there until stopped.
int ListenOnTcp(morla_tools::UnitSimulator& simulator, const SimOptions& options) {
  std::string host, port;
  if (!SplitTcp(options.tcp, &host, &port)) {
    std::cerr << "morla-sim: --tcp expects [HOST:]PORT, got '" << options.tcp
              << "' (see morla-sim --help)" << std::endl;
    return kExitUsage;
  }
  modbus_t* ctx = modbus_new_tcp_pi(host.c_str(), port.c_str());
  if (ctx == nullptr)
    return Fail("cannot use " + host + ":" + port + ": " + modbus_strerror(errno));
  const int listen_fd = modbus_tcp_pi_listen(ctx, options.limits.max_clients);
  if (listen_fd < 0) {
    const std::string reason = modbus_strerror(errno);
    modbus_free(ctx);
    return Fail("cannot listen on " + host + ":" + port + ": " + reason);
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  int bound_port = 0;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    bound_port = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  std::cout << "listening on tcp " << host << ":" << bound_port << std::endl;
  std::string error = ListeningLineFailure();
  if (!error.empty()) {
    close(listen_fd);
    modbus_free(ctx);
    return Fail(error);
  }
  const bool ok = morla_tools::ServeTcp(simulator, listen_fd, options.limits, Notice, &error);
  close(listen_fd);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

int ServePty(const SimOptions& options) {
  morla_tools::EmbeddedUnit unit(options.units, options.timing, options.verbose ? stdout : nullptr);
  std::string error;
  if (!unit.Open(&error)) return Fail(error);
  struct stat existing;
  if (lstat(options.pty.c_str(), &existing) == 0) {
    // A link left behind by a simulator that was killed is replaced; anything else is kept.
    if (!S_ISLNK(existing.st_mode)) {
      return Fail(options.pty + " exists and is not a symbolic link; not replacing it");
    }
    unlink(options.pty.c_str());
  }
  if (symlink(unit.device().c_str(), options.pty.c_str()) != 0) {
    return Fail("cannot make the link " + options.pty + ": " + std::strerror(errno));
  }
  g_unit = &unit;
  StopOnSignals();
  std::cout << "listening on pty " << options.pty << " -> " << unit.device() << std::endl;
  error = ListeningLineFailure();
  const bool ok = error.empty() && unit.Serve(&error);
  g_unit = nullptr;
  unlink(options.pty.c_str());
  return ok ? 0 : Fail(error);
}

int ServeSerial(morla_tools::UnitSimulator& simulator, const SimOptions& options) {
  modbus_t* ctx =
      modbus_new_rtu(options.serial.c_str(), static_cast<int>(options.baud), options.parity,
                     static_cast<int>(options.data_bits), static_cast<int>(options.stop_bits));
  if (ctx == nullptr) return Fail("cannot use " + options.serial + ": " + modbus_strerror(errno));
  if (modbus_connect(ctx) != 0) {
    const std::string reason = modbus_strerror(errno);
    modbus_free(ctx);
    return Fail("cannot open serial port " + options.serial + ": " + reason);
  }
  std::cout << "listening on serial " << options.serial << " " << options.baud << " "
            << options.data_bits << options.parity << options.stop_bits << std::endl;
  std::string error = ListeningLineFailure();
  const bool ok = error.empty() && morla_tools::ServeRtu(simulator, modbus_get_socket(ctx),
                                                         options.timing, false, &error);
  modbus_close(ctx);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  if (const std::optional<int> status = morla_tools::ParseSimOptions(argc, argv, &options)) {
    return *status;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (!options.pty.empty()) return ServePty(options);
  morla_tools::UnitSimulator simulator(options.units, options.verbose ? stdout : nullptr);
  g_simulator = &simulator;
  StopOnSignals();
  if (!options.tcp.empty()) return ListenOnTcp(simulator, options);
  return ServeSerial(simulator, options);
}
