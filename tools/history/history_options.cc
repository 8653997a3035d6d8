#include "tools/history/history_options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <ctime>
#include <utility>

#include "tools/common/cli_support.h"
#include "tools/common/module_path.h"
#include "tools/history/round_time.h"

namespace morla_tools {
namespace {

const char kDescription[] =
    "Reads the device history that morla-host --history writes and gives each stored record as\n"
    "the module's data document for it: the members and values a host reads from a device given\n"
    "the record back (LoadFromCache). CSV has the round's time (ISO 8601, with its offset from UTC "
    "where the\n"
    "history recorded it) in the first column and one column per signal; JSON Lines has one\n"
    "object per record with time, data_id, kind and the chosen members of the document.\n"
    "A round that failed is a row of empty fields in CSV, a line with \"outage\" (the reason)\n"
    "in JSON Lines and a break in the plotted lines.\n";

const char kFooter[] =
    "Records given back at start (kind \"reload\": the registers of an earlier round under the\n"
    "restart time) are left out unless --reloads is given.\n"
    "TIME is local time as the history stores it: YYYY-MM-DD, YYYY-MM-DD HH:MM or\n"
    "YYYY-MM-DD[T ]HH:MM:SS (--to YYYY-MM-DD includes that whole day); or RFC 3339 with its\n"
    "offset, as the CSV prints it (2026-12-18T18:05:09+01:00, ...Z); or now, today, yesterday\n"
    "(the start of the day), or -N with s, m, h or d, that long ago (-30m, -2h, -7d).\n"
    "--outages gives one row per outage (failed rounds with no record between them): from, to,\n"
    "rounds, data_id, slave and the first round's reason.\n"
    "--writes gives one row per write to a unit, from any source: time, data_id, slave, source\n"
    "(cli, http, mqtt), principal (the token's name, the MQTT user or cli), action, value and\n"
    "outcome (confirmed, not confirmed, not sent: REASON, unit not answering).\n"
    "A plot of more records than the picture is wide shows the least and greatest value of\n"
    "each pixel column. On a terminal, a long export shows its progress on standard error.\n"
    "Exit status: 0 done, 1 a failure (module, history, output, plot), 2 unusable arguments.";

std::string TimeLimit(const std::string& option, const std::string& text, bool upper) {
  std::string limit;
  if (!ParseTimeArgument(text, upper, static_cast<long long>(time(nullptr)), &limit)) {
    throw ExportUsageError{option +
                           " expects a date and time: YYYY-MM-DD[ HH:MM[:SS]] (local time), RFC "
                           "3339 with its offset (2026-12-18T18:05:09+01:00), now, today, "
                           "yesterday or -N with s, m, h or d (-2h); got " +
                           Quoted(text)};
  }
  return limit;
}

// The option texts as given, checked once the command line is read whole.
struct GivenTexts {
  std::string size = "1000x500", data_id, from, to;
  bool no_gaps = false;
};

// Which rows: the signals, the time range, the data id, reloads and outages.
void AddSelectionOptions(CLI::App& app, HistoryOptions* o, GivenTexts* given) {
  app.add_option("HISTORY", o->history_path, "the history file (SQLite)")
      ->required()
      ->type_name("");
  app.add_option("--signals", o->signal_lists,
                 "signals to give, comma-separated, by their document names (default: all)")
      ->type_name("NAMES")
      ->allow_extra_args(false);
  app.add_option("--from", given->from, "records of rounds from TIME on")->type_name("TIME");
  app.add_option("--to", given->to, "records of rounds up to TIME")->type_name("TIME");
  app.add_option("--data-id", given->data_id, "only the records of data id N (default: all)")
      ->type_name("N");
  app.add_flag("--reloads", o->reloads, "include the records given back at start");
  app.add_flag("--outages", o->outages, "list the outages instead of the records");
  app.add_flag("--writes", o->writes,
               "list the writes to the units (starts, stops, set points) instead of the records");
  app.add_flag("--no-gaps", given->no_gaps,
               "leave the failed rounds out of the export and the plot");
}

// Where to and how: the format, the files, the plot.
void AddOutputOptions(CLI::App& app, HistoryOptions* o, GivenTexts* given) {
  app.add_option("--format", o->format, "csv (default) or jsonl")->type_name("FORMAT");
  app.add_option("-o,--output", o->output, "write to FILE instead of standard output")
      ->type_name("FILE");
  app.add_flag("--bom", o->bom, "start the CSV with a UTF-8 byte-order mark, for spreadsheets");
  app.add_option("--plot", o->plot,
                 "also draw the chosen numeric signals over time (by default "
                 "1#回风温度,温度设定点)")
      ->type_name("FILE.png");
  app.add_option("--size", given->size, "plot size in pixels (default 1000x500)")->type_name("WxH");
  app.add_option("--module", o->module, DefaultModuleHelp())->type_name("PATH");
}

void CheckSelection(const CLI::App& app, const GivenTexts& given, HistoryOptions* o) {
  // An empty filter would select every row, the opposite of what a filter is given for.
  const std::pair<const char*, const std::string*> filters[] = {
      {"--from", &given.from}, {"--to", &given.to}, {"--data-id", &given.data_id}};
  for (const auto& [option, text] : filters) {
    if (app.count(option) > 0 && text->empty()) {
      throw ExportUsageError{std::string(option) + " is empty; give a value or leave it out"};
    }
  }
  if (!given.data_id.empty()) {
    int64_t id = 0;
    if (!ParseInt(given.data_id, 0, UINT32_MAX, &id)) {
      throw ExportUsageError{"--data-id expects a number from 0 to 4294967295, got " +
                             Quoted(given.data_id)};
    }
    o->query.all_data_ids = false;
    o->query.data_id = static_cast<unsigned>(id);
  }
  if (!given.from.empty()) o->query.from = TimeLimit("--from", given.from, false);
  if (!given.to.empty()) o->query.to = TimeLimit("--to", given.to, true);
  if (!o->query.from.empty() && !o->query.to.empty() && o->query.from > o->query.to) {
    throw ExportUsageError{"--from " + given.from + " is after --to " + given.to};
  }
  o->query.reloads = o->reloads;
  o->gaps = !given.no_gaps;
}

void CheckOutput(const GivenTexts& given, HistoryOptions* o) {
  const std::size_t x = given.size.find('x');
  int64_t w = 0, h = 0;
  if (x == std::string::npos || !ParseInt(given.size.substr(0, x), 64, 10000, &w) ||
      !ParseInt(given.size.substr(x + 1), 64, 10000, &h)) {
    throw ExportUsageError{"--size expects WIDTHxHEIGHT in pixels, 64 to 10000 each, got " +
                           Quoted(given.size)};
  }
  o->width = static_cast<int>(w);
  o->height = static_cast<int>(h);
  if (o->outages && !o->plot.empty()) {
    throw ExportUsageError{"--outages lists outages; it draws no plot"};
  }
  if (o->writes && (o->outages || !o->plot.empty() || !o->signal_lists.empty())) {
    throw ExportUsageError{
        "--writes lists the writes; give it without --outages, --plot and --signals"};
  }
}

}  // namespace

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

std::optional<HistoryOptions> ParseHistoryOptions(int argc, char** argv) {
  HistoryOptions o;
  GivenTexts given;
  CLI::App app{kDescription, "morla-history"};
  AddStandardFlags(app);
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  AddSelectionOptions(app, &o, &given);
  AddOutputOptions(app, &o, &given);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = 0;
    if (AnswerStandardFlag(app, e, &status)) {
      if (status != 0) std::exit(status);
      return std::nullopt;
    }
    throw ExportUsageError{e.what()};
  }
  if (o.format != "csv" && o.format != "jsonl") {
    throw ExportUsageError{"--format expects csv or jsonl, got " + Quoted(o.format)};
  }
  CheckSelection(app, given, &o);
  CheckOutput(given, &o);
  return o;
}

}  // namespace morla_tools
