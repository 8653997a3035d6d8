#include "tools/bench_host/host_options.h"

#include <json/value.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "config/settings.h"
#include "tools/bench_host/host_failure.h"
#include "tools/common/module_loader.h"

namespace morla_tools {
namespace {

const char kDescription[] =
    "Loads the device module, creates one device, hands it its settings and drives it over\n"
    "Modbus as a host does: poll rounds, control commands, record delivery, device history and\n"
    "alarm and threshold calls, each of which can be traced.";

const char kFooter[] =
    "Report settings: a JSON object from an ID text to {absoluteEnabled, absoluteDelta,\n"
    "percentEnabled, percentDelta, periodicEnabled, periodMinutes, lastReportTime,\n"
    "lastReportValue}. Trace: one {\"call\": NAME, \"args\": [...]} a line. History: table\n"
    "device_history (data_id, round_time, record, kind, utc_offset), read by morla-history.\n"
    "Output: the host's lines on standard output; the module's lines on standard error unless\n"
    "--module-log; with --watch they are dropped unless --module-log FILE.\n"
    "\n"
    "Actions, run in order after the settings:\n"
    "  round                      one poll round\n"
    "  start, stop                start or stop the unit; the write is confirmed from its echo\n"
    "  set temperature VALUE      the temperature set point, in degrees Celsius\n"
    "  set humidity VALUE         the humidification set point, in percent\n"
    "  write REGISTER=VALUE[,VALUE...]\n"
    "                             write one register, or several from REGISTER on\n"
    "  result                     the last write's result: -1 pending, 1 confirmed, 3 failed\n"
    "  document                   the data document\n"
    "  get NAME                   one member of the data document, e.g. get 温度设定点 (a\n"
    "                             round is polled first when none has completed yet)\n"
    "  value NAME                 the device's value query and its answer\n"
    "  commands                   list the named writes: signal ID, register, scale, range\n"
    "  cmd CODE[:INPUT]           one raw command (DeviceIoControl); INPUT is the text for 310\n"
    "                             and 320, comma-separated decimal 16-bit values for 206 and\n"
    "                             210, nothing for the others; 801 and 803 print the document,\n"
    "                             any other code (e.g. 0) queries the last write's result.\n"
    "                             cmd 320:140800280010 is start in configuration-file mode\n"
    "  sleep SECONDS              wait\n"
    "\n"
    "Without actions it polls every --interval SECONDS (default 5, from round start to round\n"
    "start) until stopped, or --rounds N times, printing after each round its number and time,\n"
    "the key values and the active alarms. A failed round prints 'round N failed: ', the reason,\n"
    "the time and a hint; the next one follows. A run with an end (--rounds or actions) ends\n"
    "with a line that counts failed rounds and unconfirmed writes.\n"
    "\n"
    "The first SIGINT or SIGTERM ends the run within a second, abandoning an exchange under way;\n"
    "a second one, or a module call that does not return within that second, ends the process.\n"
    "\n"
    "Exit status:\n"
    "  0    done: every round completed and every write confirmed\n"
    "  1    a failure of the run: module, settings or input file, port, history\n"
    "  2    unusable arguments\n"
    "  3    a round failed (the unit did not answer, or answered wrongly)\n"
    "  4    a command was not carried out: no write sent, a write not confirmed, no such member\n"
    "  128+N  stopped by signal N before the end (a run without an end stopped by SIGINT or\n"
    "       SIGTERM ends as if done)\n";

class HostFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "usage: morla-host [OPTIONS] [ACTION...]\n";
  }
};

int64_t NumberOption(const char* option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  std::string error;
  if (!NumberArgument(option, text, min, max, &value, &error)) Refuse(error);
  return value;
}

// The option that a CLI11 message about a missing value names, e.g. "--rounds: 1 required TEXT
// missing" or "Expected exactly 1 arguments to --rounds, got 0".
std::string OptionOfMismatch(const std::string& message) {
  const std::size_t to = message.find(" arguments to ");
  if (to != std::string::npos) {
    const std::size_t start = to + 14;
    return message.substr(start, message.find(',', start) - start);
  }
  return message.substr(0, message.find(':'));
}

}  // namespace

int SettingsMode(const Json::Value& settings) {
  const Json::Value& app = settings["appSetting"];
  if (!app.isObject()) return morla::kFileMode;
  const Json::Value& b_mode = app["b_mode"];
  if (!b_mode.isString() && !b_mode.isNumeric()) return morla::kFileMode;
  return std::atoi(b_mode.asString().c_str());
}

HostOptions ParseOptions(int argc, char** argv) {
  HostOptions options;
  std::string data_id, baud, parity, tcp, slave, timeout, interval, rounds, serial;
  std::vector<std::string> faults;
  bool json = false;
  bool watch = false;

  CLI::App app(kDescription, "morla-host");
  AddStandardFlags(app);
  // Options end at the first action, so that an action's argument is never taken for one.
  app.prefix_command();
  // An option given twice takes its last value, as getopt-style tools do.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.formatter(std::make_shared<HostFormatter>());
  app.get_formatter()->column_width(27);
  app.footer(std::string(kFooter) + "\n\nFaults of the simulated unit (--fault KIND):\n" +
             FaultHelp());

  app.option_defaults()->group("Device");
  app.add_option("--module", options.module, DefaultModuleHelp())->type_name("PATH");
  app.add_option("--data-id", data_id, "the device's data id, 0 to 4294967295 (default 1)")
      ->type_name("N");
  app.add_option("--settings", options.settings, "the JSON settings value (default {})")
      ->type_name("FILE");
  app.add_option("--workdir", options.workdir,
                 "working directory of the run; the INI settings file is DIR/ini/")
      ->type_name("DIR");
  app.add_option("--report-settings", options.report_settings,
                 "report settings of analog values, filled in before the first round")
      ->type_name("FILE");

  app.option_defaults()->group("Link (one of; --simulate is the default)");
  app.add_option("--serial", serial, "Modbus RTU on a serial port")->type_name("DEV");
  app.add_option("--baud", baud, "speed of the serial line, 50 to 4000000 (default 9600)")
      ->type_name("B");
  app.add_option("--parity", parity, "parity of the serial line: N, E or O (default N)")
      ->type_name("P");
  app.add_option("--tcp", tcp, "Modbus TCP")->type_name("HOST:PORT");
  app.add_flag("--simulate", options.simulate,
               "the simulated unit, in this process, spoken to in RTU on a pty");
  app.add_option("--registers", options.registers,
                 "the simulated unit's register values (see morla-sim --help)")
      ->type_name("FILE");
  app.add_flag("--empty", options.empty_unit,
               "the simulated unit's registers not in --registers are 0, not a running unit's");
  app.add_flag("--model", options.model,
               "the simulated unit at work: its values move each round (see morla-sim --help)");
  app.add_option("--fault", faults,
                 "make the simulated unit misbehave (KIND below); may be given more than once")
      ->type_name("KIND")
      // One trigger per --fault, so that the actions after it stay actions.
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--slave", slave, "slave address (unit id) of the unit, 1 to 247 (default 1)")
      ->type_name("N");
  app.add_option("--timeout-ms", timeout, "answer timeout, 1 to 600000 (default 1000)")
      ->type_name("N");

  app.option_defaults()->group("Records");
  app.add_option("--trace", options.trace,
                 "every call the module makes into the host, as JSON lines")
      ->type_name("FILE");
  app.add_option("--history", options.history,
                 "the device history in SQLite, one row per saved record")
      ->type_name("FILE");
  app.add_flag("--resume", options.resume,
               "give the newest record in the history back first (LoadFromCache)");
  app.add_option("--cache", options.cache, "the same from a raw record file (1031 bytes)")
      ->type_name("FILE");

  app.option_defaults()->group("Run and output");
  app.add_option("--rounds", rounds, "poll N times, then end (default: until stopped)")
      ->type_name("N");
  app.add_option("--interval", interval,
                 "period of the polls, round start to round start (default 5)")
      ->type_name("SECONDS");
  app.add_flag("-j,--json", json, "every line of the host one JSON object (JSON Lines)");
  app.add_flag("--watch", watch, "a live view on the terminal, redrawn each round and command");
  app.add_option("--module-log", options.module_log,
                 "the module's own lines: FILE, or - among the host's (default: stderr)")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    int status = 0;
    AnswerStandardFlag(app, e, &status);
    std::exit(status);
  } catch (const CLI::CallForVersion& e) {
    int status = 0;
    AnswerStandardFlag(app, e, &status);
    std::exit(status);
  } catch (const CLI::ArgumentMismatch& e) {
    Refuse(OptionOfMismatch(e.what()) + " needs a value");
  } catch (const CLI::ParseError& e) {
    Refuse(Shortened(e.what()));
  }

  options.words = app.remaining();
  if (!options.words.empty() && options.words[0].size() > 1 && options.words[0][0] == '-') {
    Refuse("unknown option " + Quoted(options.words[0]));
  }
  if (!data_id.empty()) {
    options.data_id = static_cast<unsigned>(
        NumberOption("--data-id", data_id, 0, std::numeric_limits<uint32_t>::max()));
  }
  if (app.count("--serial") > 0) {
    options.link.kind = LinkSettings::kSerial;
    options.link.device = serial;
  }
  if (!baud.empty())
    options.link.baud = static_cast<int>(NumberOption("--baud", baud, 50, 4000000));
  if (app.count("--parity") > 0 && !ParseParity(parity, &options.link.parity)) {
    Refuse("--parity expects N, E or O, got " + Quoted(parity));
  }
  if (app.count("--tcp") > 0) {
    const std::size_t colon = tcp.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      Refuse("--tcp expects HOST:PORT, got " + Quoted(tcp));
    }
    options.link.kind = LinkSettings::kTcp;
    options.link.host = tcp.substr(0, colon);
    options.link.port = std::to_string(NumberOption("--tcp port", tcp.substr(colon + 1), 1, 65535));
  }
  for (const std::string& fault : faults) {
    std::string error;
    if (!ParseFault(fault, &options.faults, &error)) Refuse(error);
  }
  if (!slave.empty()) options.link.slave = static_cast<int>(NumberOption("--slave", slave, 1, 247));
  if (!timeout.empty()) {
    options.link.timeout_ms = static_cast<int>(NumberOption("--timeout-ms", timeout, 1, 600000));
  }
  if (!interval.empty()) {
    std::string error;
    if (!SecondsArgument("--interval", interval, &options.interval, &error)) Refuse(error);
  }
  if (app.count("--rounds") > 0) {
    options.rounds = NumberOption("--rounds", rounds, 0, std::numeric_limits<int64_t>::max());
  }

  const std::size_t links = app.count("--serial") + app.count("--tcp") + app.count("--simulate");
  if (links > 1) Refuse("give at most one of --serial, --tcp and --simulate");
  if (links == 0) options.simulate = true;
  if ((app.count("--registers") > 0 || app.count("--fault") > 0 || app.count("--empty") > 0 ||
       app.count("--model") > 0) &&
      !options.simulate) {
    Refuse("--registers, --fault, --empty and --model belong to --simulate");
  }
  if (app.count("--resume") > 0 && app.count("--history") == 0) {
    Refuse("--resume needs --history");
  }
  if (options.resume && app.count("--cache") > 0) Refuse("give --resume or --cache, not both");
  if (!options.words.empty() && options.rounds >= 0) {
    Refuse("--rounds polls without actions; give one or the other");
  }
  if (json && watch) Refuse("give --json or --watch, not both");
  if (watch) {
    if (isatty(STDOUT_FILENO) == 0) Refuse("--watch needs a terminal on standard output");
    if (options.module_log == "-") Refuse("--watch keeps standard output; give --module-log FILE");
    options.style = OutputStyle::kWatch;
  }
  if (json) options.style = OutputStyle::kJson;
  return options;
}

}  // namespace morla_tools
