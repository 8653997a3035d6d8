#include "tools/bench_host/outputs/watch_output.h"

#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/text_lines.h"

namespace morla_tools {

bool WatchOutput::Start(const LinkName& link, std::string* error) {
  return live_->Start(stream_.file(), link.text, error);
}

void WatchOutput::Show(const std::string& what, int unit) {
  if (!live_) return;
  live_->Command(!named_units_ || unit == 0 ? what : "unit " + std::to_string(unit) + ": " + what);
}

void WatchOutput::Round(const RoundResult& round) {
  if (live_) live_->Round(round, named_units_ ? round.unit : 0);
}

void WatchOutput::Command(const CommandResult& c) {
  const std::string write_line = WriteLine(c);
  std::string shown = write_line.empty() ? CommandTitle(c) : write_line;
  if (c.has_value) {
    shown += std::string(": ") + std::to_string(c.value) + " (" + ResultMeaning(c.value) + ")";
  }
  Show(shown, c.unit);
}

void WatchOutput::Reading(const ReadingResult& reading) {
  Show(ReadingText(reading, false), reading.unit);
}

void WatchOutput::NamedWriteList() {
  for (const std::string& line : NamedWriteListText()) Show(line, 0);
}

void WatchOutput::Note(const NoteResult& note) {
  if (live_) live_->Note(note.kind + ": " + note.text);
}

void WatchOutput::End(const RunTotals& totals) {
  if (totals.several) {
    for (const UnitTotal& total : totals.units) Show(total.text, total.slave);
  }
  // The screen goes with the terminal given back; the end is written on the plain terminal.
  live_.reset();
  const std::string module_line = ModuleLogLine(log_);
  if (!module_line.empty()) stream_.Write(module_line);
  stream_.Write(totals.text);
}

}  // namespace morla_tools
