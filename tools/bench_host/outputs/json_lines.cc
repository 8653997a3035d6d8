#include "tools/bench_host/outputs/json_lines.h"

#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_names.h"

namespace morla_tools {

JsonLines::JsonLines(HostStream& stream, const LinkName& link, bool named_units,
                     const ModuleLog& log)
    : stream_(stream), link_(link), named_units_(named_units), log_(log) {
  NoteResult note;
  note.kind = "link";
  note.text = link.text;
  Note(note);
}

void JsonLines::Line(Json::Value value, int unit, unsigned data_id, const Json::Value* document) {
  value["link"] = link_.kind;
  if (named_units_ && unit != 0) {
    value["unit"] = unit;
    value["data_id"] = data_id;
  }
  std::string text = ToolJson(value);
  if (document != nullptr) {
    text.pop_back();  // the closing brace
    text += ",\"document\":" + CompactJson(*document) + "}";
  }
  stream_.Write(text);
}

void JsonLines::Round(const RoundResult& round) {
  Line(RoundJson(round, &signals_), round.unit, round.data_id);
}

void JsonLines::Command(const CommandResult& c) {
  Line(CommandJson(c), c.unit, c.data_id, c.has_document ? &c.document : nullptr);
}

void JsonLines::Reading(const ReadingResult& r) { Line(ReadingJson(r), r.unit, r.data_id); }

void JsonLines::NameList() {
  for (const MemberName& member : MemberNames()) Line(NameJson(member), 0, 0);
}

void JsonLines::NamedWriteList() {
  for (const Json::Value& line : NamedWriteListJson()) Line(line, 0, 0);
}

void JsonLines::Note(const NoteResult& note) { Line(NoteJson(note), note.unit, note.data_id); }

void JsonLines::End(const RunTotals& totals) {
  // One unit or several, the end is alike: each unit's end, then the run's total.
  for (const UnitTotal& total : totals.units) Line(EndJson(total), total.slave, total.data_id);
  Json::Value line = TotalJson(totals);
  if (log_.kind() != ModuleLog::kHostOut) {
    line["module_lines"] = static_cast<Json::Int64>(log_.lines());
  }
  Line(line, 0, 0);
}

}  // namespace morla_tools
