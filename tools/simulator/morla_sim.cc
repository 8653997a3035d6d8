// morla-sim: a simulated air-conditioning unit on a serial line, a pseudo-terminal or TCP.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/common/bus_units.h"
#include "tools/common/cli_support.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"
#include "tools/simulator/fault_triggers.h"
#include "tools/simulator/line_timing.h"
#include "tools/simulator/rtu_line.h"
#include "tools/simulator/simulated_unit.h"
#include "tools/simulator/tcp_server.h"
#include "tools/simulator/unit_simulator.h"

namespace {

using morla_tools::kExitFailure;
using morla_tools::kExitUsage;

const char kDescription[] =
    "Simulated precision air-conditioning units, one or several on a line: each a Modbus slave\n"
    "that serves the holding registers of the unit's 15 register blocks (function 03;\n"
    "--list-registers shows them) and takes single and multiple register writes inside them\n"
    "(functions 06 and 16, answered with the standard echo). Any other address gets exception\n"
    "02. Writes change the served values; a start (21) or stop (23) written to register 1024\n"
    "switches the unit's running states.\n";

const char kFooter[] =
    "Units on one line: each --unit SLAVE[:KEY=VALUE,...] (or line of a --units file in the same\n"
    "form, '#' starting a comment) is one unit at its own slave address, with its own registers,\n"
    "model and faults, e.g. --unit 1 --unit 2:registers=unit2.txt --unit 3:fault=drop:5,model=on.\n"
    "A request to an address with no unit gets no answer, as on a real bus. Keys:\n"
    "%KEYS%"
    "\n"
    "--registers, --empty, --model and --fault apply to every unit whose description does not set\n"
    "them (its own fault= keys replace the --fault list). Paths are taken from where morla-sim\n"
    "runs. Without --unit or --units one unit is served, at --slave.\n"
    "\n"
    "With --line-timing the line keeps the time a real one takes at --baud, --parity, --data-bits\n"
    "and --stop-bits: a request is taken once its characters would have crossed the wire and the\n"
    "line has been silent for 3.5 characters after them (1.75 ms above 19200 baud), a frame with\n"
    "a silence of more than 1.5 characters inside it is dropped, and the answer follows after\n"
    "--latency at the line's character rate. Without it the answers come as fast as the link\n"
    "carries them, and a partial frame is dropped after 3.5 characters of silence. On --serial\n"
    "the port paces the characters, and a frame ends only after 20 ms of silence (a USB serial\n"
    "adapter hands bytes over up to 16 ms late).\n"
    "\n"
    "Over TCP every client is served as its bytes come: a client whose frame is not whole within\n"
    "2 s is disconnected, and beyond --max-clients connections a new one is refused, each with a\n"
    "line on standard error.\n"
    "\n"
    "Without --registers a running unit is served: room temperatures and humidities, set points\n"
    "24.0 C and 45 %, fans and cooling on, the filter-clogged alarm active. A register file is\n"
    "laid over it (over an empty unit with --empty): one register=word or NAME=value per line,\n"
    "NAME a signal or alarm name as the data document shows it and the value in its unit\n"
    "(1#回风温度=24.5, 系统开关机状态=关闭); a '#' at the start of a line or after a blank\n"
    "starts a comment; a register given twice is refused.\n"
    "\n"
    "With --model every read of register 256 (once per poll round) moves the unit one step, the\n"
    "same steps on every run: while it runs, cooling pulls the return air down to the set point\n"
    "less its sensitivity and lets it rise to the set point plus it, and humidifying and\n"
    "dehumidifying keep the humidity around theirs; a stopped unit lets the room drift toward\n"
    "32 C and 60 %. Written set points take effect at the next step.\n"
    "\n"
    "Once serving it prints one line, 'listening on tcp HOST:PORT', 'listening on pty LINK ->\n"
    "DEVICE' or 'listening on serial DEV', and runs until SIGINT or SIGTERM. Exit status: 0\n"
    "when stopped, 1 when the line fails, 2 for unusable arguments or an input file it cannot use\n"
    "(missing, malformed, a FIFO or a directory).";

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

int Usage(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << " (see morla-sim --help)" << std::endl;
  return kExitUsage;
}

int Fail(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << std::endl;
  return kExitFailure;
}

struct Options {
  std::string serial, tcp, pty;
  int lines = 0;
  int64_t baud = 9600;
  char parity = 'N';
  int64_t data_bits = 8;
  int64_t stop_bits = 1;
  int64_t slave = 1;
  morla_tools::SimulatedUnitDefaults defaults;  // --registers, --empty, --model, --fault
  std::vector<morla_tools::SimulatedUnit> units;
  morla_tools::LineTiming timing;
  morla_tools::TcpLimits limits;
  bool verbose = false;
};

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

int ServeTcp(morla_tools::UnitSimulator& simulator, const Options& options) {
  std::string host, port;
  if (!SplitTcp(options.tcp, &host, &port)) {
    return Usage("--tcp expects [HOST:]PORT, got '" + options.tcp + "'");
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
  std::string error;
  const bool ok = morla_tools::ServeTcp(simulator, listen_fd, options.limits, Notice, &error);
  close(listen_fd);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

int ServePty(const Options& options) {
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
  const bool ok = unit.Serve(&error);
  g_unit = nullptr;
  unlink(options.pty.c_str());
  return ok ? 0 : Fail(error);
}

int ServeSerial(morla_tools::UnitSimulator& simulator, const Options& options) {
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
  std::string error;
  const bool ok =
      morla_tools::ServeRtu(simulator, modbus_get_socket(ctx), options.timing, false, &error);
  modbus_close(ctx);
  modbus_free(ctx);
  return ok ? 0 : Fail(error);
}

// The command line, checked as a whole; a problem throws the one-line reason.
struct UsageError {
  std::string problem;
  bool hint = true;  // a problem of the command line, not of a file it names
};

void CheckNumber(const std::string& option, const std::string& text, int64_t min, int64_t max,
                 const std::string& expected, int64_t* value) {
  if (text.empty()) return;
  if (!morla_tools::ParseInt(text, min, max, value)) {
    throw UsageError{option + " expects " + expected + ", got '" + text + "'"};
  }
}

// The units to serve: those of --unit and --units, or the one at --slave.
void BuildUnits(const std::vector<std::string>& unit_texts, const std::string& units_file,
                bool slave_given, Options* options) {
  const std::vector<morla_tools::UnitKey>& keys = morla_tools::SimulatedUnitKeys();
  std::vector<morla_tools::UnitDescription> specs;
  std::string error;
  for (const std::string& text : unit_texts) {
    morla_tools::UnitDescription spec;
    if (!morla_tools::ParseUnitDescription(text, keys, &spec, &error)) {
      throw UsageError{"--unit " + morla_tools::Quoted(text) + ": " + error};
    }
    spec.origin = "--unit " + text;
    specs.push_back(std::move(spec));
  }
  if (!units_file.empty()) {
    if (!morla_tools::ReadUnitsFile(units_file, keys, &specs, &error)) {
      throw UsageError{error, false};
    }
    if (specs.empty()) throw UsageError{"units file " + units_file + " describes no unit", false};
  }
  if (!specs.empty() && slave_given) {
    throw UsageError{
        "--slave is the address of the one unit without --unit; give each unit's "
        "address in its description"};
  }
  if (specs.empty()) {
    morla_tools::UnitDescription single;
    single.slave = static_cast<int>(options->slave);
    specs.push_back(single);  // without an origin: its errors are those of the options
  }
  if (!morla_tools::CheckDistinctSlaves(specs, &error)) throw UsageError{error};
  for (const morla_tools::UnitDescription& spec : specs) {
    morla_tools::SimulatedUnit unit;
    if (!morla_tools::MakeSimulatedUnit(spec, options->defaults, &unit, &error)) {
      throw UsageError{error, false};  // it names the description or file it comes from
    }
    if (const morla_tools::FaultTrigger* t = unit.faults.RtuOnly(); t && !options->tcp.empty()) {
      throw UsageError{(spec.origin.empty() ? "" : spec.origin + ": ") + "fault '" + t->name +
                       "' needs an RTU line, not --tcp"};
    }
    options->units.push_back(std::move(unit));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string baud, parity, data_bits, stop_bits, slave, latency, max_clients, units_file;
  std::vector<std::string> faults, unit_texts;
  bool list = false;
  CLI::App app{kDescription, "morla-sim"};
  morla_tools::AddStandardFlags(app);
  std::string footer = kFooter;
  footer.replace(footer.find("%KEYS%"), 6,
                 morla_tools::UnitKeyHelp(morla_tools::SimulatedUnitKeys()));
  app.footer(footer + "\n\nFaults (--fault KIND):\n" + morla_tools::FaultHelp());
  app.get_formatter()->column_width(26);
  const char* line = "Line (one of)";
  app.add_option("--serial", options.serial, "Modbus RTU on the serial port DEV")
      ->type_name("DEV")
      ->group(line);
  app.add_option("--baud", baud, "speed (default 9600)")->type_name("B")->group(line);
  app.add_option("--parity", parity, "N, E or O (default N)")->type_name("P")->group(line);
  app.add_option("--data-bits", data_bits, "5 to 8 (default 8)")->type_name("D")->group(line);
  app.add_option("--stop-bits", stop_bits, "1 or 2 (default 1)")->type_name("S")->group(line);
  app.add_option("--tcp", options.tcp,
                 "Modbus TCP on HOST (default 127.0.0.1); port 0 picks a free port")
      ->type_name("[HOST:]PORT")
      ->group(line);
  app.add_option("--pty", options.pty, "Modbus RTU on a new pseudo-terminal, linked at LINK")
      ->type_name("LINK")
      ->group(line);
  app.add_flag("--line-timing", options.timing.paced,
               "keep the line's real timing at --baud and the character format (below)")
      ->group(line);
  app.add_option("--latency", latency,
                 "with --line-timing, the units answer MS after a request (default " +
                     std::to_string(morla_tools::kDefaultLatencyMs) + ")")
      ->type_name("MS")
      ->group(line);
  app.add_option("--max-clients", max_clients,
                 "--tcp serves N clients at once (default " +
                     std::to_string(morla_tools::kDefaultMaxClients) + ")")
      ->type_name("N")
      ->group(line);
  const char* units = "Units";
  app.add_option("--unit", unit_texts,
                 "a unit at its own slave address; may be given more than once (below)")
      ->type_name("SLAVE[:KEY=VALUE,...]")
      ->allow_extra_args(false)
      ->group(units);
  app.add_option("--units", units_file, "the units, one description per line (below)")
      ->type_name("FILE")
      ->group(units);
  app.add_option("--slave", slave,
                 "without --unit, the one unit's slave address, 1 to 247 (default 1)")
      ->type_name("N")
      ->group(units);
  app.add_option("--registers", options.defaults.registers,
                 "register values laid over the running unit (see below)")
      ->type_name("FILE")
      ->group(units);
  app.add_flag("--empty", options.defaults.empty, "start from a unit whose registers are all 0")
      ->group(units);
  app.add_flag("--model", options.defaults.model,
               "a unit at work: values move each poll round (below)")
      ->group(units);
  app.add_option("--fault", faults,
                 "misbehave, for tests (KIND below); may be given more than once")
      ->type_name("KIND")
      ->allow_extra_args(false)
      ->group(units);
  app.add_flag("--verbose", options.verbose, "one line per request and answer");
  app.add_flag("--list-registers", list, "print the register blocks and named registers, and exit");
  try {
    app.parse(argc, argv);
    CheckNumber("--baud", baud, 50, 4000000, "a speed", &options.baud);
    if (!parity.empty() && !morla_tools::ParseParity(parity, &options.parity)) {
      throw UsageError{"--parity expects N, E or O, got '" + parity + "'"};
    }
    CheckNumber("--data-bits", data_bits, 5, 8, "5 to 8", &options.data_bits);
    CheckNumber("--stop-bits", stop_bits, 1, 2, "1 or 2", &options.stop_bits);
    CheckNumber("--slave", slave, 1, 247, "1 to 247", &options.slave);
    int64_t number = options.timing.latency_ms;
    CheckNumber("--latency", latency, 0, 60000, "0 to 60000 milliseconds", &number);
    options.timing.latency_ms = static_cast<int>(number);
    number = options.limits.max_clients;
    CheckNumber("--max-clients", max_clients, 1, 1000, "1 to 1000", &number);
    options.limits.max_clients = static_cast<int>(number);
    options.timing.baud = static_cast<int>(options.baud);
    options.timing.parity = options.parity;
    options.timing.data_bits = static_cast<int>(options.data_bits);
    options.timing.stop_bits = static_cast<int>(options.stop_bits);
    for (const std::string& fault : faults) {
      std::string error;
      if (!morla_tools::ParseFault(fault, &options.defaults.faults, &error))
        throw UsageError{error};
    }
    options.lines = !options.serial.empty() + !options.tcp.empty() + !options.pty.empty();
    if (list) {
      std::cout << morla_tools::RegisterListing();
      return 0;
    }
    if (options.lines != 1) throw UsageError{"give exactly one of --serial, --tcp and --pty"};
    if (options.timing.paced && !options.tcp.empty()) {
      throw UsageError{"--line-timing needs a serial line (--serial or --pty), not --tcp"};
    }
    if (!latency.empty() && !options.timing.paced) {
      throw UsageError{"--latency belongs to --line-timing"};
    }
    if (!max_clients.empty() && options.tcp.empty()) {
      throw UsageError{"--max-clients belongs to --tcp"};
    }
    if (!options.defaults.registers.empty() &&
        !morla_tools::RegularOrMissing(options.defaults.registers)) {
      throw UsageError{
          options.defaults.registers + ": cannot read the register file: not a regular file",
          false};
    }
    BuildUnits(unit_texts, units_file, !slave.empty(), &options);
  } catch (const CLI::CallForHelp& e) {
    int status = 0;
    morla_tools::AnswerStandardFlag(app, e, &status);
    return status;
  } catch (const CLI::CallForVersion& e) {
    int status = 0;
    morla_tools::AnswerStandardFlag(app, e, &status);
    return status;
  } catch (const CLI::ExtrasError&) {
    const std::vector<std::string> extras = app.remaining();
    const std::string first = extras.empty() ? std::string() : extras.front();
    return Usage((first.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + first +
                 "'");
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  } catch (const UsageError& e) {
    if (e.hint) return Usage(e.problem);
    std::cerr << "morla-sim: " << e.problem << std::endl;
    return kExitUsage;
  }

  std::signal(SIGPIPE, SIG_IGN);
  if (!options.pty.empty()) return ServePty(options);
  morla_tools::UnitSimulator simulator(options.units, options.verbose ? stdout : nullptr);
  g_simulator = &simulator;
  StopOnSignals();
  if (!options.tcp.empty()) return ServeTcp(simulator, options);
  return ServeSerial(simulator, options);
}
