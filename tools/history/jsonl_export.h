// The records as JSON Lines, round objects of the host's one schema: one per record (time,
// data_id, kind and the chosen members of the document, numbers under "values" as the tools'
// number texts, texts under "states") and one per failed round ("ok":false, the reason). jsoncpp's writer costs
// several times the decoding, so the lines are made in batches on the decoder's lanes, one
// thread each, and written in order.
#ifndef TOOLS_HISTORY_JSONL_EXPORT_H_
#define TOOLS_HISTORY_JSONL_EXPORT_H_

#include <cstddef>
#include <string>
#include <vector>

#include "tools/history/export_run.h"

namespace morla_tools {

class JsonLinesExporter : public RecordExporter {
 public:
  // `run` has chosen its signals and opened its outputs, and outlives this.
  explicit JsonLinesExporter(ExportRun& run) : run_(run) {}

  // RecordExporter
  void Record(const HistoryRow& row) override;
  void Gap(const OutageRow& outage) override;
  void Finish() override { WriteBatch(); }

 private:
  // A record or a failed round waiting in the batch, and what a lane made of it.
  struct BatchItem {
    HistoryRow row;
    const OutageRow* outage = nullptr;  // the failed round, or null for the record `row`
    std::string line;                   // with its line end; empty for a record the module refused
    std::string error;                  // the module gave no document
    std::vector<double> plotted;
  };

  static constexpr std::size_t kBatch = 256;

  void Enqueue(const HistoryRow* row, const OutageRow* outage);
  void WriteBatch();
  // One object, on `lane`; touches nothing but `item` and that lane's device.
  void MakeLine(unsigned lane, BatchItem& item) const;

  ExportRun& run_;
  std::vector<BatchItem> batch_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_JSONL_EXPORT_H_
