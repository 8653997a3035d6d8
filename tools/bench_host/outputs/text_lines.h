// The human lines of morla-host on its standard output (the default style): a round's summary or
// why it failed, each command's answer and write, readings, notes and the closing lines. On a
// line of several units every line of a unit's result starts with "unit SLAVE: ".
#ifndef TOOLS_BENCH_HOST_OUTPUTS_TEXT_LINES_H_
#define TOOLS_BENCH_HOST_OUTPUTS_TEXT_LINES_H_

#include <string>
#include <vector>

#include "tools/bench_host/link/link_name.h"
#include "tools/bench_host/outputs/host_stream.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

// "set temperature 23.5", "cmd 801": the command as the user gave it.
std::string CommandTitle(const CommandResult& command);
// The write's outcome as one line, "" when the command writes nothing.
std::string WriteLine(const CommandResult& command);
// "NAME: VALUE" of a member, "value NAME: VALUE" of the value query, or why there is none.
// `english`: the member named with its English gloss beside it (--names en).
std::string ReadingText(const ReadingResult& reading, bool english);
// One line per named write, then the raw write.
std::vector<std::string> NamedWriteListText();
// The line about the module's lines a run did not show, "" when there were none.
std::string ModuleLogLine(const ModuleLog& log);

class TextLines : public Output {
 public:
  // Writes on `stream` (borrowed) the line naming `link`; the closing lines count `log`'s lines
  // (borrowed, closed before End reaches this output). `named_units`: a line of several units.
  TextLines(HostStream& stream, const LinkName& link, bool named_units, const ModuleLog& log);

  void Round(const RoundResult& round) override;
  void Answered(const CommandResult& command) override;
  void Command(const CommandResult& command) override;
  void Reading(const ReadingResult& reading) override;
  void NamedWriteList() override;
  void NameList() override;
  void Note(const NoteResult& note) override;
  void End(const RunTotals& totals) override;
  // Members named with their English gloss too (--names en).
  void set_english_names(bool english) { english_ = english; }
  // The members a round line shows instead of the key values (--signals).
  void set_signals(std::vector<std::string> signals) { signals_ = std::move(signals); }

 private:
  // `text`, each of its lines naming `unit` on a line of several (0: the run's own).
  void Line(const std::string& text, int unit);

  HostStream& stream_;
  LinkName link_;
  bool named_units_;
  const ModuleLog& log_;
  bool english_ = false;
  std::vector<std::string> signals_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_TEXT_LINES_H_
