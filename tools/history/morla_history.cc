// morla-history: the device history as a person reads it. Each stored record is handed to a
// device of the module (LoadFromCache, no host behind it) and the module's own data document for
// it is written out as CSV or JSON Lines, or plotted with gnuplot; the rounds that failed show as
// gaps, or are listed on their own with --outages. The module is the only decoder of the
// registers.
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/compact_json.h"
#include "common/morla_data.h"
#include "tools/common/cli_support.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/common/number_text.h"
#include "tools/common/unit_registers.h"
#include "tools/history/checked_output.h"
#include "tools/history/history_plot.h"
#include "tools/history/progress.h"
#include "tools/history/record_decoder.h"
#include "tools/history/round_time.h"

namespace {

using morla_tools::CheckedOutput;
using morla_tools::HistoryRow;
using morla_tools::kExitFailure;
using morla_tools::kExitUsage;
using morla_tools::OutageRow;
using morla_tools::Thousands;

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
    "object per record with time, data_id, kind and the chosen members of the document.\n"
    "A round that failed is a row of empty fields in CSV, a line with \"outage\" (the reason)\n"
    "in JSON Lines and a break in the plotted lines.\n";

const char kFooter[] =
    "Records given back at start (kind \"reload\": the registers of an earlier round under the\n"
    "restart time) are left out unless --reloads is given.\n"
    "TIME is local time as the history stores it: YYYY-MM-DD, YYYY-MM-DD HH:MM or\n"
    "YYYY-MM-DD[T ]HH:MM:SS; --to YYYY-MM-DD includes that whole day.\n"
    "--outages gives one row per outage (failed rounds with no record between them): from, to,\n"
    "rounds, data_id, slave and the first round's reason.\n"
    "A plot of more records than the picture is wide shows the least and greatest value of\n"
    "each pixel column. On a terminal, a long export shows its progress on standard error.\n"
    "Exit status: 0 done, 1 a failure (module, history, output, plot), 2 unusable arguments.";

struct UsageError {
  std::string problem;
};
struct Failure {
  std::string problem;
};

struct Options {
  std::string history_path, module, format = "csv", output, plot;
  std::vector<std::string> signal_lists;
  bool reloads = false, bom = false, outages = false, gaps = true;
  morla_tools::HistoryQuery query;
  int width = 1000, height = 500;
};

std::string TimeLimit(const std::string& option, const std::string& text, bool upper) {
  std::string limit;
  if (!morla_tools::ParseTimeLimit(text, upper, &limit)) {
    throw UsageError{option +
                     " expects a date and time of the calendar, YYYY-MM-DD[ HH:MM[:SS]] (local "
                     "time), got " +
                     morla_tools::Quoted(text)};
  }
  return limit;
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

// The options, or none when --help or --version was asked for (and answered). Throws UsageError.
std::optional<Options> ParseCommandLine(int argc, char** argv) {
  Options o;
  std::string size = "1000x500", data_id, from, to;
  CLI::App app{kDescription, "morla-history"};
  morla_tools::AddStandardFlags(app);
  app.footer(kFooter);
  app.get_formatter()->column_width(24);
  app.add_option("HISTORY", o.history_path, "the history file (SQLite)")->required()->type_name("");
  app.add_option("--signals", o.signal_lists,
                 "signals to give, comma-separated, by their document names (default: all)")
      ->type_name("NAMES")
      ->allow_extra_args(false);
  app.add_option("--from", from, "records of rounds from TIME on")->type_name("TIME");
  app.add_option("--to", to, "records of rounds up to TIME")->type_name("TIME");
  app.add_option("--data-id", data_id, "only the records of data id N (default: all)")
      ->type_name("N");
  app.add_flag("--reloads", o.reloads, "include the records given back at start");
  app.add_flag("--outages", o.outages, "list the outages instead of the records");
  bool no_gaps = false;
  app.add_flag("--no-gaps", no_gaps, "leave the failed rounds out of the export and the plot");
  app.add_option("--format", o.format, "csv (default) or jsonl")->type_name("FORMAT");
  app.add_option("-o,--output", o.output, "write to FILE instead of standard output")
      ->type_name("FILE");
  app.add_flag("--bom", o.bom, "start the CSV with a UTF-8 byte-order mark, for spreadsheets");
  app.add_option("--plot", o.plot,
                 "also draw the chosen numeric signals over time (by default "
                 "1#回风温度,温度设定点)")
      ->type_name("FILE.png");
  app.add_option("--size", size, "plot size in pixels (default 1000x500)")->type_name("WxH");
  app.add_option("--module", o.module, morla_tools::DefaultModuleHelp())->type_name("PATH");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = 0;
    if (morla_tools::AnswerStandardFlag(app, e, &status)) return std::nullopt;
    throw UsageError{e.what()};
  }
  if (o.format != "csv" && o.format != "jsonl") {
    throw UsageError{"--format expects csv or jsonl, got " + morla_tools::Quoted(o.format)};
  }
  if (!data_id.empty()) {
    int64_t id = 0;
    if (!morla_tools::ParseInt(data_id, 0, UINT32_MAX, &id)) {
      throw UsageError{"--data-id expects a number from 0 to 4294967295, got " +
                       morla_tools::Quoted(data_id)};
    }
    o.query.all_data_ids = false;
    o.query.data_id = static_cast<unsigned>(id);
  }
  if (!from.empty()) o.query.from = TimeLimit("--from", from, false);
  if (!to.empty()) o.query.to = TimeLimit("--to", to, true);
  if (!o.query.from.empty() && !o.query.to.empty() && o.query.from > o.query.to) {
    throw UsageError{"--from " + from + " is after --to " + to};
  }
  const std::size_t x = size.find('x');
  int64_t w = 0, h = 0;
  if (x == std::string::npos || !morla_tools::ParseInt(size.substr(0, x), 64, 10000, &w) ||
      !morla_tools::ParseInt(size.substr(x + 1), 64, 10000, &h)) {
    throw UsageError{"--size expects WIDTHxHEIGHT in pixels, 64 to 10000 each, got " +
                     morla_tools::Quoted(size)};
  }
  o.query.reloads = o.reloads;
  o.gaps = !no_gaps;
  o.width = static_cast<int>(w);
  o.height = static_cast<int>(h);
  if (o.outages && !o.plot.empty()) throw UsageError{"--outages lists outages; it draws no plot"};
  return o;
}

// The module writes its diagnostic lines on standard output; they go to /dev/null, and the
// export to a descriptor of its own.
int TakeStandardOutput() {
  std::cout.flush();
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_WRONLY);
  if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) throw Failure{"cannot set up output"};
  close(null);
  return out;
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
void AppendValue(const Json::Value& value, std::string* line) {
  if (value.isNumeric()) {
    morla_tools::AppendNumberText(value.asDouble(), line);
  } else if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    const std::string_view text(begin, end - begin);
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
      line->append(text);
    } else {
      *line += CsvField(std::string(text));
    }
  }
}

std::string IsoTime(const std::string& round_time, const std::string& utc_offset) {
  std::string time = round_time;
  if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
  return time + utc_offset;
}

// Stored rows left out of the export, by why.
struct LeftOut {
  long long not_records = 0;  // not a whole record: the module refuses it
  long long bad_data_id = 0;
  long long bad_time = 0;
};

// The steps of one run, in the order Run takes them; each throws Failure or UsageError.
class Export {
 public:
  explicit Export(Options options) : o_(std::move(options)) {}

  void OpenHistory() {
    std::string error;
    if (!history_.OpenForReading(o_.history_path, &error)) throw Failure{error};
  }

  void LoadDecoder() {
    std::string error;
    // JSON Lines costs several times the decoding in jsoncpp's writer, line by line: its records
    // are decoded and written on a few threads, each with a device of its own.
    const unsigned lanes =
        o_.format == "jsonl" ? std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u) : 1;
    if (!decoder_.Load(
            morla_tools::Absolute(o_.module.empty() ? morla_tools::DefaultModulePath() : o_.module),
            lanes, &error)) {
      throw Failure{error};
    }
  }

  // The members a document has, from a record of zeros; the default columns follow the
  // register map, as the catalogues list them.
  void ChooseSignals() {
    std::string error;
    const Json::Value* decoded = decoder_.Decode(0, std::string(morla::kRecordSize, '\0'), &error);
    if (decoded == nullptr) {
      throw Failure{error.empty() ? "the module refuses a record of zeros" : error};
    }
    const Json::Value blank = *decoded;
    signals_ = SplitList(o_.signal_lists);
    all_ = signals_.empty();
    if (all_) {
      std::set<std::string> seen;
      for (const morla_tools::NamedRegister& row : morla_tools::NamedRegisters()) {
        if (blank.isMember(row.name) && seen.insert(row.name).second) signals_.push_back(row.name);
      }
      for (const std::string& name : blank.getMemberNames()) {
        if (!seen.count(name) && name != kUpdateTime && name != kAlertArray) {
          signals_.push_back(name);
        }
      }
    }
    for (const std::string& name : signals_) {
      if (name == kUpdateTime) {
        throw UsageError{std::string(kUpdateTime) +
                         " is the moment of the export (the module stamps a record given "
                         "back); the first column is the round's time"};
      }
      if (!blank.isMember(name) || name == kAlertArray) {
        throw UsageError{"no signal is named " + morla_tools::Quoted(name) +
                         " (morla-sim --list-registers lists the names)"};
      }
    }
    // Where each member of a document, in the order the document keeps them, goes in a row.
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < signals_.size(); ++i) column.emplace(signals_[i], i);
    for (auto it = blank.begin(); it != blank.end(); ++it) {
      const auto found = column.find(it.name());
      member_names_.push_back(it.name());
      member_columns_.push_back(found != column.end() ? static_cast<long>(found->second) : -1);
    }
    fields_.resize(signals_.size());
    // The numeric ones of the chosen signals; states and alarms are texts.
    if (o_.plot.empty()) return;
    for (const std::string& name : all_ ? kDefaultPlotSignals : signals_) {
      if (blank[name].isNumeric()) plotted_.push_back(name);
    }
    if (plotted_.empty()) {
      throw UsageError{
          "--plot draws numeric signals, and every chosen one is a state or alarm "
          "shown as text"};
    }
  }

  // Both files are opened before the export, so that a path that cannot be written fails
  // before the long part.
  void OpenOutputs(int standard_output) {
    std::string error;
    if (o_.output.empty()) {
      out_ = std::make_unique<CheckedOutput>(standard_output, "standard output");
    } else {
      close(standard_output);
      out_ = CheckedOutput::Open(o_.output, &error);
      if (out_ == nullptr) throw Failure{"cannot write " + o_.output + ": " + error};
    }
    if (!o_.plot.empty()) {
      image_ = CheckedOutput::Open(o_.plot, &error);
      if (image_ == nullptr) throw Failure{"cannot write the plot " + o_.plot + ": " + error};
    }
  }

  void ExportRecords() {
    ReadOutages();
    WriteHeader();
    std::string error;
    const long long records = history_.Count(o_.query, &error);
    if (records < 0) throw Failure{error};
    total_ = records + static_cast<long long>(outages_.size());
    morla_tools::Progress progress(STDERR_FILENO, total_);
    std::size_t next_outage = 0;
    long long done = 0;
    const bool ok = history_.Read(
        o_.query,
        [&](const HistoryRow& row) {
          progress.Update(done++);
          if (!Valid(row.data_id, row.round_time)) return true;
          // The failed rounds before this record, in time.
          for (; next_outage < outages_.size() && outages_[next_outage].round_time < row.round_time;
               ++next_outage) {
            GapRow(outages_[next_outage]);
            ++done;
          }
          RecordRow(row);
          return !write_failed_;
        },
        &error);
    for (; next_outage < outages_.size() && !write_failed_; ++next_outage) {
      GapRow(outages_[next_outage]);
    }
    WriteBatch();
    progress.Done();
    if (!ok) throw Failure{error};
  }

  // One row per outage: the failed rounds of one data id with no record of it between them.
  void ListOutages() {
    ReadOutages();
    const bool csv = o_.format == "csv";
    if (csv)
      WriteText(o_.bom ? "\xEF\xBB\xBF"
                         "from,to,rounds,data_id,slave,reason\n"
                       : "from,to,rounds,data_id,slave,reason\n");
    struct Span {
      const OutageRow* first;
      const OutageRow* last;
      long long rounds;
    };
    std::vector<Span> spans;
    std::map<unsigned, std::size_t> open;  // data id -> its outage still going on
    std::size_t next_outage = 0;
    const auto take_outage = [&](const OutageRow& outage) {
      const auto it = open.find(*outage.data_id);
      if (it == open.end()) {
        open[*outage.data_id] = spans.size();
        spans.push_back(Span{&outage, &outage, 1});
      } else {
        spans[it->second].last = &outage;
        ++spans[it->second].rounds;
      }
    };
    std::string error;
    const bool ok = history_.Read(
        o_.query,
        [&](const HistoryRow& row) {
          if (row.kind == "reload" || !Valid(row.data_id, row.round_time)) return true;
          for (; next_outage < outages_.size() && outages_[next_outage].round_time < row.round_time;
               ++next_outage) {
            take_outage(outages_[next_outage]);
          }
          open.erase(*row.data_id);  // the unit answered again
          return true;
        },
        &error);
    if (!ok) throw Failure{error};
    for (; next_outage < outages_.size(); ++next_outage) take_outage(outages_[next_outage]);
    for (const Span& span : spans) {
      const Json::Value slave = span.first->slave ? Json::Value(*span.first->slave) : Json::Value();
      const std::string from = IsoTime(span.first->round_time, span.first->utc_offset);
      const std::string to = IsoTime(span.last->round_time, span.last->utc_offset);
      std::string line;
      if (csv) {
        line = from + "," + to + "," + std::to_string(span.rounds) + "," +
               std::to_string(*span.first->data_id) + "," +
               (slave.isNull() ? "" : std::to_string(slave.asInt())) + "," +
               CsvField(span.first->reason);
      } else {
        Json::Value object;
        object["from"] = from;
        object["to"] = to;
        object["rounds"] = Json::Int64(span.rounds);
        object["data_id"] = *span.first->data_id;
        object["slave"] = slave;
        object["reason"] = span.first->reason;
        line = morla::CompactJson(object);
      }
      WriteRow(line + "\n");
      ++total_;
    }
  }

  // Writes what is buffered and closes the export; a failure says how much of it is there.
  void FinishOutputs() {
    if (!write_failed_ && out_->Finish()) return;
    out_->Finish();
    throw Failure{out_->error() + "; " + Thousands(out_->rows_written()) + " of " +
                  Thousands(total_) + " rows written"};
  }

  void ReportLeftOut() const {
    // "1 stored row is ...", "2 stored rows are ...".
    const auto say = [](long long count, const std::string& one, const std::string& more) {
      if (count > 0) {
        std::cerr << "morla-history: " << Thousands(count) << " stored "
                  << (count == 1 ? "row " + one : "rows " + more) << "; left out" << std::endl;
      }
    };
    const std::string size = std::to_string(morla::kRecordSize);
    say(left_out_.not_records, "is not a whole " + size + "-byte record",
        "are not whole " + size + "-byte records");
    const std::string id = "a data id that is no number from 0 to 4294967295";
    say(left_out_.bad_data_id, "has " + id, "have " + id);
    const std::string time = "a round time that is no date and time (YYYY-MM-DD HH:MM:SS)";
    say(left_out_.bad_time, "has " + time, "have " + time);
  }

  void Plot() {
    if (image_ == nullptr) return;
    morla_tools::PlotRequest request;
    request.width = o_.width;
    request.height = o_.height;
    request.signals = plotted_;
    request.utc_offset = plot_offset_;
    std::string error;
    if (!morla_tools::DrawPlot(request, samples_, *image_, &error)) throw Failure{error};
  }

 private:
  void ReadOutages() {
    if (!o_.gaps && !o_.outages) return;
    std::string error;
    if (!history_.ReadOutages(
            o_.query,
            [&](const OutageRow& row) {
              if (Valid(row.data_id, row.round_time)) outages_.push_back(row);
              return true;
            },
            &error)) {
      throw Failure{error};
    }
    // In time, as the records are merged in: the host's clock may have been set back.
    std::stable_sort(outages_.begin(), outages_.end(), [](const OutageRow& a, const OutageRow& b) {
      return a.round_time < b.round_time;
    });
  }

  bool Valid(const std::optional<unsigned>& data_id, const std::string& round_time) {
    long long seconds = 0;
    if (!data_id) {
      ++left_out_.bad_data_id;
      return false;
    }
    if (!morla_tools::RoundSeconds(round_time, &seconds)) {
      ++left_out_.bad_time;
      return false;
    }
    return true;
  }

  void WriteText(const std::string& text) {
    if (!write_failed_ && !out_->Text(text)) write_failed_ = true;
  }
  void WriteRow(const std::string& text) {
    if (!write_failed_ && !out_->Row(text)) write_failed_ = true;
  }

  void WriteHeader() {
    if (o_.format != "csv") return;
    std::string header = o_.bom ? "\xEF\xBB\xBFtime" : "time";
    for (const std::string& name : signals_) header += "," + CsvField(name);
    WriteText(header + "\n");
  }

  void RecordRow(const HistoryRow& row) {
    if (o_.format != "csv") {
      Enqueue(&row, nullptr);
      return;
    }
    std::string error;
    const Json::Value* decoded = decoder_.Decode(0, row.record, &error);
    if (decoded == nullptr) {
      if (!error.empty()) throw Failure{error};
      ++left_out_.not_records;
      return;
    }
    const Json::Value& document = *decoded;
    if (image_ != nullptr) Sample(row, PlotValues(document));
    line_ = IsoTime(row.round_time, row.utc_offset);
    Fields(document);
    for (const Json::Value* value : fields_) {
      line_ += ',';
      AppendValue(*value, &line_);
    }
    line_ += '\n';
    WriteRow(line_);
  }

  std::vector<double> PlotValues(const Json::Value& document) const {
    std::vector<double> values;
    for (const std::string& name : plotted_) values.push_back(document[name].asDouble());
    return values;
  }

  void Sample(const HistoryRow& row, std::vector<double> values) {
    morla_tools::PlotSample sample;
    morla_tools::RoundSeconds(row.round_time, &sample.seconds);
    sample.after_outage = outage_since_sample_;
    outage_since_sample_ = false;
    sample.values = std::move(values);
    samples_.push_back(std::move(sample));
    if (plot_offset_.empty()) plot_offset_ = row.utc_offset;
  }

  // A record or a failed round waiting in the batch of JSON Lines, and what a lane made of it.
  struct BatchItem {
    HistoryRow row;
    const OutageRow* outage = nullptr;  // the failed round, or null for the record `row`
    std::string line;                   // with its line end; empty for a record the module refused
    std::string error;                  // the module gave no document
    std::vector<double> plotted;
  };

  // A record (`row`) or a failed round (`outage`) into the batch, which is written when full.
  void Enqueue(const HistoryRow* row, const OutageRow* outage) {
    batch_.emplace_back();
    if (row != nullptr) batch_.back().row = *row;
    batch_.back().outage = outage;
    if (batch_.size() == kBatch) WriteBatch();
  }

  // The batch's lines, made on the decoder's lanes (item i on lane i modulo their count), then
  // written in order.
  void WriteBatch() {
    const unsigned lanes = decoder_.lanes();
    const auto make = [this, lanes](unsigned lane) {
      for (std::size_t i = lane; i < batch_.size(); i += lanes) MakeLine(lane, batch_[i]);
    };
    std::vector<std::thread> helpers;
    for (unsigned lane = 1; lane < lanes && lane < batch_.size(); ++lane) {
      helpers.emplace_back(make, lane);
    }
    make(0);
    for (std::thread& helper : helpers) helper.join();
    for (BatchItem& item : batch_) {
      if (item.outage != nullptr) {
        outage_since_sample_ = true;
      } else if (!item.error.empty()) {
        throw Failure{item.error};
      } else if (item.line.empty()) {
        ++left_out_.not_records;
        continue;
      } else if (image_ != nullptr) {
        Sample(item.row, std::move(item.plotted));
      }
      WriteRow(item.line);
    }
    batch_.clear();
  }

  // One JSON Lines object, on `lane`; touches nothing but `item` and that lane's device.
  void MakeLine(unsigned lane, BatchItem& item) const {
    Json::Value object;
    if (item.outage != nullptr) {
      const OutageRow& outage = *item.outage;
      object["time"] = IsoTime(outage.round_time, outage.utc_offset);
      object["data_id"] = *outage.data_id;
      object["slave"] = outage.slave ? Json::Value(*outage.slave) : Json::Value();
      object["outage"] = outage.reason;
      item.line = morla::CompactJson(object) + "\n";
      return;
    }
    const HistoryRow& row = item.row;
    const Json::Value* decoded = decoder_.Decode(lane, row.record, &item.error);
    if (decoded == nullptr) return;
    const Json::Value& document = *decoded;
    if (image_ != nullptr) item.plotted = PlotValues(document);
    object["time"] = IsoTime(row.round_time, row.utc_offset);
    object["data_id"] = *row.data_id;
    object["kind"] = row.kind.empty() ? Json::Value() : Json::Value(row.kind);
    Json::Value& chosen = object["document"];
    if (all_) {
      chosen = document;
      chosen.removeMember(kUpdateTime);
    } else {
      for (const std::string& name : signals_) chosen[name] = document[name];
    }
    item.line = morla::CompactJson(object) + "\n";
  }

  // The chosen members of `document` in column order. Walks the document once where it has the
  // members of the first one, in the same order (the module's documents do); by name otherwise.
  void Fields(const Json::Value& document) {
    bool same = document.size() == member_names_.size();
    std::size_t i = 0;
    const Json::Value::const_iterator last = document.end();
    for (auto it = document.begin(); same && it != last; ++it, ++i) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      same = member_names_[i].compare(0, std::string::npos, name, end - name) == 0;
      if (same && member_columns_[i] >= 0) fields_[member_columns_[i]] = &*it;
    }
    if (same) return;
    for (std::size_t c = 0; c < signals_.size(); ++c) fields_[c] = &document[signals_[c]];
  }

  void GapRow(const OutageRow& outage) {
    if (o_.format != "csv") {
      Enqueue(nullptr, &outage);
      return;
    }
    outage_since_sample_ = true;
    // Empty fields: a spreadsheet's chart leaves the gap open.
    WriteRow(IsoTime(outage.round_time, outage.utc_offset) + std::string(signals_.size(), ',') +
             "\n");
  }

  static constexpr std::size_t kBatch = 256;

  const Options o_;
  morla_tools::History history_;
  mutable morla_tools::RecordDecoder decoder_;  // each lane used by one thread at a time
  std::vector<BatchItem> batch_;
  std::vector<std::string> signals_;
  bool all_ = false;
  std::vector<std::string> plotted_;
  std::vector<std::string> member_names_;  // of the first document, in its order
  std::vector<long> member_columns_;       // the column of each of them, -1 for none
  std::vector<const Json::Value*> fields_;
  std::unique_ptr<CheckedOutput> out_;
  std::unique_ptr<CheckedOutput> image_;
  bool write_failed_ = false;
  long long total_ = 0;  // rows the export was to give
  std::vector<OutageRow> outages_;
  LeftOut left_out_;
  std::string line_;
  std::vector<morla_tools::PlotSample> samples_;
  bool outage_since_sample_ = false;
  std::string plot_offset_;
};

// Reads the options, opens the history, keeps the module's own lines off the export, loads the
// decoder, chooses the signals, opens the outputs, writes the records with their gaps (or the
// outages), finishes the outputs, reports what was left out and draws the plot.
int Run(int argc, char** argv) {
  const std::optional<Options> options = ParseCommandLine(argc, argv);
  if (!options) return 0;
  Export run(*options);
  run.OpenHistory();
  const int standard_output = TakeStandardOutput();
  run.LoadDecoder();
  run.ChooseSignals();
  run.OpenOutputs(standard_output);
  if (options->outages) {
    run.ListOutages();
  } else {
    run.ExportRecords();
  }
  run.FinishOutputs();
  run.ReportLeftOut();
  run.Plot();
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
