#include "tools/history/jsonl_export.h"

#include <thread>
#include <utility>

#include "tools/common/number_text.h"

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

namespace {

// The head of a stored round as the host's --json gives it: the unit is the slave address, 0
// where the history keeps none (a record does not).
Json::Value RoundObject(int slave, unsigned data_id, const std::string& time, bool ok) {
  Json::Value object(Json::objectValue);
  object["type"] = "round";
  object["unit"] = slave;
  object["data_id"] = data_id;
  object["time"] = time;
  object["ok"] = ok;
  return object;
}

// A member of the document into the values (numbers, as the tools' number texts) or the states
// (the texts of states and alarms); the alarm map and absent names are left out.
void AddMember(const std::string& name, const Json::Value& member, Json::Value* values,
               Json::Value* states) {
  if (member.isNumeric()) {
    (*values)[name] = ReadableNumber(member.asDouble());
  } else if (member.isString()) {
    (*states)[name] = member;
  }
}

}  // namespace

void JsonLinesExporter::MakeLine(unsigned lane, BatchItem& item) const {
  if (item.outage != nullptr) {
    const OutageRow& outage = *item.outage;
    Json::Value object = RoundObject(outage.slave.value_or(0), *outage.data_id,
                                     IsoTime(outage.round_time, outage.utc_offset), false);
    object["reason"] = outage.reason;
    item.line = ToolJson(object) + "\n";
    return;
  }
  const HistoryRow& row = item.row;
  const Json::Value* decoded = run_.decoder().Decode(lane, row.record, &item.error);
  if (decoded == nullptr) return;
  const Json::Value& document = *decoded;
  if (const PlotSamples* plot = run_.plot()) item.plotted = plot->Values(document);
  Json::Value object =
      RoundObject(0, *row.data_id, IsoTime(row.round_time, row.utc_offset), true);
  if (!row.kind.empty()) object["kind"] = row.kind;
  Json::Value& values = object["values"] = Json::Value(Json::objectValue);
  Json::Value& states = object["states"] = Json::Value(Json::objectValue);
  if (run_.all_signals()) {
    for (const std::string& name : document.getMemberNames()) {
      if (name != kUpdateTime) AddMember(name, document[name], &values, &states);
    }
  } else {
    for (const std::string& name : run_.signals()) {
      AddMember(name, document[name], &values, &states);
    }
  }
  item.line = ToolJson(object) + "\n";
}

}  // namespace morla_tools
