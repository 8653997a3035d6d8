#include "tools/host_options.h"

#include <getopt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tools/host_failure.h"

namespace morla_tools {
namespace {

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
    "      --empty            registers not in the file are 0, not the running unit's\n"
    "      --model            a unit at work: values move each round (see morla-sim --help)\n"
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

int64_t NumberOption(const char* option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  std::string error;
  if (!morla_tools::NumberArgument(option, text, min, max, &value, &error)) Refuse(error);
  return value;
}

double SecondsOption(const char* what, const std::string& text) {
  double seconds = 0;
  std::string error;
  if (!morla_tools::SecondsArgument(what, text, &seconds, &error)) Refuse(error);
  return seconds;
}

}  // namespace

HostOptions ParseOptions(int argc, char** argv) {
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
    kEmpty,
    kModel,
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
      {"empty", no_argument, nullptr, kEmpty},
      {"model", no_argument, nullptr, kModel},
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
  HostOptions options;
  opterr = 0;
  int option;
  // '+': options end at the first action, so that an action's argument is never taken for one.
  while ((option = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    std::string error;
    switch (option) {
      case kModule:
        options.module = value;
        break;
      case kDataId:
        options.data_id = static_cast<unsigned>(NumberOption("--data-id", value, 0, UINT32_MAX));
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
        options.link.kind = LinkSettings::kSerial;
        options.link.device = value;
        ++options.links;
        break;
      case kBaud:
        options.link.baud = static_cast<int>(NumberOption("--baud", value, 50, 4000000));
        break;
      case kParity:
        if (!ParseParity(value, &options.link.parity)) {
          Refuse("--parity expects N, E or O, got '" + value + "'");
        }
        break;
      case kTcp: {
        const std::size_t colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0) {
          Refuse("--tcp expects HOST:PORT, got '" + value + "'");
        }
        options.link.kind = LinkSettings::kTcp;
        options.link.host = value.substr(0, colon);
        options.link.port =
            std::to_string(NumberOption("--tcp port", value.substr(colon + 1), 1, 65535));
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
        if (!ParseFault(value, &options.faults, &error)) Refuse(error);
        options.simulator_options = true;
        break;
      case kEmpty:
        options.empty_unit = true;
        options.simulator_options = true;
        break;
      case kModel:
        options.model = true;
        options.simulator_options = true;
        break;
      case kSlave:
        options.link.slave = static_cast<int>(NumberOption("--slave", value, 1, 247));
        break;
      case kTimeout:
        options.link.timeout_ms = static_cast<int>(NumberOption("--timeout-ms", value, 1, 600000));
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
        options.interval = SecondsOption("--interval", value);
        break;
      case kRounds:
        options.rounds = NumberOption("--rounds", value, 0, INT64_MAX);
        break;
      case kHelp:
        std::printf(kUsage, FaultHelp().c_str());
        std::exit(0);
      default:
        Refuse(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
    }
  }
  if (options.links > 1) Refuse("give at most one of --serial, --tcp and --simulate");
  if (options.links == 0) options.simulate = true;
  if (options.simulator_options && !options.simulate) {
    Refuse("--registers, --fault, --empty and --model belong to --simulate");
  }
  if (options.resume && options.history.empty()) Refuse("--resume needs --history");
  if (options.resume && !options.cache.empty()) Refuse("give --resume or --cache, not both");
  std::string error;
  if (!ParseActions(std::vector<std::string>(argv + optind, argv + argc), &options.actions,
                    &error)) {
    Refuse(error);
  }
  if (!options.actions.empty() && options.rounds >= 0) {
    Refuse("--rounds polls without actions; give one or the other");
  }
  return options;
}

}  // namespace morla_tools
