#include "tools/bench_host/outputs/text_lines.h"

#include <json/writer.h>

#include <algorithm>
#include <cstdio>

#include "control/commands.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/round_view.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_glosses.h"
#include "tools/common/signal_names.h"

namespace morla_tools {
namespace {

std::string Styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// A member's value for a person: text as it is, a number as NumberText, anything else as JSON.
std::string Shown(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.type() == Json::realValue) return NumberText(value.asDouble());
  return ToolJson(value);
}

std::string NamedWriteText(const NamedWrite& w) {
  char text[320];
  if (w.divisor == 0) {
    std::snprintf(text, sizeof text, "%-22s cmd %d  signal %s  register %d = %d", w.words,
                  w.command, w.signal_id, w.reg, w.value);
    return text;
  }
  const SetPointRange* range = RangeOf(w.words);
  const std::string usual = range == nullptr
                                ? NumberText(w.min) + " to " + NumberText(w.max)
                                : NumberText(range->low) + " to " + NumberText(range->high);
  std::snprintf(text, sizeof text,
                "%-22s cmd %d  signal %s  register %d = VALUE x %d  VALUE %s %s in steps of %s "
                "(%s to %s with --force)",
                (std::string(w.words) + " VALUE").c_str(), w.command, w.signal_id, w.reg, w.divisor,
                usual.c_str(), w.unit, NumberText(1.0 / w.divisor).c_str(),
                NumberText(w.min).c_str(), NumberText(w.max).c_str());
  return text;
}

// The line of a command that writes nothing, or the answer of a named reading command.
std::string AnswerLine(const CommandResult& c) {
  if (c.has_value) {
    return "result: " + std::to_string(c.value) + " (" +
           (c.no_write_since ? "the last write command sent no write" : ResultMeaning(c.value)) +
           ")";
  }
  if (c.has_document) {
    return c.document.isNull() ? "document: empty until a round has completed" : Styled(c.document);
  }
  if (c.write == WriteOutcome::kNone)
    return CommandTitle(c) + ": result " + std::to_string(c.result);
  return std::string();
}

}  // namespace

std::string CommandTitle(const CommandResult& c) {
  if (c.action.empty()) return "cmd " + std::to_string(c.code);
  return c.argument.empty() ? c.action : c.action + " " + c.argument;
}

std::string WriteLine(const CommandResult& c) {
  const std::string title = CommandTitle(c);
  switch (c.write) {
    case WriteOutcome::kNone:
      return std::string();
    case WriteOutcome::kNotSent:
      return "no write sent: " + title + ": " + c.reason;
    case WriteOutcome::kConfirmed:
      return title + ": " + c.write_text + " confirmed";
    case WriteOutcome::kFailed:
    case WriteOutcome::kNotAnswering:
      return title + ": " + c.write_text + " not confirmed: " + c.reason;
  }
  return std::string();
}

std::string ReadingText(const ReadingResult& r, bool english) {
  if (r.kind == ReadingResult::kMember) {
    const std::string gloss(english ? GlossOf(r.name) : std::string_view());
    const std::string name = gloss.empty() ? r.name : r.name + " (" + gloss + ")";
    if (r.found) return name + ": " + Shown(r.member) + (r.units.empty() ? "" : " " + r.units);
    return "get " + r.name + ": no such member in the data document" +
           (r.suggestion.empty() ? "" : "; did you mean " + r.suggestion + "?");
  }
  return "value " + r.name + ": " + (r.found ? NumberText(r.value) : r.answer);
}

std::vector<std::string> NamedWriteListText() {
  std::vector<std::string> lines;
  for (const NamedWrite& w : NamedWrites()) {
    if (w.signal_id != nullptr) lines.push_back(NamedWriteText(w));
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "%-22s cmd %d (one value) or %d (2 to 123)  REGISTER 0 to 65535  VALUE 0 to 65535",
                "write REG=VALUE,...", morla::kRawWriteCommand, morla::kRawMultiWriteCommand);
  lines.push_back(text);
  return lines;
}

std::string ModuleLogLine(const ModuleLog& log) {
  if (log.kind() != ModuleLog::kDropped || log.lines() == 0) return std::string();
  return "module: " + std::to_string(log.lines()) +
         " lines of the module not shown (-v shows them, --module-log FILE keeps them)";
}

TextLines::TextLines(HostStream& stream, const LinkName& link, bool named_units,
                     const ModuleLog& log)
    : stream_(stream), link_(link), named_units_(named_units), log_(log) {
  Line("link: " + link.text, 0);
}

void TextLines::Line(const std::string& text, int unit) {
  if (!named_units_ || unit == 0) {
    stream_.Write(text);
    return;
  }
  // Every line of a text of several (a round's summary, a document) names the unit, so that a
  // line picked out of the output still says whose it is.
  const std::string prefix = "unit " + std::to_string(unit) + ": ";
  std::string named;
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    named += (begin == 0 ? prefix : "\n" + prefix) + text.substr(begin, end - begin);
    begin = end + 1;
  }
  stream_.Write(named);
}

void TextLines::Round(const RoundResult& round) {
  // A simulated unit's values are no unit's: every round line says so, at its end, so that the
  // line still begins as any round line does.
  const std::string from = round.simulated ? " [simulated unit]" : "";
  if (round.ok()) {
    std::string summary =
        RoundSummary(round.number, ViewOf(round.values, &signals_), round.calls, english_);
    summary.pop_back();
    summary.insert(summary.find('\n'), from);
    Line(summary, round.unit);
    return;
  }
  // The time is the host's, as the failed round handed over no record to take it from.
  std::string line = "round " + std::to_string(round.number) + " failed: " + round.reason +
                     " (at " + IsoTime(round.started);
  if (!round.hint.empty()) line += "; " + round.hint;
  Line(line + ")" + from, round.unit);
}

void TextLines::Answered(const CommandResult& c) {
  if (!c.action.empty()) return;
  // The raw form prints the command entry's answer as it is, before the exchange it asks for.
  Line("command " + std::to_string(c.code) + " result " + std::to_string(c.result) + " length " +
           std::to_string(c.result_length),
       c.unit);
  if (c.code == morla::kDocumentTextCommand && c.result == 0) {
    Line("output " + c.document_text, c.unit);
  } else if (c.has_document) {
    Line("output " + CompactJson(c.document), c.unit);
  }
  if (c.has_value) Line("output " + std::to_string(c.value), c.unit);
}

void TextLines::Command(const CommandResult& c) {
  if (c.action.empty()) {
    // The raw form's answer was shown as the entry returned; what is left is the exchange.
    if (c.exchange_failed) {
      Line("command " + std::to_string(c.code) + " exchange failed: " + c.reason, c.unit);
    }
    if (c.write == WriteOutcome::kNotAnswering) return;
  } else {
    const std::string answer = AnswerLine(c);
    if (!answer.empty()) Line(answer, c.unit);
  }
  const std::string write_line = WriteLine(c);
  if (!write_line.empty()) Line(write_line, c.unit);
}

void TextLines::Reading(const ReadingResult& reading) {
  Line(ReadingText(reading, english_), reading.unit);
}

void TextLines::NameList() {
  for (const MemberName& member : MemberNames()) {
    // Columns padded by characters, not bytes: "°C" is two wide.
    std::string units = member.units[0] == '\0' ? "-" : member.units;
    const auto width = std::count_if(units.begin(), units.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    units.append(static_cast<std::size_t>(std::max<long>(1, 5 - width)), ' ');
    char head[32];
    std::snprintf(head, sizeof head, "%-5d %-6s ", member.reg, member.kind);
    Line(head + units + member.name + "  " + member.gloss, 0);
  }
}

void TextLines::NamedWriteList() {
  for (const std::string& line : NamedWriteListText()) Line(line, 0);
}

void TextLines::Note(const NoteResult& note) { Line(note.kind + ": " + note.text, note.unit); }

void TextLines::End(const RunTotals& totals) {
  if (totals.several) {
    for (const UnitTotal& total : totals.units) Line(total.text, total.slave);
  }
  const std::string module_line = ModuleLogLine(log_);
  if (!module_line.empty()) Line(module_line, 0);
  Line(totals.text, 0);
}

}  // namespace morla_tools
