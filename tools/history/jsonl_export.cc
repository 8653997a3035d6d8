#include "tools/history/jsonl_export.h"

#include <thread>
#include <utility>

#include "common/compact_json.h"

namespace morla_tools {

void JsonLinesExporter::Record(const HistoryRow& row) { Enqueue(&row, nullptr); }

void JsonLinesExporter::Gap(const OutageRow& outage) { Enqueue(nullptr, &outage); }

// Into the batch, which is written when full.
void JsonLinesExporter::Enqueue(const HistoryRow* row, const OutageRow* outage) {
  batch_.emplace_back();
  if (row != nullptr) batch_.back().row = *row;
  batch_.back().outage = outage;
  if (batch_.size() == kBatch) WriteBatch();
}

// The batch's lines, made on the decoder's lanes (item i on lane i modulo their count), then
// written in order.
void JsonLinesExporter::WriteBatch() {
  const unsigned lanes = run_.decoder().lanes();
  const auto make = [this, lanes](unsigned lane) {
    for (std::size_t i = lane; i < batch_.size(); i += lanes) MakeLine(lane, batch_[i]);
  };
  std::vector<std::thread> helpers;
  for (unsigned lane = 1; lane < lanes && lane < batch_.size(); ++lane) {
    helpers.emplace_back(make, lane);
  }
  make(0);
  for (std::thread& helper : helpers) helper.join();
  PlotSamples* plot = run_.plot();
  for (BatchItem& item : batch_) {
    if (item.outage != nullptr) {
      if (plot != nullptr) plot->Outage();
    } else if (!item.error.empty()) {
      throw ExportFailure{item.error};
    } else if (item.line.empty()) {
      run_.LeftOutNotRecord();
      continue;
    } else if (plot != nullptr) {
      plot->Add(item.row, std::move(item.plotted));
    }
    run_.WriteRow(item.line);
  }
  batch_.clear();
}

void JsonLinesExporter::MakeLine(unsigned lane, BatchItem& item) const {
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
  const Json::Value* decoded = run_.decoder().Decode(lane, row.record, &item.error);
  if (decoded == nullptr) return;
  const Json::Value& document = *decoded;
  if (const PlotSamples* plot = run_.plot()) item.plotted = plot->Values(document);
  object["time"] = IsoTime(row.round_time, row.utc_offset);
  object["data_id"] = *row.data_id;
  object["kind"] = row.kind.empty() ? Json::Value() : Json::Value(row.kind);
  Json::Value& chosen = object["document"];
  if (run_.all_signals()) {
    chosen = document;
    chosen.removeMember(kUpdateTime);
  } else {
    for (const std::string& name : run_.signals()) chosen[name] = document[name];
  }
  item.line = morla::CompactJson(object) + "\n";
}

}  // namespace morla_tools
