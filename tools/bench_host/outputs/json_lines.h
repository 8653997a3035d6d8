// morla-host --json: one JSON object per line on its standard output, each result as result_json.h
// renders it with the link's kind and, on a line of several units, the result's unit and data id.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_JSON_LINES_H_
#define TOOLS_BENCH_HOST_OUTPUTS_JSON_LINES_H_

#include <json/value.h>

#include "tools/bench_host/link/link_name.h"
#include "tools/bench_host/outputs/host_stream.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

class JsonLines : public Output {
 public:
  // As TextLines: writes the note naming `link` on `stream` (borrowed); the closing object counts
  // `log`'s lines (borrowed).
  JsonLines(HostStream& stream, const LinkName& link, bool named_units, const ModuleLog& log);

  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;
  void Reading(const ReadingResult& reading) override;
  void NamedWriteList() override;
  void NameList() override;
  void Note(const NoteResult& note) override;
  void End(const RunTotals& totals) override;
  // The members a round's values and states hold instead of the key values (--signals).
  void set_signals(std::vector<std::string> signals) { signals_ = std::move(signals); }

 private:
  // `value` with the link's kind, and `document` (the module's, its numbers as it wrote them);
  // with a unit on a line of several, also the unit and its data id.
  void Line(Json::Value value, int unit, unsigned data_id, const Json::Value* document = nullptr);

  HostStream& stream_;
  LinkName link_;
  bool named_units_;
  const ModuleLog& log_;
  std::vector<std::string> signals_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_JSON_LINES_H_
