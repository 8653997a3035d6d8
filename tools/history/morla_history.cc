// morla-history: the device history as a person reads it. Each stored record is handed to a
// fresh device of the module (LoadFromCache, no host behind it) and the module's own data
// document for it is written out as CSV or JSON Lines, or plotted with gnuplot. The module is
// the only decoder of the registers.
#include <fcntl.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/commands.h"
#include "tools/common/cli_support.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/common/unit_registers.h"

namespace {

using morla_tools::kExitFailure;
using morla_tools::kExitUsage;

// The document's own time member: a record given back is stamped anew by the module, so it
// shows the moment of the export; the round's time is the first column instead.
constexpr char kUpdateTime[] = "更新时间";
// The alarms again, as an object of booleans; the alarm members carry the same states as text.
constexpr char kAlertArray[] = "AlertArray";

// Plotted when --plot is given without --signals: return air against its set point.
const std::vector<std::string> kDefaultPlotSignals = {"1#回风温度", "温度设定点"};

const char kDescription[] =
    "Reads the device history that morla-host --history writes and gives each stored record as\n"
    "the module decodes it: the data document of a device that was given the record back\n"
    "(LoadFromCache). CSV has the round's time (ISO 8601, with its offset from UTC where the\n"
    "history recorded it) in the first column and one column per signal; JSON Lines has one\n"
    "object per record with time, data_id, kind and the chosen members of the document.\n";

const char kFooter[] =
    "Records given back at start (kind \"reload\": the registers of an earlier round under the\n"
    "restart time) are left out unless --reloads is given.\n"
    "TIME is local time as the history stores it: YYYY-MM-DD, YYYY-MM-DD HH:MM or\n"
    "YYYY-MM-DD[T ]HH:MM:SS; --to YYYY-MM-DD includes that whole day.\n"
    "Exit status: 0 done, 1 a failure (module, history, plot), 2 unusable arguments.";

struct UsageError {
  std::string problem;
};
struct Failure {
  std::string problem;
};

// "2026-12-18", "2026-12-18 18:05" or "2026-12-18T18:05:09" as round_time's form; a missing
// time is the start of the day, or its end for an upper limit.
std::string TimeLimit(const std::string& option, const std::string& text, bool upper) {
  const std::string refused =
      option + " expects YYYY-MM-DD[ HH:MM[:SS]] (local time), got '" + text.substr(0, 40) + "'";
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  std::string time = text;
  if (time.size() > 10 && time[10] == 'T') time[10] = ' ';
  if (time.size() == 10) time += upper ? " 23:59:59" : " 00:00:00";
  if (time.size() == 16) time += upper ? ":59" : ":00";
  if (time.size() != shape.size()) throw UsageError{refused};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (shape[i] == 'd' ? !digit : time[i] != shape[i]) throw UsageError{refused};
  }
  return time;
}

std::vector<std::string> SplitList(const std::vector<std::string>& lists) {
  std::vector<std::string> names;
  for (const std::string& list : lists) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = list.find(',', start);
      const std::string name = list.substr(start, comma - start);
      if (!name.empty()) names.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return names;
}

// Decodes records with the module: one fresh device per record, as a device builds its
// document once per round time and records given back within one second share one.
class Decoder {
 public:
  explicit Decoder(const std::string& module_path) {
    std::string error;
    if (module_.Load(module_path, &error) == nullptr) throw Failure{error};
  }

  Json::Value Document(const std::string& record) {
    std::unique_ptr<SPModbus> device = module_.CreateDevice();
    if (device == nullptr) throw Failure{"the module gives no device to decode with"};
    Json::Value settings;
    // The keyed alarm-ID mode reads no settings file and runs no threshold pass.
    settings["appSetting"]["b_mode"] = 3;
    device->InitSetting(settings);
    if (device->LoadFromCache(record) != 1) return Json::Value();
    std::vector<char> text(1 << 20);
    int length = 0;
    const int result = device->DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                                               static_cast<int>(text.size()), length);
    if (result != 0 || length <= 0 || length > static_cast<int>(text.size())) {
      throw Failure{"the module gave no document for a stored record"};
    }
    Json::Value document;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + length, &document, &errors) ||
        !document.isObject()) {
      throw Failure{"the module's document is not a JSON object"};
    }
    return document;
  }

 private:
  morla_tools::LoadedModule module_;
};

// The module writes its diagnostic lines on standard output; they go to /dev/null, and the
// export to a descriptor of its own.
FILE* TakeStandardOutput() {
  std::fflush(stdout);
  std::cout.flush();
  const int out = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) throw Failure{"cannot set up output"};
  close(null);
  return fdopen(out, "w");
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// A value as a spreadsheet shows it: the module's single-precision quotients with the digits
// they have (25.3, not 25.299999237060547); texts as they are.
std::string ValueText(const Json::Value& value) {
  if (value.isNumeric()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value.asDouble());
    return text;
  }
  if (value.isString()) return value.asString();
  return "";
}

std::string IsoTime(const morla_tools::HistoryRow& row) {
  std::string time = row.round_time;
  if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
  return time + row.utc_offset;
}

std::string GnuplotText(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

struct Point {
  std::string time;  // local, "YYYY-MM-DDTHH:MM:SS"
  std::vector<double> values;
};

void Plot(const std::string& file, int width, int height, const std::vector<std::string>& signals,
          const std::vector<Point>& points, const std::string& offset) {
  if (points.empty()) throw Failure{"no records to plot in the chosen range"};
  std::ostringstream script;
  script << "set terminal pngcairo size " << width << "," << height
         << " font \"WenQuanYi Micro Hei,10\" noenhanced\n"
         << "set output \"" << GnuplotText(file) << "\"\n"
         << "set datafile separator \"\\t\"\n"
         << "set xdata time\nset timefmt \"%Y-%m-%dT%H:%M:%S\"\n"
         << "set format x \"%H:%M:%S\\n%Y-%m-%d\"\n"
         << "set xlabel \""
         << GnuplotText("local time" + (offset.empty() ? "" : " (UTC" + offset + ")"))
         << "\"\nset grid\nset rmargin 8\nset key outside top center horizontal\n"
         << "$data << EOD\n";
  for (const Point& p : points) {
    script << p.time;
    for (double v : p.values) script << "\t" << v;
    script << "\n";
  }
  script << "EOD\nplot";
  for (std::size_t i = 0; i < signals.size(); ++i) {
    script << (i == 0 ? " " : ", ") << "$data using 1:" << i + 2 << " with linespoints pt 7 ps 0.5"
           << " lw 2 title \"" << GnuplotText(signals[i]) << "\"";
  }
  script << "\n";
  // gnuplot says little about a file it cannot write; this says which and why.
  if (FILE* probe = std::fopen(file.c_str(), "w")) {
    std::fclose(probe);
  } else {
    throw Failure{"cannot write the plot " + file + ": " + std::strerror(errno)};
  }
  char messages[] = "/tmp/morla-history-XXXXXX";
  const int messages_fd = mkstemp(messages);
  if (messages_fd < 0) throw Failure{std::string("cannot run gnuplot: ") + std::strerror(errno)};
  close(messages_fd);
  const std::string command = std::string("gnuplot 2>") + messages;
  FILE* gnuplot = popen(command.c_str(), "w");
  if (gnuplot == nullptr) {
    unlink(messages);
    throw Failure{"cannot run gnuplot (Debian package gnuplot-nox)"};
  }
  const std::string text = script.str();
  std::fwrite(text.data(), 1, text.size(), gnuplot);
  const int status = pclose(gnuplot);
  std::string said;
  if (FILE* in = std::fopen(messages, "r")) {
    char line[256];
    while (said.empty() && std::fgets(line, sizeof line, in) != nullptr) {
      said = line;
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      said.erase(0, said.find_first_not_of(' '));
    }
    std::fclose(in);
  }
  unlink(messages);
  if (status != 0) {
    const bool missing = WIFEXITED(status) && WEXITSTATUS(status) == 127;
    throw Failure{"gnuplot could not draw " + file + ": " +
                  (missing        ? "gnuplot is not installed (Debian package gnuplot-nox)"
                   : said.empty() ? "no reason given"
                                  : said)};
  }
}

int Run(int argc, char** argv) {
  std::string history_path, module, format = "csv", output, plot, size = "1000x500", data_id;
  std::string from, to;
  std::vector<std::string> signal_lists;
  bool reloads = false, bom = false;
  CLI::App app{kDescription, "morla-history"};
  morla_tools::AddStandardFlags(app);
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  app.add_option("HISTORY", history_path, "the history file (SQLite)")->required()->type_name("");
  app.add_option("--signals", signal_lists,
                 "signals to give, comma-separated, by their document names (default: all)")
      ->type_name("NAMES")
      ->allow_extra_args(false);
  app.add_option("--from", from, "records of rounds from TIME on")->type_name("TIME");
  app.add_option("--to", to, "records of rounds up to TIME")->type_name("TIME");
  app.add_option("--data-id", data_id, "only the records of data id N (default: all)")
      ->type_name("N");
  app.add_flag("--reloads", reloads, "include the records given back at start");
  app.add_option("--format", format, "csv (default) or jsonl")->type_name("FORMAT");
  app.add_option("-o,--output", output, "write to FILE instead of standard output")
      ->type_name("FILE");
  app.add_flag("--bom", bom, "start the CSV with a UTF-8 byte-order mark, for spreadsheets");
  app.add_option("--plot", plot,
                 "also draw the chosen numeric signals over time (by default "
                 "1#回风温度,温度设定点)")
      ->type_name("FILE.png");
  app.add_option("--size", size, "plot size in pixels (default 1000x500)")->type_name("WxH");
  app.add_option("--module", module, morla_tools::DefaultModuleHelp())->type_name("PATH");

  morla_tools::HistoryQuery query;
  int width = 0, height = 0;
  try {
    app.parse(argc, argv);
    if (format != "csv" && format != "jsonl") {
      throw UsageError{"--format expects csv or jsonl, got '" + format.substr(0, 40) + "'"};
    }
    if (!data_id.empty()) {
      int64_t id = 0;
      if (!morla_tools::ParseInt(data_id, 0, UINT32_MAX, &id)) {
        throw UsageError{"--data-id expects a number from 0 to 4294967295, got '" +
                         data_id.substr(0, 40) + "'"};
      }
      query.all_data_ids = false;
      query.data_id = static_cast<unsigned>(id);
    }
    if (!from.empty()) query.from = TimeLimit("--from", from, false);
    if (!to.empty()) query.to = TimeLimit("--to", to, true);
    if (!query.from.empty() && !query.to.empty() && query.from > query.to) {
      throw UsageError{"--from " + from + " is after --to " + to};
    }
    const std::size_t x = size.find('x');
    int64_t w = 0, h = 0;
    if (x == std::string::npos || !morla_tools::ParseInt(size.substr(0, x), 64, 10000, &w) ||
        !morla_tools::ParseInt(size.substr(x + 1), 64, 10000, &h)) {
      throw UsageError{"--size expects WIDTHxHEIGHT in pixels, 64 to 10000 each, got '" +
                       size.substr(0, 40) + "'"};
    }
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  } catch (const CLI::ParseError& e) {
    int status = 0;
    if (morla_tools::AnswerStandardFlag(app, e, &status)) return status;
    std::cerr << "morla-history: " << e.what() << " (see morla-history --help)" << std::endl;
    return kExitUsage;
  } catch (const UsageError& e) {
    std::cerr << "morla-history: " << e.problem << " (see morla-history --help)" << std::endl;
    return kExitUsage;
  }

  morla_tools::History history;
  std::string error;
  if (!history.OpenForReading(history_path, &error)) throw Failure{error};

  FILE* out = TakeStandardOutput();
  Decoder decoder(
      morla_tools::Absolute(module.empty() ? morla_tools::DefaultModulePath() : module));

  // The members a document has, from a record of zeros; the default columns follow the
  // register map, as the catalogues list them.
  const Json::Value blank = decoder.Document(std::string(1031, '\0'));
  std::vector<std::string> signals = SplitList(signal_lists);
  const bool all = signals.empty();
  if (all) {
    std::set<std::string> seen;
    for (const morla_tools::NamedRegister& row : morla_tools::NamedRegisters()) {
      if (blank.isMember(row.name) && seen.insert(row.name).second) signals.push_back(row.name);
    }
    for (const std::string& name : blank.getMemberNames()) {
      if (!seen.count(name) && name != kUpdateTime && name != kAlertArray) signals.push_back(name);
    }
  }
  for (const std::string& name : signals) {
    if (name == kUpdateTime) {
      throw UsageError{std::string(kUpdateTime) +
                       " is the moment of the export (the module stamps a record given back); "
                       "the first column is the round's time"};
    }
    if (!blank.isMember(name) || name == kAlertArray) {
      throw UsageError{"no signal is named '" + name.substr(0, 40) +
                       "' (morla-sim --list-registers lists the names)"};
    }
  }
  // The numeric ones of the chosen signals; states and alarms are texts.
  std::vector<std::string> plotted;
  if (!plot.empty()) {
    for (const std::string& name : all ? kDefaultPlotSignals : signals) {
      if (blank[name].isNumeric()) plotted.push_back(name);
    }
    if (plotted.empty()) {
      throw UsageError{
          "--plot draws numeric signals, and every chosen one is a state or alarm "
          "shown as text"};
    }
  }

  FILE* file = out;
  if (!output.empty()) {
    file = std::fopen(output.c_str(), "w");
    if (file == nullptr) {
      throw Failure{"cannot write " + output + ": " + std::strerror(errno)};
    }
  }
  if (format == "csv") {
    std::string header = bom ? "\xEF\xBB\xBFtime" : "time";
    for (const std::string& name : signals) header += "," + CsvField(name);
    std::fprintf(file, "%s\n", header.c_str());
  }
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  compact["emitUTF8"] = true;
  std::vector<Point> points;
  std::string offset;
  long skipped = 0;
  const bool ok = history.Read(
      query,
      [&](const morla_tools::HistoryRow& row) {
        if (row.kind == "reload" && !reloads) return true;
        const Json::Value document = decoder.Document(row.record);
        if (document.isNull()) {
          ++skipped;  // not a whole record: the module refuses it
          return true;
        }
        if (format == "csv") {
          std::string line = IsoTime(row);
          for (const std::string& name : signals) line += "," + CsvField(ValueText(document[name]));
          std::fprintf(file, "%s\n", line.c_str());
        } else {
          Json::Value object;
          object["time"] = IsoTime(row);
          object["data_id"] = row.data_id;
          object["kind"] = row.kind.empty() ? Json::Value() : Json::Value(row.kind);
          Json::Value& chosen = object["document"];
          if (all) {
            chosen = document;
            chosen.removeMember(kUpdateTime);
          } else {
            for (const std::string& name : signals) chosen[name] = document[name];
          }
          std::fprintf(file, "%s\n", Json::writeString(compact, object).c_str());
        }
        if (!plot.empty()) {
          Point point{row.round_time, {}};
          if (point.time.size() > 10) point.time[10] = 'T';
          for (const std::string& name : plotted) point.values.push_back(document[name].asDouble());
          points.push_back(std::move(point));
          if (offset.empty()) offset = row.utc_offset;
        }
        return true;
      },
      &error);
  if (std::fflush(file) != 0 || (file != out && std::fclose(file) != 0)) {
    throw Failure{"cannot write " + (output.empty() ? std::string("the output") : output) + ": " +
                  std::strerror(errno)};
  }
  if (!ok) throw Failure{error};
  if (skipped > 0) {
    std::cerr << "morla-history: " << skipped
              << " stored rows are not whole 1031-byte records; left out" << std::endl;
  }
  if (!plot.empty()) Plot(plot, width, height, plotted, points, offset);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "morla-history: " << e.problem << " (see morla-history --help)" << std::endl;
    return kExitUsage;
  } catch (const Failure& e) {
    std::cerr << "morla-history: " << e.problem << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "morla-history: the module failed: " << e.what() << std::endl;
    return kExitFailure;
  }
}
