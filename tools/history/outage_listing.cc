#include "tools/history/outage_listing.h"

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "common/compact_json.h"

namespace morla_tools {
namespace {

// Failed rounds of one data id in a row.
struct Span {
  const OutageRow* first;
  const OutageRow* last;
  long long rounds;
};

// The outages cut into spans by the records between them: a record of a data id ends its span.
std::vector<Span> Spans(ExportRun& run) {
  const std::vector<OutageRow>& outages = run.Outages();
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
  const bool ok = run.history().Read(
      run.options().query,
      [&](const HistoryRow& row) {
        if (row.kind == "reload" || !run.Valid(row.data_id, row.round_time, row.utc_offset)) {
          return true;
        }
        for (; next_outage < outages.size() && outages[next_outage].round_time < row.round_time;
             ++next_outage) {
          take_outage(outages[next_outage]);
        }
        open.erase(*row.data_id);  // the unit answered again
        return true;
      },
      &error);
  if (!ok) throw ExportFailure{error};
  for (; next_outage < outages.size(); ++next_outage) take_outage(outages[next_outage]);
  return spans;
}

std::string SpanLine(const Span& span, bool csv) {
  const Json::Value slave = span.first->slave ? Json::Value(*span.first->slave) : Json::Value();
  const std::string from = IsoTime(span.first->round_time, span.first->utc_offset);
  const std::string to = IsoTime(span.last->round_time, span.last->utc_offset);
  if (csv) {
    return from + "," + to + "," + std::to_string(span.rounds) + "," +
           std::to_string(*span.first->data_id) + "," +
           (slave.isNull() ? "" : std::to_string(slave.asInt())) + "," +
           CsvField(span.first->reason) + "\n";
  }
  Json::Value object;
  object["type"] = "outage";
  object["unit"] = slave.isNull() ? 0 : slave.asInt();
  object["data_id"] = *span.first->data_id;
  object["time"] = from;
  object["from"] = from;
  object["to"] = to;
  object["rounds"] = Json::Int64(span.rounds);
  object["reason"] = span.first->reason;
  return morla::CompactJson(object) + "\n";
}

}  // namespace

void ListOutages(ExportRun& run) {
  run.Outages();
  const bool csv = run.options().format == "csv";
  if (csv) {
    run.WriteText(run.options().bom ? "\xEF\xBB\xBF"
                                      "from,to,rounds,data_id,slave,reason\n"
                                    : "from,to,rounds,data_id,slave,reason\n");
  }
  for (const Span& span : Spans(run)) {
    run.WriteRow(SpanLine(span, csv));
    run.AddToTotal(1);
  }
}

}  // namespace morla_tools
