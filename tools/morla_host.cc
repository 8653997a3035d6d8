// morla-host: a bench host that loads morla.so and drives one device over real Modbus, against a
// unit on a serial line or TCP, or against the simulated unit in the same process.
#include <dlfcn.h>
#include <getopt.h>
#include <json/reader.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/smd_device.h"
#include "tools/bench_host.h"
#include "tools/cli_support.h"
#include "tools/fault_triggers.h"
#include "tools/history.h"
#include "tools/host_actions.h"
#include "tools/modbus_link.h"
#include "tools/pty_port.h"
#include "tools/trace.h"
#include "tools/unit_registers.h"
#include "tools/unit_simulator.h"

namespace {

using morla_tools::kExitFailure;
using morla_tools::kExitUsage;

// This text is a printf format: its one %s takes the list of fault kinds. A literal percent sign
// added anywhere in it has to be written as %%.
const char kUsage[] =
    "usage: morla-host [OPTIONS] [ACTION...]\n"
    "\n"
    "Loads the device module, creates one device, hands it its settings and drives it over\n"
    "Modbus as a host does: poll rounds, control commands, record delivery, device history and\n"
    "alarm and threshold calls, each of which can be traced.\n"
    "\n"
    "Device:\n"
    "  --module PATH          the module (default: morla.so beside this program)\n"
    "  --data-id N            the device's data id (default 1)\n"
    "  --settings FILE        the JSON settings value (default {})\n"
    "  --workdir DIR          working directory during the run; the module looks for its INI\n"
    "                         settings file under DIR/ini/\n"
    "  --report-settings FILE report settings of analog values: a JSON object from an ID text\n"
    "                         to {absoluteEnabled, absoluteDelta, percentEnabled, percentDelta,\n"
    "                         periodicEnabled, periodMinutes, lastReportTime, lastReportValue},\n"
    "                         filled into the device before the first round\n"
    "\n"
    "Link (one of; --simulate is the default):\n"
    "  --serial DEV           Modbus RTU on a serial port\n"
    "      --baud B           speed (default 9600)\n"
    "      --parity P         N, E or O (default N)\n"
    "  --tcp HOST:PORT        Modbus TCP\n"
    "  --simulate             the simulated unit, on a pseudo-terminal inside this process,\n"
    "                         spoken to in RTU exactly like a serial unit\n"
    "      --registers FILE   its register values (see morla-sim --help)\n"
    "      --fault KIND       make it misbehave; may be given more than once:\n"
    "%s"
    "  --slave N              slave address (unit id) of the unit, 1 to 247 (default 1)\n"
    "  --timeout-ms N         answer timeout (default 1000)\n"
    "\n"
    "Records:\n"
    "  --trace FILE           every call the module makes into the host, one JSON object a line:\n"
    "                         {\"call\": NAME, \"args\": [...]}\n"
    "  --history FILE         the device history in SQLite, one row per saved record (table\n"
    "                         device_history: data_id, round_time, record)\n"
    "  --resume               give the newest record of this data id in the history back to the\n"
    "                         device (LoadFromCache) before anything else, as after a restart\n"
    "  --cache FILE           the same from a raw record file (1031 bytes)\n"
    "\n"
    "Actions, run in order after the settings:\n"
    "  round                  one poll round\n"
    "  cmd CODE[:INPUT]       one command (DeviceIoControl); INPUT is the text for 310 and 320,\n"
    "                         comma-separated decimal 16-bit values for 206 and 210, nothing for\n"
    "                         the others. A write is then sent and its echo judged. Prints\n"
    "                         'command CODE result R length L'; 801 and 803 print 'output ' and\n"
    "                         the data document, any other code (e.g. 0) is a query of the last\n"
    "                         write's result (-1 pending, 1 confirmed, 3 failed) and prints it.\n"
    "                         Examples: cmd 320:140800280010 (start in configuration-file mode),\n"
    "                         cmd 310:'{\"signal_id\":\"150800310010\",\"SetValue\":\"23.5\"}',\n"
    "                         cmd 206:1024,21\n"
    "  sleep SECONDS          wait\n"
    "\n"
    "Without actions it polls every --interval SECONDS (default 5) until stopped, or --rounds N\n"
    "times, printing after each round its number and time, the key values and the active\n"
    "alarms. A failed round prints 'round N failed: ' and the reason; the next one follows.\n"
    "The module's own log lines appear on standard output as they are.\n"
    "\n"
    "Exit status: 0 done, 1 a failure (module, settings, port, history), 2 unusable arguments.\n";

// Written by the signal handler and read by Run and SleepSeconds. It is atomic because a signal
// can arrive at any point, and also on the simulator's thread.
std::atomic<bool> g_stop{false};

// Does nothing but store the flag, since very little else is allowed inside a signal handler; the
// loops notice it and end the run in the normal way.
void StopOnSignal(int) { g_stop = true; }

using Action = morla_tools::HostAction;

// The initial values are the defaults the usage text promises. Empty strings mean that the option
// was not given, and Run tests them that way.
struct Options {
  std::string module;
  unsigned data_id = 1;
  std::string settings;
  std::string workdir;
  std::string report_settings;
  morla_tools::LinkSettings link;
  // Counted rather than flagged, so that giving the same link option twice is refused just like
  // mixing two different ones.
  int links = 0;
  bool simulate = false;
  std::string registers;
  morla_tools::Faults faults;
  // Remembers that --registers or --fault was seen. Whether they are allowed is known only after
  // the whole command line has been read.
  bool simulator_options = false;
  std::string trace;
  std::string history;
  bool resume = false;
  std::string cache;
  double interval = 5;
  int64_t rounds = -1;  // forever
  std::vector<Action> actions;
};

// Failures end the run with one line on standard error.
struct Failure {
  // Becomes the exit status of the process; the usage status also adds the hint about --help.
  int status;
  std::string message;
};

// Used for arguments that cannot be used, Fail for everything that goes wrong later. Both throw
// instead of exiting, so the locals of Run are destroyed on the way to main: the simulator thread
// is joined and the module unloaded.
[[noreturn]] void Refuse(const std::string& message) { throw Failure{kExitUsage, message}; }
[[noreturn]] void Fail(const std::string& message) { throw Failure{kExitFailure, message}; }

// Turns the shared parser's false into a Refuse, so a returned value lies within min and max. The
// callers rely on that when they cast it to a narrower type.
int64_t NumberArgument(const char* option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  std::string error;
  if (!morla_tools::NumberArgument(option, text, min, max, &value, &error)) Refuse(error);
  return value;
}

double SecondsArgument(const char* what, const std::string& text) {
  double seconds = 0;
  std::string error;
  if (!morla_tools::SecondsArgument(what, text, &seconds, &error)) Refuse(error);
  return seconds;
}

Options ParseOptions(int argc, char** argv) {
  // Numbering starts at 1000 to stay clear of character codes. getopt_long returns '?' for an
  // unknown option or a missing argument, and that must reach the default case.
  enum {
    kModule = 1000,
    kDataId,
    kSettings,
    kWorkdir,
    kReportSettings,
    kSerial,
    kBaud,
    kParity,
    kTcp,
    kSimulate,
    kRegisters,
    kFault,
    kSlave,
    kTimeout,
    kTrace,
    kHistory,
    kResume,
    kCache,
    kInterval,
    kRounds,
    kHelp,
  };
  static const option kOptions[] = {
      {"module", required_argument, nullptr, kModule},
      {"data-id", required_argument, nullptr, kDataId},
      {"settings", required_argument, nullptr, kSettings},
      {"workdir", required_argument, nullptr, kWorkdir},
      {"report-settings", required_argument, nullptr, kReportSettings},
      {"serial", required_argument, nullptr, kSerial},
      {"baud", required_argument, nullptr, kBaud},
      {"parity", required_argument, nullptr, kParity},
      {"tcp", required_argument, nullptr, kTcp},
      {"simulate", no_argument, nullptr, kSimulate},
      {"registers", required_argument, nullptr, kRegisters},
      {"fault", required_argument, nullptr, kFault},
      {"slave", required_argument, nullptr, kSlave},
      {"timeout-ms", required_argument, nullptr, kTimeout},
      {"trace", required_argument, nullptr, kTrace},
      {"history", required_argument, nullptr, kHistory},
      {"resume", no_argument, nullptr, kResume},
      {"cache", required_argument, nullptr, kCache},
      {"interval", required_argument, nullptr, kInterval},
      {"rounds", required_argument, nullptr, kRounds},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // Silences getopt's own messages, so that a bad option produces only the one line printed by
  // main.
  opterr = 0;
  int option;
  // '+': options end at the first action, so that an action's argument is never taken for one.
  while ((option = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    // optarg is null for options without an argument, and a string must not be built from a null
    // pointer.
    const std::string value = optarg != nullptr ? optarg : "";
    std::string error;
    switch (option) {
      case kModule:
        options.module = value;
        break;
      case kDataId:
        options.data_id = static_cast<unsigned>(NumberArgument("--data-id", value, 0, UINT32_MAX));
        break;
      case kSettings:
        options.settings = value;
        break;
      case kWorkdir:
        options.workdir = value;
        break;
      case kReportSettings:
        options.report_settings = value;
        break;
      case kSerial:
        options.link.kind = morla_tools::LinkSettings::kSerial;
        options.link.device = value;
        ++options.links;
        break;
      case kBaud:
        options.link.baud = static_cast<int>(NumberArgument("--baud", value, 50, 4000000));
        break;
      case kParity:
        if (!morla_tools::ParseParity(value, &options.link.parity)) {
          Refuse("--parity expects N, E or O, got '" + value + "'");
        }
        break;
      case kTcp: {
        // The last colon separates the port, so a host that contains colons still works: "::1:502"
        // gives host "::1" and port 502. A colon in first place means an empty host and is
        // refused.
        const std::size_t colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0) {
          Refuse("--tcp expects HOST:PORT, got '" + value + "'");
        }
        options.link.kind = morla_tools::LinkSettings::kTcp;
        options.link.host = value.substr(0, colon);
        // The port is checked as a number but kept as text, which is the form modbus_new_tcp_pi
        // takes.
        options.link.port =
            std::to_string(NumberArgument("--tcp port", value.substr(colon + 1), 1, 65535));
        ++options.links;
        break;
      }
      case kSimulate:
        options.simulate = true;
        ++options.links;
        break;
      case kRegisters:
        options.registers = value;
        options.simulator_options = true;
        break;
      case kFault:
        if (!morla_tools::ParseFault(value, &options.faults, &error)) Refuse(error);
        options.simulator_options = true;
        break;
      case kSlave:
        options.link.slave = static_cast<int>(NumberArgument("--slave", value, 1, 247));
        break;
      case kTimeout:
        options.link.timeout_ms =
            static_cast<int>(NumberArgument("--timeout-ms", value, 1, 600000));
        break;
      case kTrace:
        options.trace = value;
        break;
      case kHistory:
        options.history = value;
        break;
      case kResume:
        options.resume = true;
        break;
      case kCache:
        options.cache = value;
        break;
      case kInterval:
        options.interval = SecondsArgument("--interval", value);
        break;
      case kRounds:
        options.rounds = NumberArgument("--rounds", value, 0, INT64_MAX);
        break;
      case kHelp:
        // Ends the process at once, so later arguments are not looked at, while a bad option
        // before --help is still refused.
        std::printf(kUsage, morla_tools::FaultHelp().c_str());
        std::exit(0);
      default:
        Refuse(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
    }
  }
  // The checks on combinations wait until the loop is over because options may come in any order.
  if (options.links > 1) Refuse("give at most one of --serial, --tcp and --simulate");
  // Must come before the next test: with "--fault" given and no link option, simulation is the
  // default and the fault is accepted.
  if (options.links == 0) options.simulate = true;
  if (options.simulator_options && !options.simulate) {
    Refuse("--registers and --fault belong to --simulate");
  }
  if (options.resume && options.history.empty()) Refuse("--resume needs --history");
  if (options.resume && !options.cache.empty()) Refuse("give --resume or --cache, not both");
  std::string error;
  // With '+' in the option string, optind stops at the first word that is not an option, so the
  // rest of argv is the action list.
  if (!morla_tools::ParseActions(std::vector<std::string>(argv + optind, argv + argc),
                                 &options.actions, &error)) {
    Refuse(error);
  }
  // A value of 0 or more means that --rounds was given, because the default is -1. So --rounds 0
  // is refused together with actions too, and without them polls not at all.
  if (!options.actions.empty() && options.rounds >= 0) {
    Refuse("--rounds polls without actions; give one or the other");
  }
  return options;
}

// Reads the whole file as bytes, without newline conversion, since the raw record given to --cache
// comes through here as well as JSON text.
std::string ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  // errno still belongs to the failed open here; a call placed before this line could replace the
  // reason.
  if (!in) Fail(std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns a JSON object or throws Failure, so callers can use member access without checking the
// type of the root again.
Json::Value ReadJson(const std::string& path, const char* what) {
  const std::string text = ReadFile(path, what);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    // jsoncpp reports "* Line 1, Column 2\n  Syntax error: ...": keep it on one line.
    std::string reason;
    // jsoncpp spreads one error over several lines. Each loses its leading blanks and star, empty
    // ones are skipped and the rest are joined with ": ", which keeps the message on the single
    // line that main prints.
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(" *");
      if (start == std::string::npos) continue;
      if (!reason.empty()) reason += ": ";
      reason += line.substr(start);
    }
    Fail(std::string("the ") + what + " " + path + " is not JSON: " + reason);
  }
  if (!value.isObject()) Fail(std::string("the ") + what + " " + path + " is not a JSON object");
  return value;
}

// Maps each ID text to its report settings. Fields that are absent keep what a new BAOSetting
// holds, and the first bad entry ends the run, so a half-read map never reaches the device.
std::map<std::string, SMDVDevice::BAOSetting> ReadReportSettings(const std::string& path) {
  const Json::Value root = ReadJson(path, "report settings");
  std::map<std::string, SMDVDevice::BAOSetting> settings;
  for (const std::string& id : root.getMemberNames()) {
    const Json::Value& entry = root[id];
    const std::string where = "report settings " + path + ", \"" + id + "\"";
    if (!entry.isObject()) Fail(where + ": expected an object of report fields");
    SMDVDevice::BAOSetting s;
    struct BoolField {
      const char* name;
      bool* field;
    };
    struct FloatField {
      const char* name;
      float* field;
    };
    // The pointers lead into the s of this pass, which is why both tables are built anew for each
    // entry.
    const BoolField bools[] = {{"absoluteEnabled", &s.absoluteEnabled},
                               {"percentEnabled", &s.percentEnabled},
                               {"periodicEnabled", &s.periodicEnabled}};
    const FloatField floats[] = {{"absoluteDelta", &s.absoluteDelta},
                                 {"percentDelta", &s.percentDelta},
                                 {"periodMinutes", &s.periodMinutes},
                                 {"lastReportValue", &s.lastReportValue}};
    for (const std::string& name : entry.getMemberNames()) {
      const Json::Value& v = entry[name];
      // Set by whichever comparison recognises the name; if none does, the field is refused by
      // name instead of being ignored.
      bool known = false;
      for (const BoolField& f : bools) {
        if (name != f.name) continue;
        if (!v.isBool()) Fail(where + ": " + name + " must be true or false");
        *f.field = v.asBool();
        known = true;
      }
      for (const FloatField& f : floats) {
        if (name != f.name) continue;
        if (!v.isNumeric()) Fail(where + ": " + name + " must be a number");
        *f.field = v.asFloat();
        known = true;
      }
      if (name == "lastReportTime") {
        // A number such as 1.5, -1 or 4294967296 is refused here, because asUInt cannot represent
        // it.
        if (!v.isIntegral() || !v.isUInt()) {
          Fail(where + ": lastReportTime must be whole seconds since the epoch");
        }
        s.lastReportTime = v.asUInt();
        known = true;
      }
      if (!known) Fail(where + ": unknown field '" + name + "'");
    }
    settings[id] = s;
  }
  return settings;
}

// Output buffer of each command: the document text, the document's address, the write result.
std::size_t OutputSize(int code) {
  // The zero sizes belong to the codes that start a write; Command then passes a null buffer, and
  // the outcome is asked for by a later query with another code. A text document longer than the 1
  // MiB given to 801 does not fit.
  switch (code) {
    case 206:
    case 210:
    case 310:
    case 320:
      return 0;
    case 801:
      return 1 << 20;
    case 803:
      return sizeof(void*);
    default:
      return sizeof(int32_t);
  }
}

void SleepSeconds(double seconds) {
  // In slices, so that a stop signal ends the wait promptly.
  const timespec start = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  for (;;) {
    // Tested before each slice, so a stop is noticed within about 0.1 s, and a stop that came
    // before the call skips the wait altogether.
    if (g_stop) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Elapsed time is taken from the start each time, not added up from slices, so late wake-ups
    // do not accumulate. With 5 s asked and 4.95 s gone, the last slice is about 0.05 s.
    const double elapsed = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    const double left = seconds - elapsed;
    if (left <= 0) return;
    const double slice = left < 0.1 ? left : 0.1;
    // The whole seconds go into the first member and the fraction into nanoseconds. A slice is at
    // most 0.1 s, so this comes to 0 and about 100000000.
    timespec delay{static_cast<time_t>(slice),
                   static_cast<long>((slice - static_cast<long>(slice)) * 1e9)};
    nanosleep(&delay, nullptr);
  }
}

// The embedded simulated unit: a pseudo-terminal and a simulator thread serving it.
class EmbeddedUnit {
 public:
  EmbeddedUnit(const morla_tools::RegisterValues& values, int slave,
               const morla_tools::Faults& faults)
      : simulator_(values, slave, faults, nullptr) {}
  // The order matters: without Stop the join could wait forever, and the context may be freed only
  // when the thread serving it has ended. A unit whose Start failed early has no thread, hence the
  // joinable test.
  ~EmbeddedUnit() {
    if (thread_.joinable()) {
      simulator_.Stop();
      thread_.join();
    }
    if (ctx_ != nullptr) modbus_free(ctx_);
  }

  // Opens the pseudo-terminal and starts serving; returns its device.
  std::string Start(int slave) {
    std::string error;
    if (!pty_.Open(&error)) Fail(error);
    // This context is never connected. It is handed the master end of the pseudo-terminal below,
    // while the host's link opens the returned device name as its serial port.
    ctx_ = modbus_new_rtu(pty_.device().c_str(), 9600, 'N', 8, 1);
    if (ctx_ == nullptr) Fail(std::string("cannot simulate the unit: ") + modbus_strerror(errno));
    modbus_set_slave(ctx_, slave);
    modbus_set_socket(ctx_, pty_.master_fd());
    // The thread uses this object's members, so the object has to stay in place until the
    // destructor has joined it.
    thread_ = std::thread([this] {
      std::string reason;
      // A failure on this thread cannot be thrown to main, so it is only printed; the run itself
      // goes on.
      if (!simulator_.ServeRtu(ctx_, &reason)) {
        std::cerr << "morla-host: simulated unit: " << reason << std::endl;
      }
    });
    return pty_.device();
  }

 private:
  // Declared first and therefore destroyed last, after the simulator and the thread that use its
  // descriptor.
  morla_tools::PtyPort pty_;
  morla_tools::UnitSimulator simulator_;
  modbus_t* ctx_ = nullptr;
  std::thread thread_;
};

// The loaded module and the device it created; unloads in the right order.
class LoadedModule {
 public:
  // The code that destroys the device and the providers lies inside the module, so both must be
  // gone before dlclose unmaps it.
  ~LoadedModule() {
    delete device_;
    providers_.clear();
    if (handle_ != nullptr) dlclose(handle_);
  }

  // Returns the first device that is an SPModbus. This object keeps ownership, so the reference is
  // valid only as long as the LoadedModule lives.
  SPModbus& Load(const std::string& path) {
    // RTLD_NOW resolves the module's functions at load time, so a missing one fails here with a
    // message and not in the middle of a round. RTLD_LOCAL keeps the module's symbols from serving
    // libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail("cannot load the module " + path + ": " + dlerror());
    using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
    // dlsym knows no types: the module must export exactly this unmangled name with this
    // signature. A vector of shared pointers crosses the boundary by value, so both sides need the
    // same C++ library layout.
    const auto get_providers = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
    if (get_providers == nullptr) Fail("the module " + path + " has no get_providers");
    providers_ = get_providers();
    for (const std::shared_ptr<Provider>& provider : providers_) {
      // A module may offer providers of other kinds; those give null here and are passed over.
      const auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
      if (maker == nullptr) continue;
      device_ = maker->create();
      auto* modbus = dynamic_cast<SPModbus*>(device_);
      if (modbus != nullptr) return *modbus;
    }
    Fail("the module " + path + " provides no Modbus device");
  }

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  SMDSPDevice* device_ = nullptr;
};

// morla.so beside this program (a build folder), else the installed module folder's.
std::string DefaultModulePath(const char* argv0) {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length. If
  // the link cannot be read, argv0 stands in for it.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string program = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv0;
  const std::size_t slash = program.rfind('/');
  const std::string beside =
      (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/morla.so";
#ifdef MORLA_MODULE_DIR
  const std::string installed = std::string(MORLA_MODULE_DIR) + "/morla.so";
  // The installed copy is chosen only when it exists and none lies beside the program. If neither
  // exists, the path beside the program is returned and appears in the load error.
  if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
#endif
  return beside;
}

// A path given relative to where the host was started, still right after --workdir.
std::string Absolute(const std::string& path) {
  // An empty path stays empty, and an absolute one needs no change.
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  // Started in /work, "morla.so" becomes "/work/morla.so". The slash matters to dlopen as well,
  // which looks up a bare name in the library search path instead of the current directory.
  return std::string(cwd) + "/" + path;
}

// Runs single rounds and commands and prints their outcome. It borrows the device and the host,
// which must outlive it, and keeps only the round number between calls.
class Bench {
 public:
  Bench(SPModbus& device, morla_tools::BenchHost& host) : device_(device), host_(host) {}

  void Round() {
    ++rounds_;
    // Compared again after the exchanges: a round can end without an error and still hand over no
    // record, and then there is nothing new to summarise.
    const long sent = host_.records_sent();
    // Comes before the device is touched, so that the calls made during this round are the ones
    // round_calls reports for the summary.
    host_.StartRound();
    device_.RefreshStatus();
    const SPModbus::Outcome outcome = device_.ServeRequests();
    std::string reason;
    if (outcome.kind == SPModbus::Outcome::kFailed) {
      reason = outcome.error;
    } else if (host_.records_sent() == sent) {
      reason = "the device ended the round without handing over a record";
    }
    if (!reason.empty()) {
      std::cout << "round " << rounds_ << " failed: " << reason << std::endl;
    } else {
      std::cout << morla_tools::RoundSummary(rounds_, host_.last_record(), host_.round_calls())
                << std::flush;
    }
  }

  void Command(const Action& action) {
    // A copy, because the action is const and the device is given a pointer to bytes it may
    // change.
    std::vector<unsigned char> input = action.input;
    std::vector<unsigned char> output(OutputSize(action.code));
    int result_length = 0;
    const int result = device_.DeviceIoControl(
        action.code, input.empty() ? nullptr : input.data(), static_cast<int>(input.size()),
        output.empty() ? nullptr : output.data(), static_cast<int>(output.size()), result_length);
    std::cout << "command " << action.code << " result " << result << " length " << result_length
              << std::endl;
    // A negative length counts as nothing returned; converted directly it would become a huge size
    // and pass the lower bound tested for 803.
    const std::size_t got = result_length < 0 ? 0 : static_cast<std::size_t>(result_length);
    // The length is reported by the module, so it is checked against the buffer before that many
    // bytes are read from it.
    if (action.code == 801 && result == 0 && got <= output.size()) {
      std::string text(reinterpret_cast<const char*>(output.data()), got);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::cout << "output " << text << std::endl;
    } else if (action.code == 803 && result == 0 && got >= sizeof(void*)) {
      const Json::Value* document = nullptr;
      // For 803 the output is the address of a document in this same process. It is copied out
      // bytewise because the buffer is a plain byte array, and the document is printed but not
      // freed.
      std::memcpy(&document, output.data(), sizeof document);
      std::cout << "output " << morla_tools::CompactJson(*document) << std::endl;
    } else if (output.size() == sizeof(int32_t) && action.code != 803 && got == sizeof(int32_t)) {
      int32_t value;
      std::memcpy(&value, output.data(), sizeof value);
      std::cout << "output " << value << std::endl;
    }
    // A write command only queues its request. Serving it here completes the exchange before the
    // next action, so a query that follows can report on it.
    if (device_.HasPendingRequest()) {
      const SPModbus::Outcome outcome = device_.ServeRequests();
      if (outcome.kind == SPModbus::Outcome::kFailed) {
        std::cout << "command " << action.code << " exchange failed: " << outcome.error
                  << std::endl;
      }
    }
  }

 private:
  SPModbus& device_;
  morla_tools::BenchHost& host_;
  long rounds_ = 0;
};

// Carries out the whole run: options, input files, module, trace and history, link, device setup,
// restored record, then actions or polling. Each step relies on the ones before it, and a failure
// at any point leaves by a thrown Failure.
int Run(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Everything the user handed in is read before the module sees anything, so a bad file ends
  // the run before a record is written.
  const Json::Value settings = options.settings.empty()
                                   ? Json::Value(Json::objectValue)
                                   : ReadJson(options.settings, "settings file");
  std::map<std::string, SMDVDevice::BAOSetting> report_settings;
  if (!options.report_settings.empty())
    report_settings = ReadReportSettings(options.report_settings);
  std::string cached;
  if (!options.cache.empty()) cached = ReadFile(options.cache, "cache file");
  // Starts from the built-in profile, and a register file is read into the same values. A bad
  // register file counts as an unusable argument with status 2, whereas the other input files end
  // with status 1.
  morla_tools::RegisterValues values = morla_tools::BuiltInProfile();
  if (options.simulate && !options.registers.empty()) {
    std::string error;
    if (!morla_tools::ReadRegisterFile(options.registers, &values, &error)) Refuse(error);
  }

  // Declared before the trace, history, unit, link and host, so it is destroyed after them and the
  // module stays loaded while they are taken down.
  LoadedModule module;
  SPModbus& device =
      module.Load(Absolute(options.module.empty() ? DefaultModulePath(argv[0]) : options.module));

  morla_tools::Trace trace;
  std::string error;
  if (!options.trace.empty() && !trace.Open(options.trace, &error)) Fail(error);
  morla_tools::History history;
  if (!options.history.empty() && !history.Open(options.history, &error)) Fail(error);

  // Declared before the link, so the link closes its end of the pseudo-terminal before the
  // simulator is stopped.
  std::unique_ptr<EmbeddedUnit> unit;
  morla_tools::LinkSettings link_settings = options.link;
  if (options.simulate) {
    unit = std::make_unique<EmbeddedUnit>(values, options.link.slave, options.faults);
    // From here on the simulated unit is an ordinary serial port; the speed, parity, slave and
    // timeout from the options still apply.
    link_settings.kind = morla_tools::LinkSettings::kSerial;
    link_settings.device = unit->Start(options.link.slave);
  }
  // A null trace turns tracing off: the link's callbacks then return without doing anything.
  morla_tools::LibmodbusLink link(options.trace.empty() ? nullptr : &trace);
  if (!link.Open(link_settings, &error)) Fail(error);

  morla_tools::BenchHost host(options.trace.empty() ? nullptr : &trace,
                              options.history.empty() ? nullptr : &history, options.data_id);
  // The services, link, data id and report settings are in place before InitSetting and
  // LoadFromCache, so that calls the device makes from those already find them.
  device.InstallHostServices(&host);
  device.InstallModbusLink(&link);
  device.data_id_ = options.data_id;
  for (const auto& [id, setting] : report_settings) device.baoSettingMap_[id] = setting;

  // Changed only after the input files, trace and history were opened, so their relative paths
  // count from the starting directory, while InitSetting below already runs in the new one.
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    Fail("cannot enter the working directory " + options.workdir + ": " + std::strerror(errno));
  }
  try {
    device.InitSetting(settings);
  } catch (const std::exception& e) {
    Fail(std::string("the module refused its settings: ") + e.what());
  }

  if (options.resume) {
    std::string record;
    // False has two meanings told apart by error: a text means that the history could not be read
    // and ends the run, an empty one means that nothing was saved yet, which is normal on a first
    // start.
    if (history.Newest(options.data_id, &record, &error)) {
      const int result = device.LoadFromCache(record);
      std::cout << "resume: newest saved record of data id " << options.data_id
                << " given back, LoadFromCache result " << result << std::endl;
    } else if (!error.empty()) {
      Fail(error);
    } else {
      std::cout << "resume: no saved record of data id " << options.data_id << std::endl;
    }
  } else if (!options.cache.empty()) {
    // The bytes are passed on whatever their length; the device judges them, and its result is
    // printed without ending the run.
    const int result = device.LoadFromCache(cached);
    std::cout << "cache: " << cached.size() << " bytes given back, LoadFromCache result " << result
              << std::endl;
  }

  Bench bench(device, host);
  if (!options.actions.empty()) {
    for (const Action& action : options.actions) {
      // A stop is honoured between actions: the one under way finishes and the rest are skipped.
      if (g_stop) break;
      switch (action.kind) {
        case Action::kRound:
          bench.Round();
          break;
        case Action::kCommand:
          bench.Command(action);
          break;
        case Action::kSleep:
          SleepSeconds(action.seconds);
          break;
      }
    }
  } else {
    for (long round = 1; options.rounds < 0 || round <= options.rounds; ++round) {
      // The wait stands before every round but the first, so polling begins at once and --rounds 3
      // waits twice, not three times. The interval runs from the end of one round to the start of
      // the next.
      if (round > 1) SleepSeconds(options.interval);
      // Checked after the wait, so that a stop arriving during it does not start another round.
      if (g_stop) break;
      bench.Round();
    }
  }
  // The link and host are locals that disappear before the module deletes the device, so the
  // device must let go of them first.
  device.InstallModbusLink(nullptr);
  device.InstallHostServices(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, StopOnSignal);
  std::signal(SIGTERM, StopOnSignal);
  // Writing to a closed pipe or connection then returns an error that can be reported, instead of
  // killing the process without cleanup.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
    std::cerr << "morla-host: " << failure.message
              << (failure.status == kExitUsage ? " (see morla-host --help)" : "") << std::endl;
    // Failure is not derived from std::exception, so it needs this handler of its own to keep its
    // status.
    return failure.status;
  } catch (const std::exception& e) {
    // What arrives here was not raised by Refuse or Fail, and it is reported as a failure of the
    // module with status 1.
    std::cerr << "morla-host: the module failed: " << e.what() << std::endl;
    return kExitFailure;
  }
}
