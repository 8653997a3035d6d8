// One run of morla-history, the part every exporter shares: the history it reads, the module
// that decodes the records, the chosen signals, the outputs, the failed rounds, the rows left
// out and the plot. The exporters (CSV, JSON Lines, the outage listing) write through it; each
// step throws ExportFailure or ExportUsageError. Single-threaded, except where a member says.
#ifndef TOOLS_HISTORY_EXPORT_RUN_H_
#define TOOLS_HISTORY_EXPORT_RUN_H_

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/history_store.h"
#include "tools/history/checked_output.h"
#include "tools/history/history_options.h"
#include "tools/history/plot_samples.h"
#include "tools/history/record_decoder.h"

namespace morla_tools {

// The document's own time member: a record given back is stamped anew by the module, so it
// shows the moment of the export; the round's time is the first column instead.
constexpr char kUpdateTime[] = "更新时间";

// "2026-12-18 18:05:09" and "+01:00" as one ISO 8601 time, "2026-12-18T18:05:09+01:00".
std::string IsoTime(const std::string& round_time, const std::string& utc_offset);

// True for "+HH:MM" and "-HH:MM" with hours 00 to 23 and minutes 00 to 59.
bool IsUtcOffset(const std::string& text);

// A CSV field: quoted, its quotes doubled, when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);

class ExportRun {
 public:
  explicit ExportRun(HistoryOptions options);
  ~ExportRun();
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;

  // The steps before the export, in this order.
  void OpenHistory();
  void LoadDecoder();
  // The members a document has, from a record of zeros; the default columns follow the
  // register map, as the catalogues list them.
  void ChooseSignals();
  // Both files are opened before the export, so that a path that cannot be written fails
  // before the long part.
  void OpenOutputs(int standard_output);

  // The steps after it: writes what is buffered (a failure says how much of the export is
  // there), says what was left out, draws the plot.
  void FinishOutputs();
  void ReportLeftOut() const;
  void Plot();

  // For the exporters.
  const HistoryOptions& options() const { return o_; }
  History& history() { return history_; }
  // Each lane used by one thread at a time.
  RecordDecoder& decoder() const { return decoder_; }
  const std::vector<std::string>& signals() const { return signals_; }
  bool all_signals() const { return all_; }
  // The document of a record of zeros: every member a document has, in the module's order.
  const Json::Value& blank() const { return blank_; }
  // Null without --plot; its Values may be called on any thread.
  PlotSamples* plot() const { return plot_.get(); }
  // The failed rounds the query selects, valid ones only, in time; read on the first call
  // (none with --no-gaps, unless the outages are listed).
  const std::vector<OutageRow>& Outages();
  // True when a row's data id, round time and UTC offset (empty for a row from before offsets
  // were kept) can be exported; counts the ones left out.
  bool Valid(const std::optional<unsigned>& data_id, const std::string& round_time,
             const std::string& utc_offset);
  // A stored row that is not a whole record (the module refuses it), left out.
  void LeftOutNotRecord() { ++left_out_.not_records; }
  // Text that is not a row (a header) and whole rows; nothing more once a write failed.
  void WriteText(const std::string& text);
  void WriteRow(const std::string& text);
  bool write_failed() const { return write_failed_; }
  // The rows the export was to give, for the message when it could not.
  void AddToTotal(long long rows) { total_ += rows; }

 private:
  // Stored rows left out of the export, by why.
  struct LeftOut {
    long long not_records = 0;
    long long bad_data_id = 0;
    long long bad_time = 0;
    long long bad_offset = 0;
  };

  const HistoryOptions o_;
  History history_;
  mutable RecordDecoder decoder_;
  Json::Value blank_;
  std::vector<std::string> signals_;
  bool all_ = false;
  std::unique_ptr<PlotSamples> plot_;
  std::unique_ptr<CheckedOutput> out_;
  std::unique_ptr<CheckedOutput> image_;
  bool write_failed_ = false;
  long long total_ = 0;
  bool outages_read_ = false;
  std::vector<OutageRow> outages_;
  LeftOut left_out_;
};

// The export of the records, in one format: a header, each record, each failed round between
// them in time, and whatever is left at the end.
class RecordExporter {
 public:
  virtual ~RecordExporter() = default;
  virtual void Header() {}
  virtual void Record(const HistoryRow& row) = 0;
  virtual void Gap(const OutageRow& outage) = 0;
  virtual void Finish() {}
};

// Reads the records the query selects, oldest first, with the failed rounds merged in, into
// `exporter`, showing the progress on a terminal.
void ExportRecords(ExportRun& run, RecordExporter& exporter);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_EXPORT_RUN_H_
