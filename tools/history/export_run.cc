#include "tools/history/export_run.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>
#include <utility>

#include "common/morla_data.h"
#include "tools/common/cli_support.h"
#include "tools/common/module_path.h"
#include "tools/common/unit_registers.h"
#include "tools/history/progress.h"
#include "tools/history/round_time.h"

namespace morla_tools {
namespace {

// The alarms again, as an object of booleans; the alarm members carry the same states as text.
constexpr char kAlertArray[] = "AlertArray";

// Plotted when --plot is given without --signals: return air against its set point.
const std::vector<std::string> kDefaultPlotSignals = {"1#回风温度", "温度设定点"};

// Every member of `blank` in register-map order (as the catalogues list them), then the rest
// in the document's order, less the export time and the alarm object.
std::vector<std::string> AllSignals(const Json::Value& blank) {
  std::vector<std::string> signals;
  std::set<std::string> seen;
  for (const NamedRegister& row : NamedRegisters()) {
    if (blank.isMember(row.name) && seen.insert(row.name).second) signals.push_back(row.name);
  }
  for (const std::string& name : blank.getMemberNames()) {
    if (!seen.count(name) && name != kUpdateTime && name != kAlertArray) signals.push_back(name);
  }
  return signals;
}

}  // namespace

std::string IsoTime(const std::string& round_time, const std::string& utc_offset) {
  std::string time = round_time;
  if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
  return time + utc_offset;
}

bool IsUtcOffset(const std::string& text) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(1) && digit(2) &&
         text[3] == ':' && digit(4) && digit(5) && text.compare(1, 2, "24") < 0 && text[4] <= '5';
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

ExportRun::ExportRun(HistoryOptions options) : o_(std::move(options)) {}

ExportRun::~ExportRun() = default;

void ExportRun::OpenHistory() {
  std::string error;
  if (!history_.OpenForReading(o_.history_path, &error)) throw ExportFailure{error};
}

void ExportRun::LoadDecoder() {
  std::string error;
  // JSON Lines costs several times the decoding in jsoncpp's writer, line by line: its records
  // are decoded and written on a few threads, each with a device of its own.
  const unsigned lanes =
      o_.format == "jsonl" ? std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u) : 1;
  if (!decoder_.Load(Absolute(o_.module.empty() ? DefaultModulePath() : o_.module), lanes,
                     &error)) {
    throw ExportFailure{error};
  }
}

void ExportRun::ChooseSignals() {
  std::string error;
  const Json::Value* decoded = decoder_.Decode(0, std::string(morla::kRecordSize, '\0'), &error);
  if (decoded == nullptr) {
    throw ExportFailure{error.empty() ? "the module refuses a record of zeros" : error};
  }
  blank_ = *decoded;
  signals_ = SplitList(o_.signal_lists);
  all_ = signals_.empty();
  if (all_) signals_ = AllSignals(blank_);
  for (const std::string& name : signals_) {
    if (name == kUpdateTime) {
      throw ExportUsageError{std::string(kUpdateTime) +
                             " is the moment of the export (the module stamps a record given "
                             "back); the first column is the round's time"};
    }
    if (!blank_.isMember(name) || name == kAlertArray) {
      throw ExportUsageError{"no signal is named " + Quoted(name) +
                             " (morla-sim --list-registers lists the names)"};
    }
  }
  if (o_.plot.empty()) return;
  // The numeric ones of the chosen signals; states and alarms are texts.
  std::vector<std::string> plotted;
  for (const std::string& name : all_ ? kDefaultPlotSignals : signals_) {
    if (blank_[name].isNumeric()) plotted.push_back(name);
  }
  if (plotted.empty()) {
    throw ExportUsageError{
        "--plot draws numeric signals, and every chosen one is a state or alarm "
        "shown as text"};
  }
  plot_ = std::make_unique<PlotSamples>(std::move(plotted));
}

void ExportRun::OpenOutputs(int standard_output) {
  std::string error;
  if (o_.output.empty()) {
    out_ = std::make_unique<CheckedOutput>(standard_output, "standard output");
  } else {
    close(standard_output);
    out_ = CheckedOutput::Open(o_.output, &error);
    if (out_ == nullptr) throw ExportFailure{"cannot write " + o_.output + ": " + error};
  }
  if (!o_.plot.empty()) {
    image_ = CheckedOutput::Open(o_.plot, &error);
    if (image_ == nullptr) throw ExportFailure{"cannot write the plot " + o_.plot + ": " + error};
  }
}

void ExportRun::FinishOutputs() {
  if (!write_failed_ && out_->Finish()) return;
  out_->Finish();
  throw ExportFailure{out_->error() + "; " + Thousands(out_->rows_written()) + " of " +
                      Thousands(total_) + " rows written"};
}

void ExportRun::ReportLeftOut() const {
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
  const std::string offset = "a UTC offset that is not +HH:MM or -HH:MM";
  say(left_out_.bad_offset, "has " + offset, "have " + offset);
}

void ExportRun::Plot() {
  if (image_ == nullptr) return;
  std::string error;
  if (!plot_->Draw(o_.width, o_.height, *image_, &error)) throw ExportFailure{error};
}

const std::vector<OutageRow>& ExportRun::Outages() {
  if (outages_read_ || (!o_.gaps && !o_.outages)) return outages_;
  outages_read_ = true;
  std::string error;
  if (!history_.ReadOutages(
          o_.query,
          [&](const OutageRow& row) {
            if (Valid(row.data_id, row.round_time, row.utc_offset)) outages_.push_back(row);
            return true;
          },
          &error)) {
    throw ExportFailure{error};
  }
  // In time, as the records are merged in: the host's clock may have been set back.
  std::stable_sort(outages_.begin(), outages_.end(), [](const OutageRow& a, const OutageRow& b) {
    return a.round_time < b.round_time;
  });
  return outages_;
}

bool ExportRun::Valid(const std::optional<unsigned>& data_id, const std::string& round_time,
                      const std::string& utc_offset) {
  long long seconds = 0;
  if (!data_id) {
    ++left_out_.bad_data_id;
    return false;
  }
  if (!RoundSeconds(round_time, &seconds)) {
    ++left_out_.bad_time;
    return false;
  }
  if (!utc_offset.empty() && !IsUtcOffset(utc_offset)) {
    ++left_out_.bad_offset;
    return false;
  }
  return true;
}

void ExportRun::WriteText(const std::string& text) {
  if (!write_failed_ && !out_->Text(text)) write_failed_ = true;
}

void ExportRun::WriteRow(const std::string& text) {
  if (!write_failed_ && !out_->Row(text)) write_failed_ = true;
}

void ExportRecords(ExportRun& run, RecordExporter& exporter) {
  const std::vector<OutageRow>& outages = run.Outages();
  exporter.Header();
  std::string error;
  const long long records = run.history().Count(run.options().query, &error);
  if (records < 0) throw ExportFailure{error};
  run.AddToTotal(records + static_cast<long long>(outages.size()));
  Progress progress(STDERR_FILENO, records + static_cast<long long>(outages.size()));
  std::size_t next_outage = 0;
  long long done = 0;
  const bool ok = run.history().Read(
      run.options().query,
      [&](const HistoryRow& row) {
        progress.Update(done++);
        if (!run.Valid(row.data_id, row.round_time, row.utc_offset)) return true;
        // The failed rounds before this record, in time.
        for (; next_outage < outages.size() && outages[next_outage].round_time < row.round_time;
             ++next_outage) {
          exporter.Gap(outages[next_outage]);
          ++done;
        }
        exporter.Record(row);
        return !run.write_failed();
      },
      &error);
  for (; next_outage < outages.size() && !run.write_failed(); ++next_outage) {
    exporter.Gap(outages[next_outage]);
  }
  exporter.Finish();
  progress.Done();
  if (!ok) throw ExportFailure{error};
}

}  // namespace morla_tools
