#include "tools/bench_host/http/history_chart.h"

#include <vector>

#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/history_store.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"
#include "tools/history/history_reduction.h"

namespace morla_tools {

const char* const kChartDefaultSignals[4] = {"1#回风温度", "1#回风湿度", "1#出风温度",
                                             "1#出风湿度"};

bool ChartHistory(const std::string& path, const ChartQuery& query, Json::Value* answer,
                  std::string* error) {
  ReductionRequest request;
  request.data_id = query.data_id;
  request.from = LocalTime(query.from);
  request.to = LocalTime(query.to);
  request.signals = query.signals;
  if (request.signals.empty()) {
    request.signals.assign(std::begin(kChartDefaultSignals), std::end(kChartDefaultSignals));
  }
  request.columns = query.columns;
  // The record's one decoder, for the signals asked for.
  const std::vector<std::string> names = request.signals;
  const RecordReader read = [&names](const std::string& record, std::vector<double>* values) {
    const RecordValues decoded = DecodeRecord(record);
    if (decoded.empty()) return false;
    for (const std::string& name : names) {
      const RecordValue* value = decoded.Find(name);
      values->push_back(value != nullptr ? value->value : 0);
    }
    return true;
  };
  History history;
  Reduction reduction;
  if (!history.OpenForReading(path, error) ||
      !ReduceHistory(history, request, read, &reduction, error)) {
    return false;
  }
  Json::Value& out = *answer = Json::Value(Json::objectValue);
  out["unit"] = query.unit;
  out["from"] = IsoTime(query.from);
  out["to"] = IsoTime(query.to);
  Json::Value& signals = out["signals"] = Json::Value(Json::arrayValue);
  for (const ReducedSignal& signal : reduction.signals) {
    Json::Value entry(Json::objectValue);
    entry["name"] = signal.name;
    entry["unit"] = signal.unit;
    Json::Value& points = entry["points"] = Json::Value(Json::arrayValue);
    for (const ReducedPoint& p : signal.points) {
      Json::Value point(Json::arrayValue);
      point.append(static_cast<Json::Int64>(p.time));
      point.append(ReadableNumber(p.low));
      point.append(ReadableNumber(p.high));
      points.append(point);
    }
    signals.append(entry);
  }
  Json::Value& outages = out["outages"] = Json::Value(Json::arrayValue);
  for (const OutageGap& gap : reduction.outages) {
    Json::Value span(Json::arrayValue);
    span.append(static_cast<Json::Int64>(gap.first));
    span.append(static_cast<Json::Int64>(gap.second));
    outages.append(span);
  }
  return true;
}

}  // namespace morla_tools
