#include "tools/simulator/sim_options.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <utility>

#include "tools/common/bus_units.h"
#include "tools/common/cli_support.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_tools {
namespace {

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

// The option texts as given, checked once the command line is read whole.
struct GivenTexts {
  std::string baud, parity, data_bits, stop_bits, slave, latency, max_clients, units_file;
  std::vector<std::string> faults, unit_texts;
  bool list = false;
};

// The command line, checked as a whole; a problem throws the one-line reason.
struct UsageError {
  std::string problem;
  bool hint = true;  // a problem of the command line, not of a file it names
};

void CheckNumber(const std::string& option, const std::string& text, int64_t min, int64_t max,
                 const std::string& expected, int64_t* value) {
  if (text.empty()) return;
  if (!ParseInt(text, min, max, value)) {
    throw UsageError{option + " expects " + expected + ", got '" + text + "'"};
  }
}

// The units to serve: those of --unit and --units, or the one at --slave.
void BuildUnits(const std::vector<std::string>& unit_texts, const std::string& units_file,
                bool slave_given, SimOptions* options) {
  const std::vector<UnitKey>& keys = SimulatedUnitKeys();
  std::vector<UnitDescription> specs;
  std::string error;
  for (const std::string& text : unit_texts) {
    UnitDescription spec;
    if (!ParseUnitDescription(text, keys, &spec, &error)) {
      throw UsageError{"--unit " + Quoted(text) + ": " + error};
    }
    spec.origin = "--unit " + text;
    specs.push_back(std::move(spec));
  }
  if (!units_file.empty()) {
    if (!ReadUnitsFile(units_file, keys, &specs, &error)) {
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
    UnitDescription single;
    single.slave = static_cast<int>(options->slave);
    specs.push_back(single);  // without an origin: its errors are those of the options
  }
  if (!CheckDistinctSlaves(specs, &error)) throw UsageError{error};
  for (const UnitDescription& spec : specs) {
    SimulatedUnit unit;
    if (!MakeSimulatedUnit(spec, options->defaults, &unit, &error)) {
      throw UsageError{error, false};  // it names the description or file it comes from
    }
    if (const FaultTrigger* t = unit.faults.RtuOnly(); t && !options->tcp.empty()) {
      throw UsageError{(spec.origin.empty() ? "" : spec.origin + ": ") + "fault '" + t->name +
                       "' needs an RTU line, not --tcp"};
    }
    options->units.push_back(std::move(unit));
  }
}

void AddLineOptions(CLI::App& app, SimOptions* options, GivenTexts* given) {
  const char* line = "Line (one of)";
  app.add_option("--serial", options->serial, "Modbus RTU on the serial port DEV")
      ->type_name("DEV")
      ->group(line);
  app.add_option("--baud", given->baud, "speed (default 9600)")->type_name("B")->group(line);
  app.add_option("--parity", given->parity, "N, E or O (default N)")->type_name("P")->group(line);
  app.add_option("--data-bits", given->data_bits, "5 to 8 (default 8)")
      ->type_name("D")
      ->group(line);
  app.add_option("--stop-bits", given->stop_bits, "1 or 2 (default 1)")
      ->type_name("S")
      ->group(line);
  app.add_option("--tcp", options->tcp,
                 "Modbus TCP on HOST (default 127.0.0.1); port 0 picks a free port")
      ->type_name("[HOST:]PORT")
      ->group(line);
  app.add_option("--pty", options->pty, "Modbus RTU on a new pseudo-terminal, linked at LINK")
      ->type_name("LINK")
      ->group(line);
  app.add_flag("--line-timing", options->timing.paced,
               "keep the line's real timing at --baud and the character format (below)")
      ->group(line);
  app.add_option("--latency", given->latency,
                 "with --line-timing, the units answer MS after a request (default " +
                     std::to_string(kDefaultLatencyMs) + ")")
      ->type_name("MS")
      ->group(line);
  app.add_option(
         "--max-clients", given->max_clients,
         "--tcp serves N clients at once (default " + std::to_string(kDefaultMaxClients) + ")")
      ->type_name("N")
      ->group(line);
}

void AddUnitOptions(CLI::App& app, SimOptions* options, GivenTexts* given) {
  const char* units = "Units";
  app.add_option("--unit", given->unit_texts,
                 "a unit at its own slave address; may be given more than once (below)")
      ->type_name("SLAVE[:KEY=VALUE,...]")
      ->allow_extra_args(false)
      ->group(units);
  app.add_option("--units", given->units_file, "the units, one description per line (below)")
      ->type_name("FILE")
      ->group(units);
  app.add_option("--slave", given->slave,
                 "without --unit, the one unit's slave address, 1 to 247 (default 1)")
      ->type_name("N")
      ->group(units);
  app.add_option("--registers", options->defaults.registers,
                 "register values laid over the running unit (see below)")
      ->type_name("FILE")
      ->group(units);
  app.add_flag("--empty", options->defaults.empty, "start from a unit whose registers are all 0")
      ->group(units);
  app.add_flag("--model", options->defaults.model,
               "a unit at work: values move each poll round (below)")
      ->group(units);
  app.add_option("--fault", given->faults,
                 "misbehave, for tests (KIND below); may be given more than once")
      ->type_name("KIND")
      ->allow_extra_args(false)
      ->group(units);
}

// The line's numbers and character format, and the faults, from their texts.
void CheckLineTexts(const GivenTexts& given, SimOptions* options) {
  CheckNumber("--baud", given.baud, 50, 4000000, "a speed", &options->baud);
  if (!given.parity.empty() && !ParseParity(given.parity, &options->parity)) {
    throw UsageError{"--parity expects N, E or O, got '" + given.parity + "'"};
  }
  CheckNumber("--data-bits", given.data_bits, 5, 8, "5 to 8", &options->data_bits);
  CheckNumber("--stop-bits", given.stop_bits, 1, 2, "1 or 2", &options->stop_bits);
  CheckNumber("--slave", given.slave, 1, 247, "1 to 247", &options->slave);
  int64_t number = options->timing.latency_ms;
  CheckNumber("--latency", given.latency, 0, 60000, "0 to 60000 milliseconds", &number);
  options->timing.latency_ms = static_cast<int>(number);
  number = options->limits.max_clients;
  CheckNumber("--max-clients", given.max_clients, 1, 1000, "1 to 1000", &number);
  options->limits.max_clients = static_cast<int>(number);
  options->timing.baud = static_cast<int>(options->baud);
  options->timing.parity = options->parity;
  options->timing.data_bits = static_cast<int>(options->data_bits);
  options->timing.stop_bits = static_cast<int>(options->stop_bits);
  for (const std::string& fault : given.faults) {
    std::string error;
    if (!ParseFault(fault, &options->defaults.faults, &error)) throw UsageError{error};
  }
}

// The options that belong together, and the units they describe.
void CheckCombination(const GivenTexts& given, SimOptions* options) {
  const int lines = !options->serial.empty() + !options->tcp.empty() + !options->pty.empty();
  if (lines != 1) throw UsageError{"give exactly one of --serial, --tcp and --pty"};
  if (options->timing.paced && !options->tcp.empty()) {
    throw UsageError{"--line-timing needs a serial line (--serial or --pty), not --tcp"};
  }
  if (!given.latency.empty() && !options->timing.paced) {
    throw UsageError{"--latency belongs to --line-timing"};
  }
  if (!given.max_clients.empty() && options->tcp.empty()) {
    throw UsageError{"--max-clients belongs to --tcp"};
  }
  if (!options->defaults.registers.empty()) {
    // Read here only to refuse it at once, in the reader's words.
    RegisterValues probe;
    std::string error;
    if (!ReadRegisterFile(options->defaults.registers, &probe, &error)) {
      throw UsageError{error, false};
    }
  }
  BuildUnits(given.unit_texts, given.units_file, !given.slave.empty(), options);
}

int Usage(const std::string& problem) {
  std::cerr << "morla-sim: " << problem << " (see morla-sim --help)" << std::endl;
  return kExitUsage;
}

}  // namespace

std::optional<int> ParseSimOptions(int argc, char** argv, SimOptions* options) {
  GivenTexts given;
  CLI::App app{kDescription, "morla-sim"};
  AddStandardFlags(app);
  std::string footer = kFooter;
  footer.replace(footer.find("%KEYS%"), 6, UnitKeyHelp(SimulatedUnitKeys()));
  app.footer(footer + "\n\nFaults (--fault KIND):\n" + FaultHelp());
  app.get_formatter()->column_width(26);
  AddLineOptions(app, options, &given);
  AddUnitOptions(app, options, &given);
  app.add_flag("--verbose", options->verbose, "one line per request and answer");
  app.add_flag("--list-registers", given.list,
               "print the register blocks and named registers, and exit");
  try {
    app.parse(argc, argv);
    CheckLineTexts(given, options);
    if (given.list) {
      std::cout << RegisterListing();
      return StandardOutputStatus("morla-sim");
    }
    CheckCombination(given, options);
  } catch (const CLI::ExtrasError&) {
    const std::vector<std::string> extras = app.remaining();
    const std::string first = extras.empty() ? std::string() : extras.front();
    return Usage((first.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + first +
                 "'");
  } catch (const CLI::ParseError& e) {
    int status = 0;
    if (AnswerStandardFlag(app, e, &status)) return status;
    return Usage(e.what());
  } catch (const UsageError& e) {
    if (e.hint) return Usage(e.problem);
    std::cerr << "morla-sim: " << e.problem << std::endl;
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace morla_tools
