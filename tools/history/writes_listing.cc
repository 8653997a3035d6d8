#include "tools/history/writes_listing.h"

#include <json/json.h>

#include <string>

#include "common/compact_json.h"

namespace morla_tools {
namespace {

constexpr char kHeader[] = "time,data_id,slave,source,principal,action,value,outcome\n";

std::string WriteLine(const WriteRow& row, bool csv) {
  const std::string time = IsoTime(row.time, row.utc_offset);
  const DeviceWrite& w = row.write;
  if (csv) {
    return time + "," + std::to_string(*row.data_id) + "," +
           (row.slave ? std::to_string(*row.slave) : "") + "," + CsvField(w.source) + "," +
           CsvField(w.principal) + "," + CsvField(w.action) + "," + CsvField(w.value) + "," +
           CsvField(w.outcome) + "\n";
  }
  // The names of the host's command objects: the action is the name, its value the argument.
  Json::Value object;
  object["type"] = "write";
  object["unit"] = row.slave ? *row.slave : 0;
  object["data_id"] = *row.data_id;
  object["time"] = time;
  object["source"] = w.source;
  object["principal"] = w.principal;
  object["name"] = w.action;
  object["argument"] = w.value;
  // A kept outcome may carry its reason ("not sent: the module knows no write ..."): the objects
  // give the outcome in the one set of words and the reason apart, as a command's do.
  const std::size_t colon = w.outcome.find(": ");
  object["outcome"] = w.outcome.substr(0, colon);
  if (colon != std::string::npos) object["reason"] = w.outcome.substr(colon + 2);
  return morla::CompactJson(object) + "\n";
}

}  // namespace

void ListWrites(ExportRun& run) {
  const bool csv = run.options().format == "csv";
  if (csv) run.WriteText(run.options().bom ? std::string("\xEF\xBB\xBF") + kHeader : kHeader);
  std::string error;
  const bool ok = run.history().ReadWrites(
      run.options().query,
      [&](const WriteRow& row) {
        if (!run.Valid(row.data_id, row.time, row.utc_offset)) return true;
        run.WriteRow(WriteLine(row, csv));
        run.AddToTotal(1);
        return !run.write_failed();
      },
      &error);
  if (!ok) throw ExportFailure{error};
}

}  // namespace morla_tools
