// morla-sim: a simulated air-conditioning unit on a serial line, a pseudo-terminal or TCP.
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/cli_support.h"
#include "tools/fault_triggers.h"
#include "tools/pty_port.h"
#include "tools/unit_registers.h"
#include "tools/unit_simulator.h"

namespace {

using morla_tools::kExitFailure;
using morla_tools::kExitUsage;

// Used as a printf format when --help is given: the single %s takes the list of fault triggers,
// and a literal percent sign has to be doubled, as in "45 %%". A new conversion here needs a
// matching argument in that call.
const char kUsage[] =
    "usage: morla-sim (--serial DEV | --tcp [HOST:]PORT | --pty LINK) [OPTIONS]\n"
    "\n"
    "A simulated precision air-conditioning unit: a Modbus slave that serves the holding\n"
    "registers of the unit's 15 register blocks (function 03) and takes single and multiple\n"
    "register writes inside them (functions 06 and 16, answered with the standard echo). Any\n"
    "other address gets exception 02. Writes change the served values.\n"
    "\n"
    "Line (one of):\n"
    "  --serial DEV        Modbus RTU on the serial port DEV\n"
    "      --baud B        speed (default 9600)\n"
    "      --parity P      N, E or O (default N)\n"
    "      --data-bits D   5 to 8 (default 8)\n"
    "      --stop-bits S   1 or 2 (default 1)\n"
    "  --tcp [HOST:]PORT   Modbus TCP on HOST (default 127.0.0.1); port 0 picks a free port\n"
    "  --pty LINK          Modbus RTU on a new pseudo-terminal; LINK becomes a symbolic link to\n"
    "                      its device, for a serial client to open\n"
    "\n"
    "Options:\n"
    "  --slave N           slave address (unit id) to answer, 1 to 247 (default 1)\n"
    "  --registers FILE    register values, one register=value per line (decimal; '#' starts a\n"
    "                      comment); registers not listed are 0. Without it a running unit is\n"
    "                      served: room temperatures and humidities, set points 24.0 C and 45 %%,\n"
    "                      fans and cooling on, the filter-clogged alarm active\n"
    "  --fault KIND        misbehave, for tests; may be given more than once:\n"
    "%s"
    "  --verbose           one line per request and answer\n"
    "  --help              this text\n"
    "\n"
    "Once serving it prints one line, 'listening on tcp HOST:PORT', 'listening on pty LINK ->\n"
    "DEVICE' or 'listening on serial DEV', and runs until SIGINT or SIGTERM. Exit status: 0\n"
    "when stopped, 1 when the line fails, 2 for unusable arguments or register file.\n";

// A signal handler receives no context of its own, so the simulator to stop is reached through
// this pointer. It points at a local of main, which sets it before installing the handlers.
morla_tools::UnitSimulator* g_simulator = nullptr;

// Runs in signal context, so it only asks the simulator to stop and neither prints nor allocates.
// The serving function then returns normally and does its own cleanup, such as ServePty removing
// its link.
void StopOnSignal(int) {
  if (g_simulator != nullptr) g_simulator->Stop();
}

// Reports arguments that cannot be used. It returns the exit status instead of exiting, so that
// callers can write "return Usage(...)".
int Usage(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << " (see morla-sim --help)" << std::endl;
  return kExitUsage;
}

// Reports a line that cannot be opened or that failed while serving, with a status of its own so
// that scripts can tell it from bad arguments.
int Fail(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << std::endl;
  return kExitFailure;
}

// The numbers are int64_t because ParseInt writes through an int64_t pointer. The parser limits
// their ranges, so the later casts to int lose nothing.
struct Options {
  std::string serial, tcp, pty;
  // Counts how often a line option was given, whichever it was: "--tcp 1502 --tcp 1503" makes 2
  // and is refused just like a mix of --tcp and --pty.
  int lines = 0;
  int64_t baud = 9600;
  char parity = 'N';
  int64_t data_bits = 8;
  int64_t stop_bits = 1;
  int64_t slave = 1;
  std::string registers;
  morla_tools::Faults faults;
  bool verbose = false;
};

// Splits "[HOST:]PORT"; the host defaults to the loopback address.
bool SplitTcp(const std::string& text, std::string* host, std::string* port) {
  // The last colon separates the port, so an IPv6 host keeps its own colons: "::1:1502" gives host
  // "::1" and port "1502".
  const std::size_t colon = text.rfind(':');
  *host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  int64_t number = 0;
  // Text without a colon gets the default host, but ":1502" has an empty host and is refused. On
  // failure *host may already have been written.
  if (host->empty() || !morla_tools::ParseInt(port_text, 0, 65535, &number)) return false;
  *port = std::to_string(number);
  return true;
}

int ServeTcp(morla_tools::UnitSimulator& simulator, const Options& options) {
  std::string host, port;
  if (!SplitTcp(options.tcp, &host, &port)) {
    return Usage("--tcp expects [HOST:]PORT, got '" + options.tcp + "'");
  }
  modbus_t* ctx = modbus_new_tcp_pi(host.c_str(), port.c_str());
  if (ctx == nullptr)
    return Fail("cannot use " + host + ":" + port + ": " + modbus_strerror(errno));
  // Up to 8 connections may wait to be accepted.
  const int listen_fd = modbus_tcp_pi_listen(ctx, 8);
  if (listen_fd < 0) {
    // The message is copied before the context is freed, because cleanup calls may change errno.
    const std::string reason = modbus_strerror(errno);
    modbus_free(ctx);
    return Fail("cannot listen on " + host + ":" + port + ": " + reason);
  }
  // Large enough for an address of either family, since the host may resolve to IPv4 or IPv6.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  int bound_port = 0;
  // With port 0 the kernel chooses the port while binding, so the real number has to be asked of
  // the socket. If that fails, the line below shows 0.
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    bound_port = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  // std::endl flushes, so a program reading this output through a pipe sees the port before the
  // serving call blocks.
  std::cout << "listening on tcp " << host << ":" << bound_port << std::endl;
  std::string error;
  const bool ok = simulator.ServeTcp(ctx, listen_fd, &error);
  // The listening socket was handed to this function by the listen call, and freeing the context
  // does not close it.
  close(listen_fd);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

// Serves on the master end of a new pseudo-terminal while clients open the other end through the
// link. The link exists only while serving: each return after it is made removes it first.
int ServePty(morla_tools::UnitSimulator& simulator, const Options& options) {
  morla_tools::PtyPort pty;
  std::string error;
  // Opened before the link path is touched, so a failure here leaves an existing link as it was.
  if (!pty.Open(&error)) return Fail(error);
  struct stat existing;
  // lstat looks at the link itself. stat would follow it, and a stale link whose device is gone
  // would seem not to exist.
  if (lstat(options.pty.c_str(), &existing) == 0) {
    // A link left behind by a simulator that was killed is replaced; anything else is kept.
    if (!S_ISLNK(existing.st_mode)) {
      return Fail(options.pty + " exists and is not a symbolic link; not replacing it");
    }
    unlink(options.pty.c_str());
  }
  // symlink never overwrites an existing name, which is why an old link had to be removed first.
  if (symlink(pty.device().c_str(), options.pty.c_str()) != 0) {
    return Fail("cannot make the link " + options.pty + ": " + std::strerror(errno));
  }
  // libmodbus needs line settings to build an RTU context, but they are applied only by
  // modbus_connect, which is not called here. That is why --baud and the other serial options have
  // no effect on this line.
  modbus_t* ctx = modbus_new_rtu(pty.device().c_str(), 9600, 'N', 8, 1);
  if (ctx == nullptr) {
    unlink(options.pty.c_str());
    return Fail(std::string("cannot use the pseudo-terminal: ") + modbus_strerror(errno));
  }
  modbus_set_slave(ctx, static_cast<int>(options.slave));
  // Takes the place of modbus_connect: the context reads and writes the already open master end.
  modbus_set_socket(ctx, pty.master_fd());
  std::cout << "listening on pty " << options.pty << " -> " << pty.device() << std::endl;
  const bool ok = simulator.ServeRtu(ctx, &error);
  modbus_free(ctx);  // the pseudo-terminal closes its own descriptors
  unlink(options.pty.c_str());
  return ok ? 0 : Fail(error);
}

// The one line on which the speed, parity, data bits and stop bits matter; modbus_connect opens
// the device and applies them.
int ServeSerial(morla_tools::UnitSimulator& simulator, const Options& options) {
  modbus_t* ctx =
      modbus_new_rtu(options.serial.c_str(), static_cast<int>(options.baud), options.parity,
                     static_cast<int>(options.data_bits), static_cast<int>(options.stop_bits));
  if (ctx == nullptr) return Fail("cannot use " + options.serial + ": " + modbus_strerror(errno));
  modbus_set_slave(ctx, static_cast<int>(options.slave));
  if (modbus_connect(ctx) != 0) {
    // The port did not open, so only the context is released, after the reason has been saved from
    // errno.
    const std::string reason = modbus_strerror(errno);
    modbus_free(ctx);
    return Fail("cannot open serial port " + options.serial + ": " + reason);
  }
  // With the default settings the line ends in "9600 8N1".
  std::cout << "listening on serial " << options.serial << " " << options.baud << " "
            << options.data_bits << options.parity << options.stop_bits << std::endl;
  std::string error;
  const bool ok = simulator.ServeRtu(ctx, &error);
  // Freeing a context does not close its port, so the close has to come first, while the context
  // still holds the descriptor.
  modbus_close(ctx);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  // The values start above any character code, so they cannot collide with the '?' that
  // getopt_long returns for an error.
  enum {
    kSerial = 1000,
    kBaud,
    kParity,
    kDataBits,
    kStopBits,
    kTcp,
    kPty,
    kSlave,
    kRegisters,
    kFault,
    kVerbose,
    kHelp,
  };
  static const option kOptions[] = {
      {"serial", required_argument, nullptr, kSerial},
      {"baud", required_argument, nullptr, kBaud},
      {"parity", required_argument, nullptr, kParity},
      {"data-bits", required_argument, nullptr, kDataBits},
      {"stop-bits", required_argument, nullptr, kStopBits},
      {"tcp", required_argument, nullptr, kTcp},
      {"pty", required_argument, nullptr, kPty},
      {"slave", required_argument, nullptr, kSlave},
      {"registers", required_argument, nullptr, kRegisters},
      {"fault", required_argument, nullptr, kFault},
      {"verbose", no_argument, nullptr, kVerbose},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // Silences getopt's own messages; the default case below reports the problem in this program's
  // format.
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    // optarg is null for options without an argument, and a std::string must not be built from a
    // null pointer.
    const std::string value = optarg != nullptr ? optarg : "";
    std::string error;
    switch (option) {
      case kSerial:
        options.serial = value;
        ++options.lines;
        break;
      case kTcp:
        options.tcp = value;
        ++options.lines;
        break;
      case kPty:
        options.pty = value;
        ++options.lines;
        break;
      case kBaud:
        if (!morla_tools::ParseInt(value, 50, 4000000, &options.baud)) {
          return Usage("--baud expects a speed, got '" + value + "'");
        }
        break;
      case kParity:
        if (!morla_tools::ParseParity(value, &options.parity)) {
          return Usage("--parity expects N, E or O, got '" + value + "'");
        }
        break;
      case kDataBits:
        if (!morla_tools::ParseInt(value, 5, 8, &options.data_bits)) {
          return Usage("--data-bits expects 5 to 8, got '" + value + "'");
        }
        break;
      case kStopBits:
        if (!morla_tools::ParseInt(value, 1, 2, &options.stop_bits)) {
          return Usage("--stop-bits expects 1 or 2, got '" + value + "'");
        }
        break;
      case kSlave:
        if (!morla_tools::ParseInt(value, 1, 247, &options.slave)) {
          return Usage("--slave expects 1 to 247, got '" + value + "'");
        }
        break;
      case kRegisters:
        options.registers = value;
        break;
      case kFault:
        // Each --fault adds to the same record, so several faults can be in force together.
        if (!morla_tools::ParseFault(value, &options.faults, &error)) return Usage(error);
        break;
      case kVerbose:
        options.verbose = true;
        break;
      case kHelp:
        std::printf(kUsage, morla_tools::FaultHelp().c_str());
        return 0;
      default:
        // Reached for an unknown option and for one lacking its argument. optind has already moved
        // past a long option by then, so the element before it is the one to name: a trailing
        // "--baud" is reported as "--baud".
        return Usage(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
    }
  }
  // GNU getopt_long moves plain words behind the options, so a stray word is found here wherever
  // it stood.
  if (optind < argc) return Usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (options.lines != 1) return Usage("give exactly one of --serial, --tcp and --pty");
  // Checked after the loop because --fault and --tcp may come in either order: "--fault crc --tcp
  // 1502" is refused both ways round.
  if (const morla_tools::FaultTrigger* t = options.faults.RtuOnly(); t && !options.tcp.empty()) {
    return Usage(std::string("fault '") + t->name + "' needs an RTU line, not --tcp");
  }

  morla_tools::RegisterValues values = morla_tools::BuiltInProfile();
  if (!options.registers.empty()) {
    std::string error;
    if (!morla_tools::ReadRegisterFile(options.registers, &values, &error)) {
      // An unusable register file gets the same exit status as bad arguments, but without the
      // pointer to --help.
      std::cerr << "morla-sim: " << error << std::endl;
      return kExitUsage;
    }
  }

  morla_tools::UnitSimulator simulator(values, static_cast<int>(options.slave), options.faults,
                                       options.verbose ? stdout : nullptr);
  g_simulator = &simulator;
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);
  // Writing to a TCP client that has hung up would otherwise kill the process with SIGPIPE;
  // ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (!options.tcp.empty()) return ServeTcp(simulator, options);
  if (!options.pty.empty()) return ServePty(simulator, options);
  return ServeSerial(simulator, options);
}
