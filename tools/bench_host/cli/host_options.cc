#include "tools/bench_host/cli/host_options.h"

#include <json/value.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <sstream>

#include "tools/bench_host/cli/config_file.h"
#include "tools/bench_host/cli/host_failure.h"
#include "tools/bench_host/cli/input_files.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/common/module_loader.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_names.h"
#include "tools/simulator/simulated_unit.h"

namespace morla_tools {
namespace {

const char kDescription[] =
    "Loads the device module, creates one device, hands it its settings and drives it over\n"
    "Modbus as a host does: poll rounds, control commands, record delivery, device history and\n"
    "alarm and threshold calls, each of which can be traced.";

const char kFooter[] =
    "Report settings: a JSON object from an ID text to {absoluteEnabled, absoluteDelta,\n"
    "percentEnabled, percentDelta, periodicEnabled, periodMinutes, lastReportTime,\n"
    "lastReportValue}. Trace: one {\"call\": NAME, \"args\": [...]} a line (with --unit also\n"
    "\"unit\": SLAVE). History: table device_history (data_id, round_time, record, kind,\n"
    "utc_offset), each failed round in device_outages (data_id, slave, round_time, utc_offset,\n"
    "reason), each write to a unit in device_writes (time, utc_offset, data_id, slave, source,\n"
    "principal, action, value, outcome); read by morla-history.\n"
    "Output: the host's lines on standard output, the first naming the link; every round line\n"
    "of a simulated unit says so. The module's own lines are not shown, only counted in the\n"
    "last lines, unless -v (standard error) or --module-log FILE|-.\n"
    "Numbers are shown as the shortest text that reads back as the unit's single-precision\n"
    "value (24.3); the document (document, cmd 801) is the module's own text.\n"
    "\n"
    "Actions, run in order after the settings; options may stand among them, and -- ends\n"
    "the options:\n"
    "  round                      one poll round\n"
    "  start, stop                start or stop the unit; the write is confirmed from its echo\n"
    "@SET_POINTS@"
    "  write REGISTER=VALUE[,VALUE...]\n"
    "                             write one register, or several from REGISTER on\n"
    "  result                     the last write's result: -1 pending, 1 confirmed, 3 not\n"
    "                             confirmed\n"
    "  document                   the data document (a round is polled first when none has\n"
    "                             completed yet)\n"
    "  get NAME|REGISTER          one member of the data document with its unit, e.g. get\n"
    "                             温度设定点 or get 768 (a round is polled first when none has\n"
    "                             completed yet); an unknown name gets a suggestion\n"
    "  value NAME                 the device's value query and its answer; this module\n"
    "                             answers 不支持变量 for every name (use get NAME)\n"
    "  commands                   list the named writes: signal ID, register, scale, range\n"
    "  names                      list the document's members: register, kind, unit, name\n"
    "                             and English gloss\n"
    "  cmd CODE[:INPUT]           one raw command (DeviceIoControl); INPUT is the text for 310\n"
    "                             and 320, comma-separated decimal 16-bit values for 206 and\n"
    "                             210, nothing for the others; 801 and 803 print the document,\n"
    "                             any other code (e.g. 0) queries the last write's result.\n"
    "                             cmd 320:140800280010 is start in configuration-file mode;\n"
    "                             cmd 310 goes to the module unchecked\n"
    "  sleep SECONDS              wait\n"
    "  unit SLAVE                 the actions after it are the unit's at SLAVE (with --unit)\n"
    "Action words must be valid UTF-8: one that is not is refused (status 2). Other bytes\n"
    "that are no UTF-8 (in a path, say) are shown as U+FFFD in JSON lines.\n"
    "\n"
    "Without actions it polls every --interval SECONDS (default 5, from round start to round\n"
    "start) until stopped, or --rounds N times, printing after each round its number and time,\n"
    "the key values and the active alarms. A failed round prints 'round N failed: ', the reason,\n"
    "the time and a hint; the next one follows. A run with an end (--rounds or actions) ends\n"
    "with a line that counts failed rounds and unconfirmed writes. With --json a run that\n"
    "fails ends with {\"type\":\"error\",\"error\":...,\"status\":N}.\n"
    "\n"
    "Units on one line (--unit, --units): one device per unit, each with its own data id,\n"
    "settings and INI file (DIR/ini/DATA_ID.ini before DIR/ini/morla.ini), driven in turn as a\n"
    "host does; each round goes round the units. Actions before any 'unit SLAVE' are every\n"
    "unit's in turn. Every line starts with 'unit SLAVE: ' and every JSON object holds \"unit\"\n"
    "and \"data_id\"; each unit ends with its own count, the run with a line naming the units\n"
    "that did not do all they were asked, and the exit status is the worst unit's. A unit that\n"
    "does not answer costs, for each try (1 + --retries), the answer timeout and as long again\n"
    "for a late answer to settle.\n"
    "\n"
    "The first SIGINT, SIGTERM or SIGHUP (or q in the live view) ends the run within a second\n"
    "(SIGHUP reopens nothing: it stops the run like SIGTERM), with its end line,\n"
    "abandoning an exchange under way; a second one, or a module call that does not return\n"
    "within that second, ends the process. A write to standard output, the trace or the module\n"
    "log that fails ends the run with status 1.\n"
    "\n"
    "Exit status:\n"
    "  0    done: every round completed and every write confirmed\n"
    "  1    a failure of the run: module, settings or input file, port, history, output\n"
    "  2    unusable arguments\n"
    "  3    a round failed (the unit did not answer, or answered wrongly)\n"
    "  4    a command was not carried out: no write sent, a write not confirmed, no such member\n"
    "       (with several units: 3 when any unit's round failed, else 4 when any unit's command)\n"
    "  128+N  stopped by signal N before the end (a run without an end stopped by SIGINT,\n"
    "       SIGTERM or SIGHUP ends as if done)\n";

// The named set points as the footer lists them, from their table: the unit, the usual range
// and the register's steps.
std::string SetPointHelp() {
  std::string help;
  for (const NamedWrite& w : NamedWrites()) {
    const SetPointRange* range = w.divisor != 0 ? RangeOf(w.words) : nullptr;
    if (range == nullptr) continue;
    char line[160];
    std::snprintf(line, sizeof line, "  %-26s the %s set point, %s to %s %s, steps of %s\n",
                  (std::string(w.words) + " VALUE").c_str(), range->what,
                  NumberText(range->low).c_str(), NumberText(range->high).c_str(), range->unit,
                  NumberText(1.0 / w.divisor).c_str());
    help += line;
  }
  return help +
         "                             a set point, as a decimal number; outside its usual\n"
         "                             range (up to what the register holds) only with --force\n";
}

std::string Footer() {
  std::string footer = kFooter;
  const std::string mark = "@SET_POINTS@";
  footer.replace(footer.find(mark), mark.size(), SetPointHelp());
  return footer;
}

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

// The keys of a unit's description that the host itself takes.
// clang-format off
constexpr UnitKey kDeviceKeys[] = {
    // name             repeatable  help
    {"data-id",         false,      "N: the device's data id (default: SLAVE)"},
    {"settings",        false,      "FILE: as --settings, for this device"},
    {"report-settings", false,      "FILE: as --report-settings, for this device"},
    {"fitted",          false,      "FILE: the signals this unit has fitted (default: all)"},
};
// clang-format on

// RTS driven around each request, as --rts names it.
struct RtsMode {
  const char* name;
  int mode;
};
constexpr RtsMode kRtsModes[] = {
    {"up", MODBUS_RTU_RTS_UP},
    {"down", MODBUS_RTU_RTS_DOWN},
};

// The descriptions of --unit and --units, in the order given; ends the run on a bad one.
std::vector<UnitDescription> DescribedUnits(const std::vector<std::string>& specs,
                                            const std::vector<std::string>& files) {
  const std::vector<UnitKey> keys = HostUnitKeys();
  std::vector<UnitDescription> described;
  std::string error;
  for (const std::string& text : specs) {
    UnitDescription unit;
    if (!ParseUnitDescription(text, keys, &unit, &error))
      Refuse("--unit " + Quoted(text) + ": " + error);
    unit.origin = "--unit " + text;
    described.push_back(std::move(unit));
  }
  for (const std::string& file : files) {
    if (!ReadUnitsFile(file, keys, &described, &error)) Refuse(error);
  }
  if (!CheckDistinctSlaves(described, &error)) Refuse(error);
  return described;
}

// One described unit as the host drives it, its files defaulting to those of `flat`.
HostUnit UnitOf(const UnitDescription& spec, const HostOptions& flat) {
  HostUnit unit;
  unit.slave = spec.slave;
  unit.origin = spec.origin;
  unit.data_id = static_cast<unsigned>(spec.slave);
  if (const std::string* id = spec.Find("data-id")) {
    int64_t value = 0;
    std::string error;
    if (!NumberArgument("data-id", *id, 0, std::numeric_limits<uint32_t>::max(), &value, &error)) {
      Refuse(spec.origin + ": " + error);
    }
    unit.data_id = static_cast<unsigned>(value);
  }
  const auto file = [&spec](const char* key, const std::string& fallback) {
    const std::string* given = spec.Find(key);
    return given != nullptr ? *given : fallback;
  };
  unit.settings = file("settings", flat.settings);
  unit.report_settings = file("report-settings", flat.report_settings);
  if (const std::string* fitted = spec.Find("fitted")) {
    std::string error;
    if (!ReadFittedSignals(*fitted, &unit.fitted, &error)) Refuse(spec.origin + ": " + error);
  }
  if (!flat.simulate) {
    for (const UnitKey& key : SimulatedUnitKeys()) {
      if (spec.Find(key.name) != nullptr) {
        Refuse(spec.origin + ": " + key.name + "= belongs to --simulate");
      }
    }
  }
  unit.spec = spec;
  return unit;
}

// The units of --unit and --units as the host drives them; ends the run on a bad description.
std::vector<HostUnit> NamedUnits(const std::vector<std::string>& specs,
                                 const std::vector<std::string>& files, const HostOptions& flat) {
  std::vector<HostUnit> units;
  for (const UnitDescription& spec : DescribedUnits(specs, files)) {
    HostUnit unit = UnitOf(spec, flat);
    for (const HostUnit& other : units) {
      if (other.data_id == unit.data_id) {
        Refuse("data id " + std::to_string(unit.data_id) + " given twice (" + other.origin +
               " and " + unit.origin + "): each device keeps its own settings and history");
      }
    }
    units.push_back(std::move(unit));
  }
  return units;
}

// The option values as typed, read into HostOptions once CLI11 has taken them.
struct OptionTexts {
  std::string data_id, baud, parity, tcp, slave, timeout, retries, interval, rounds, serial;
  std::string data_bits, stop_bits, rts, rts_delay, history_keep, names, signals;
  std::vector<std::string> faults, unit_descriptions, unit_files;
  bool json = false;
  bool watch = false;
};

// The device: the module, its data id and settings.
void DeviceOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  app->option_defaults()->group("Device");
  app->add_option("--module", options->module, DefaultModuleHelp())->type_name("PATH");
  app->add_option("--data-id", texts->data_id, "the device's data id, 0 to 4294967295 (default 1)")
      ->type_name("N");
  app->add_option("--settings", options->settings,
                  "the JSON settings value (default {}), at most " + SizeText(kMostSettingsBytes))
      ->type_name("FILE");
  app->add_option("--workdir", options->workdir,
                  "working directory of the run; the INI settings file is DIR/ini/, at most " +
                      SizeText(kMostSettingsBytes))
      ->type_name("DIR");
  app->add_option("--report-settings", options->report_settings,
                  "report settings of analog values, filled in before the first round")
      ->type_name("FILE");
}

// The link, first the serial line.
void SerialLinkOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  app->option_defaults()->group("Link (one of; --simulate is the default)");
  app->add_option("--serial", texts->serial, "Modbus RTU on a serial port")->type_name("DEV");
  app->add_option("--baud", texts->baud, "speed of the serial line, 50 to 4000000 (default 9600)")
      ->type_name("B");
  app->add_option("--parity", texts->parity, "parity of the serial line: N, E or O (default N)")
      ->type_name("P");
  app->add_option("--data-bits", texts->data_bits,
                  "data bits of the serial line, 5 to 8 (default 8)")
      ->type_name("N");
  app->add_option("--stop-bits", texts->stop_bits,
                  "stop bits of the serial line, 1 or 2 (default 1)")
      ->type_name("N");
  app->add_flag("--rs485", options->link.rs485,
                "the serial port's RS-485 mode (an adapter that takes it from the host)");
  app->add_option("--rts", texts->rts, "drive RTS around each request: up or down (default: not)")
      ->type_name("MODE");
  app->add_option("--rts-delay", texts->rts_delay,
                  "RTS held before and after a request, in microseconds")
      ->type_name("US");
}

// The link: TCP or the simulated unit, and what every link takes.
void OtherLinkOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  app->add_option("--tcp", texts->tcp, "Modbus TCP (PORT defaults to 502)")
      ->type_name("HOST[:PORT]");
  app->add_flag("--simulate", options->simulate,
                "the simulated unit, in this process, spoken to in RTU on a pty");
  app->add_option("--registers", options->registers,
                  "the simulated unit's register values (see morla-sim --help)")
      ->type_name("FILE");
  app->add_flag("--empty", options->empty_unit,
                "the simulated unit's registers not in --registers are 0, not a running unit's");
  app->add_flag("--model", options->model,
                "the simulated unit at work: its values move each round (see morla-sim --help)");
  app->add_option("--fault", texts->faults,
                  "make the simulated unit misbehave (KIND below); may be given more than once")
      ->type_name("KIND")
      // One trigger per --fault, so that the actions after it stay actions.
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("--slave", texts->slave,
                  "slave address (unit id) of the unit, 1 to 247 (default 1)")
      ->type_name("N");
  app->add_option("--timeout-ms", texts->timeout,
                  "answer timeout from the request's last character, 1 to 600000\n"
                  "(default 1000; below 5000 baud twice the longest answer's time)")
      ->type_name("N");
  app->add_option("--retries", texts->retries,
                  "send a request again up to N times, 0 to 10, after no answer within the\n"
                  "timeout or a damaged one (default 2, with --simulate 0)")
      ->type_name("N");
}

// Several units on the line.
void UnitsOptions(CLI::App* app, OptionTexts* texts) {
  app->option_defaults()->group("Units on one line (instead of --slave and --data-id)");
  app->add_option("--unit", texts->unit_descriptions,
                  "one unit, driven in turn with the others; may be given more than once:\n"
                  "SLAVE[:KEY=VALUE,...] with the keys\n" +
                      UnitKeyHelp(HostUnitKeys()))
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app->add_option("--units", texts->unit_files,
                  "the units of FILE, one SPEC a line ('#' a comment)")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// What a run keeps: the trace and the history.
void RecordsOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  app->option_defaults()->group("Records");
  app->add_option("--trace", options->trace,
                  "every call the module makes into the host, as JSON lines")
      ->type_name("FILE");
  app->add_option("--history", options->history,
                  "the device history in SQLite, one row per saved record")
      ->type_name("FILE");
  app->add_option("--history-keep", texts->history_keep,
                  "keep the history's records and failed rounds of the last DAYS days; older "
                  "ones are deleted once a day")
      ->type_name("DAYS");
  app->add_flag("--resume", options->resume,
                "give the newest record in the history back first (LoadFromCache)");
  app->add_option("--cache", options->cache, "the same from a raw record file (1031 bytes)")
      ->type_name("FILE");
}

// How the run goes and what it prints.
void RunOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  app->option_defaults()->group("Run and output");
  app->add_option("--signals", texts->signals,
                  "the members a round line, --json and --watch show: names or registers,\n"
                  "comma-separated, or a FILE of one a line (# comments)")
      ->type_name("NAMES|FILE");
  app->add_option("--names", texts->names,
                  "en: text lines show a member's English gloss beside its name (default zh)")
      ->type_name("LANG");
  app->add_option("--rounds", texts->rounds, "poll N times, then end (default: until stopped)")
      ->type_name("N");
  app->add_option("--interval", texts->interval,
                  "period of the polls, round start to round start (default 5)")
      ->type_name("SECONDS");
  app->add_flag("--force", options->force,
                "write a set point outside its usual range (see the actions)");
  app->add_flag("-j,--json", texts->json, "every line of the host one JSON object (JSON Lines)");
  app->add_flag(
      "--watch", texts->watch,
      "a live view on the terminal: the units, start, stop and set points from the keys; q quits");
  app->add_flag("-v,--verbose", options->verbose, "the module's own lines on standard error");
  app->add_option("--module-log", options->module_log,
                  "the module's own lines: FILE, or - among the host's (default: counted only)")
      ->type_name("FILE");
  // Read before the command line by ConfigFileWords, which CLI11's own reader would not bound.
  app->add_option("--config", "options from FILE first: KEY = VALUE lines, KEY a long option")
      ->type_name("FILE")
      ->group("Run and output");
  app->add_flag("--check-config", options->check_config,
                "read and check the options and every file they name, then exit 0 or 1; opens "
                "no line, port or broker");
}

// The options and their help, each writing into `options` or, for a text read further,
// `texts`.
void DescribeOptions(CLI::App* app, HostOptions* options, OptionTexts* texts) {
  AddStandardFlags(*app);
  // An option given twice takes its last value, as getopt-style tools do.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->formatter(std::make_shared<HostFormatter>());
  app->get_formatter()->column_width(27);
  app->footer(Footer() + "\n\nFaults of the simulated unit (--fault KIND):\n" + FaultHelp());

  DeviceOptions(app, options, texts);
  SerialLinkOptions(app, options, texts);
  OtherLinkOptions(app, options, texts);
  UnitsOptions(app, texts);
  RecordsOptions(app, options, texts);
  RunOptions(app, options, texts);
  AddMonitorOptions(app, &options->monitor);
}

// Options anywhere among the actions: the words of `argv` that are options, with their values,
// go to `options`, the rest to `words`. The words an action takes as its arguments stay its own
// even when they look like an option ("set humidity -20"); "--" ends the options.
void SplitArguments(const CLI::App& app, int argc, char** argv, std::vector<std::string>* options,
                    std::vector<std::string>* words) {
  std::size_t owed = 0;  // words still owed to the last action as its arguments
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (owed > 0) {
      --owed;
      words->push_back(word);
      continue;
    }
    if (word == "--") {
      words->insert(words->end(), argv + i + 1, argv + argc);
      return;
    }
    if (word.size() < 2 || word[0] != '-') {
      words->push_back(word);
      owed = ActionArguments(word);
      continue;
    }
    const CLI::Option* option = app.get_option_no_throw(word.substr(0, word.find('=')));
    const bool help = word == "-h" || word == "--help" || word == "--version";
    if (option == nullptr && !help) Refuse("unknown option " + Quoted(word));
    // CLI11 would take the next word as the value of an empty "--name=", even an option.
    if (option != nullptr && option->get_expected_min() > 0 && word.back() == '=') {
      Refuse(Quoted(word) + " gives no value");
    }
    options->push_back(word);
    if (option != nullptr && option->get_expected_min() > 0 &&
        word.find('=') == std::string::npos && i + 1 < argc) {
      options->push_back(argv[++i]);
    }
  }
}

// CLI11 reads the options; --help and --version end the program here.
void ParseWith(CLI::App* app, std::vector<std::string> options) {
  std::reverse(options.begin(), options.end());  // CLI11 takes them last first
  try {
    app->parse(options);
  } catch (const CLI::CallForHelp& e) {
    int status = 0;
    AnswerStandardFlag(*app, e, &status);
    std::exit(status);
  } catch (const CLI::CallForVersion& e) {
    int status = 0;
    AnswerStandardFlag(*app, e, &status);
    std::exit(status);
  } catch (const CLI::ArgumentMismatch& e) {
    Refuse(OptionOfMismatch(e.what()) + " needs a value");
  } catch (const CLI::ParseError& e) {
    Refuse(Shortened(e.what()));
  }
}

// "HOST[:PORT]", Modbus's own port 502 when none is given.
void ReadTcp(const std::string& tcp, LinkSettings* link) {
  const std::size_t colon = tcp.rfind(':');
  if (tcp.empty() || colon == 0) Refuse("--tcp expects HOST[:PORT], got " + Quoted(tcp));
  link->kind = LinkSettings::kTcp;
  link->host = tcp.substr(0, colon);
  link->port = colon == std::string::npos
                   ? std::to_string(kModbusTcpPort)
                   : std::to_string(NumberOption("--tcp port", tcp.substr(colon + 1), 1, 65535));
}

// The numbers, the link and the fault triggers from their texts.
// The serial line's options.
void ReadSerialTexts(const CLI::App& app, const OptionTexts& texts, HostOptions* options) {
  if (app.count("--serial") > 0) {
    options->link.kind = LinkSettings::kSerial;
    options->link.device = texts.serial;
  }
  if (!texts.baud.empty())
    options->link.baud = static_cast<int>(NumberOption("--baud", texts.baud, 50, 4000000));
  if (app.count("--parity") > 0 && !ParseParity(texts.parity, &options->link.parity)) {
    Refuse("--parity expects N, E or O, got " + Quoted(texts.parity));
  }
  if (!texts.data_bits.empty()) {
    options->link.data_bits = static_cast<int>(NumberOption("--data-bits", texts.data_bits, 5, 8));
  }
  if (!texts.stop_bits.empty()) {
    options->link.stop_bits = static_cast<int>(NumberOption("--stop-bits", texts.stop_bits, 1, 2));
  }
  if (app.count("--rts") > 0) {
    const RtsMode* mode = nullptr;
    for (const RtsMode& m : kRtsModes) {
      if (texts.rts == m.name) mode = &m;
    }
    if (mode == nullptr) Refuse("--rts expects up or down, got " + Quoted(texts.rts));
    options->link.rts = mode->mode;
  }
  if (!texts.rts_delay.empty()) {
    options->link.rts_delay_us =
        static_cast<int>(NumberOption("--rts-delay", texts.rts_delay, 0, 1000000));
  }
}

void ReadTexts(const CLI::App& app, const OptionTexts& texts, HostOptions* options) {
  if (!texts.data_id.empty()) {
    options->data_id = static_cast<unsigned>(
        NumberOption("--data-id", texts.data_id, 0, std::numeric_limits<uint32_t>::max()));
  }
  ReadSerialTexts(app, texts, options);
  if (app.count("--tcp") > 0) ReadTcp(texts.tcp, &options->link);
  for (const std::string& fault : texts.faults) {
    std::string error;
    if (!ParseFault(fault, &options->faults, &error)) Refuse(error);
  }
  if (!texts.slave.empty())
    options->link.slave = static_cast<int>(NumberOption("--slave", texts.slave, 1, 247));
  if (!texts.timeout.empty()) {
    options->link.timeout_ms =
        static_cast<int>(NumberOption("--timeout-ms", texts.timeout, 1, 600000));
  } else {
    options->link.timeout_ms = DefaultTimeoutMs(options->link);
  }
  if (!texts.interval.empty()) {
    std::string error;
    if (!SecondsArgument("--interval", texts.interval, &options->interval, &error)) Refuse(error);
  }
  if (app.count("--rounds") > 0) {
    options->rounds =
        NumberOption("--rounds", texts.rounds, 0, std::numeric_limits<int64_t>::max());
  }
  if (app.count("--history-keep") > 0) {
    options->history_keep_days =
        static_cast<int>(NumberOption("--history-keep", texts.history_keep, 1, 36500));
  }
}

// `line` without its comment (a "#" at the start or after a blank: names hold "#", as
// "1#回风温度") and the blanks around what is left.
std::string Uncommented(std::string line) {
  for (std::size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1)) {
    if (at == 0 || std::isspace(static_cast<unsigned char>(line[at - 1]))) {
      line.erase(at);
      break;
    }
  }
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  const auto first = std::find_if_not(line.begin(), line.end(), blank);
  return std::string(first, line.end());
}

// The words of --signals: the lines of a file, or a comma-separated list.
std::vector<std::string> SignalWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  std::string content;
  std::string reason;
  const ReadRefusal refusal =
      ReadBounded(text, FileKind::kPlain, kMostLineFileBytes, &content, &reason);
  if (refusal == ReadRefusal::kTooLarge || refusal == ReadRefusal::kNotRegular) {
    Refuse("cannot read the --signals file " + Shortened(text) + ": " + reason);
  }
  if (refusal == ReadRefusal::kNone) {
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
    std::istringstream file(content);
    while (std::getline(file, word)) {
      word = Uncommented(word);
      if (!word.empty()) words.push_back(word);
    }
    return words;
  }
  std::stringstream list(text);
  while (std::getline(list, word, ',')) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// The members --signals names, each by its name or its register. One that names no member ends
// the run with a suggestion.
std::vector<std::string> ChosenSignals(const std::string& text) {
  std::vector<std::string> names;
  for (const std::string& word : SignalWords(text)) {
    const MemberName* member = FindMember(word);
    if (member == nullptr) {
      const std::string meant = SuggestMember(word);
      Refuse("--signals: no member " + Quoted(word) + " in the data document" +
             (meant.empty() ? "" : "; did you mean " + meant + "?"));
    }
    names.push_back(member->name);
  }
  if (names.empty()) Refuse("--signals names no member");
  return names;
}

// The link's retries and what the output shows, once the link is known.
void ReadOutputChoices(const OptionTexts& texts, HostOptions* options) {
  // A simulated unit loses no frame it is not told to: its faults show unretried unless asked.
  options->link.retries = texts.retries.empty()
                              ? (options->simulate ? 0 : kDefaultRetries)
                              : static_cast<int>(NumberOption("--retries", texts.retries, 0, 10));
  if (!texts.signals.empty()) options->signals = ChosenSignals(texts.signals);
  if (texts.names.empty()) return;
  if (texts.names != "en" && texts.names != "zh") {
    Refuse("--names expects en or zh, got " + Quoted(texts.names));
  }
  options->english_names = texts.names == "en";
}

// The link options that exclude or need each other.
void CheckLinks(const CLI::App& app, HostOptions* options) {
  const std::size_t links = app.count("--serial") + app.count("--tcp") + app.count("--simulate");
  if (links > 1) Refuse("give at most one of --serial, --tcp and --simulate");
  if (links == 0) options->simulate = options->simulated_by_default = true;
  if ((app.count("--registers") > 0 || app.count("--fault") > 0 || app.count("--empty") > 0 ||
       app.count("--model") > 0) &&
      !options->simulate) {
    Refuse("--registers, --fault, --empty and --model belong to --simulate");
  }
  if (app.count("--tcp") > 0 &&
      (options->link.rs485 || app.count("--rts") > 0 || app.count("--rts-delay") > 0)) {
    Refuse("--rs485, --rts and --rts-delay belong to a serial line");
  }
}

// The units of the run: those of --unit and --units, or the one of --slave and --data-id.
void ChooseUnits(const CLI::App& app, const OptionTexts& texts, HostOptions* options) {
  if (!texts.unit_descriptions.empty() || !texts.unit_files.empty()) {
    if (app.count("--slave") > 0 || app.count("--data-id") > 0) {
      Refuse("give --slave and --data-id, or --unit and --units, not both");
    }
    options->units = NamedUnits(texts.unit_descriptions, texts.unit_files, *options);
    if (options->units.empty()) Refuse("the units file names no unit");
    options->named_units = true;
    options->link.slave = options->units.front().slave;
    if (options->units.size() > 1 && app.count("--cache") > 0) {
      Refuse("--cache gives one record back to one unit; give --resume with --history");
    }
  } else {
    HostUnit unit;
    unit.slave = options->link.slave;
    unit.data_id = options->data_id;
    unit.settings = options->settings;
    unit.report_settings = options->report_settings;
    options->units.push_back(std::move(unit));
  }
}

// The output style of --json and --watch.
void ChooseStyle(const OptionTexts& texts, HostOptions* options) {
  if (texts.json && texts.watch) Refuse("give --json or --watch, not both");
  if (texts.watch) {
    if (isatty(STDOUT_FILENO) == 0) Refuse("--watch needs a terminal on standard output");
    if (options->module_log == "-" || (options->verbose && options->module_log.empty())) {
      Refuse("--watch keeps the terminal; give --module-log FILE for the module's lines");
    }
    options->style = OutputStyle::kWatch;
  }
  if (texts.json) options->style = OutputStyle::kJson;
}

// The options that exclude or need each other, and the output style.
void CheckCombinations(const CLI::App& app, const OptionTexts& texts, HostOptions* options) {
  CheckLinks(app, options);
  ChooseUnits(app, texts, options);
  if (app.count("--resume") > 0 && app.count("--history") == 0) {
    Refuse("--resume needs --history");
  }
  if (app.count("--history-keep") > 0 && app.count("--history") == 0) {
    Refuse("--history-keep needs --history");
  }
  if (options->resume && app.count("--cache") > 0) Refuse("give --resume or --cache, not both");
  if (!options->words.empty() && options->rounds >= 0) {
    Refuse("--rounds polls without actions; give one or the other");
  }
  ChooseStyle(texts, options);
}

}  // namespace

std::vector<UnitKey> HostUnitKeys() {
  std::vector<UnitKey> keys(std::begin(kDeviceKeys), std::end(kDeviceKeys));
  for (const UnitKey& key : SimulatedUnitKeys()) keys.push_back(key);
  return keys;
}

HostOptions ParseOptions(int argc, char** argv) {
  HostOptions options;
  OptionTexts texts;
  CLI::App app(kDescription, "morla-host");
  DescribeOptions(&app, &options, &texts);
  std::vector<std::string> option_words;
  SplitArguments(app, argc, argv, &option_words, &options.words);
  const bool answers_only = std::any_of(option_words.begin(), option_words.end(), [](auto& word) {
    return word == "-h" || word == "--help" || word == "--version";
  });
  const std::string config = ConfigPath(option_words);
  if (!config.empty() && !answers_only) {
    const std::vector<std::string> from_file = ConfigFileWords(app, config, option_words);
    option_words.insert(option_words.begin(), from_file.begin(), from_file.end());
  }
  ParseWith(&app, option_words);
  options.config = config;
  ReadTexts(app, texts, &options);
  CheckCombinations(app, texts, &options);
  ReadOutputChoices(texts, &options);
  std::string monitor_error;
  if (!CheckMonitorOptions(&options.monitor, &monitor_error)) Refuse(monitor_error);
  return options;
}

namespace {

// Whether one of `flags` is among the options of `argv`, before any "--".
bool FlagGiven(int argc, char** argv, std::initializer_list<const char*> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return false;
    for (const char* flag : flags) {
      if (word == flag) return true;
    }
  }
  return false;
}

}  // namespace

bool JsonAsked(int argc, char** argv) { return FlagGiven(argc, argv, {"--json", "-j"}); }

bool CheckConfigAsked(int argc, char** argv) { return FlagGiven(argc, argv, {"--check-config"}); }

LinkName LinkNameOf(const HostOptions& options) {
  if (options.simulate) return SimulatedLinkName(options.simulated_by_default);
  std::vector<int> slaves;
  if (options.named_units) {
    for (const HostUnit& unit : options.units) slaves.push_back(unit.slave);
  }
  return NameOf(options.link, slaves);
}

}  // namespace morla_tools
