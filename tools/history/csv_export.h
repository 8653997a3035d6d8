// The records as CSV: the round's time in the first column and a column per chosen signal, each
// value as a spreadsheet shows it; a failed round is a row of empty fields.
#ifndef TOOLS_HISTORY_CSV_EXPORT_H_
#define TOOLS_HISTORY_CSV_EXPORT_H_

#include <json/json.h>

#include <string>
#include <vector>

#include "tools/history/export_run.h"

namespace morla_tools {

class CsvExporter : public RecordExporter {
 public:
  // `run` has chosen its signals and opened its outputs, and outlives this.
  explicit CsvExporter(ExportRun& run);

  // RecordExporter
  void Header() override;
  void Record(const HistoryRow& row) override;
  void Gap(const OutageRow& outage) override;

 private:
  // The chosen members of `document` into fields_, in column order.
  void Fields(const Json::Value& document);

  ExportRun& run_;
  std::vector<std::string> member_names_;  // of the first document, in its order
  std::vector<long> member_columns_;       // the column of each of them, -1 for none
  std::vector<const Json::Value*> fields_;
  std::string line_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_CSV_EXPORT_H_
