#include "tools/history/csv_export.h"

#include <map>
#include <string_view>

#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

// A value as a spreadsheet shows it: the module's single-precision quotients with the digits
// they have (25.3, not 25.299999237060547); texts as they are.
void AppendValue(const Json::Value& value, std::string* line) {
  if (value.isNumeric()) {
    AppendNumberText(value.asDouble(), line);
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

}  // namespace

CsvExporter::CsvExporter(ExportRun& run) : run_(run) {
  // Where each member of a document, in the order the document keeps them, goes in a row.
  const std::vector<std::string>& signals = run.signals();
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < signals.size(); ++i) column.emplace(signals[i], i);
  const Json::Value& blank = run.blank();
  for (auto it = blank.begin(); it != blank.end(); ++it) {
    const auto found = column.find(it.name());
    member_names_.push_back(it.name());
    member_columns_.push_back(found != column.end() ? static_cast<long>(found->second) : -1);
  }
  fields_.resize(signals.size());
}

void CsvExporter::Header() {
  std::string header = run_.options().bom ? "\xEF\xBB\xBFtime" : "time";
  for (const std::string& name : run_.signals()) header += "," + CsvField(name);
  run_.WriteText(header + "\n");
}

void CsvExporter::Record(const HistoryRow& row) {
  std::string error;
  const Json::Value* decoded = run_.decoder().Decode(0, row.record, &error);
  if (decoded == nullptr) {
    if (!error.empty()) throw ExportFailure{error};
    run_.LeftOutNotRecord();
    return;
  }
  const Json::Value& document = *decoded;
  if (PlotSamples* plot = run_.plot()) plot->Add(row, plot->Values(document));
  line_ = IsoTime(row.round_time, row.utc_offset);
  Fields(document);
  for (const Json::Value* value : fields_) {
    line_ += ',';
    AppendValue(*value, &line_);
  }
  line_ += '\n';
  run_.WriteRow(line_);
}

void CsvExporter::Gap(const OutageRow& outage) {
  if (PlotSamples* plot = run_.plot()) plot->Outage();
  // Empty fields: a spreadsheet's chart leaves the gap open.
  run_.WriteRow(IsoTime(outage.round_time, outage.utc_offset) +
                std::string(run_.signals().size(), ',') + "\n");
}

// Walks the document once where it has the members of the first one, in the same order (the
// module's documents do); by name otherwise.
void CsvExporter::Fields(const Json::Value& document) {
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
  const std::vector<std::string>& signals = run_.signals();
  for (std::size_t c = 0; c < signals.size(); ++c) fields_[c] = &document[signals[c]];
}

}  // namespace morla_tools
