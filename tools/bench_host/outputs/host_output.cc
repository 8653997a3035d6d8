#include "tools/bench_host/outputs/host_output.h"

#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "control/commands.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/live_view.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/round_view.h"
#include "tools/bench_host/session/host_failure.h"
#include "tools/common/number_text.h"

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

std::string CommandTitle(const CommandResult& c) {
  if (c.action.empty()) return "cmd " + std::to_string(c.code);
  return c.argument.empty() ? c.action : c.action + " " + c.argument;
}

// The write outcome of a command as one line, "" when it writes nothing.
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

}  // namespace

HostOutput::HostOutput() = default;

HostOutput::~HostOutput() {
  live_.reset();
  std::string ignored;
  module_log_.Close(&ignored);
  if (own_out_) {
    // Descriptor 1 is the host's standard output again, for the lines after the run.
    std::fflush(out_);
    dup2(fileno(out_), STDOUT_FILENO);
    std::fclose(out_);
  }
}

bool HostOutput::Open(OutputStyle style, ModuleLog::Kind log, const std::string& log_path,
                      const LinkName& link, bool named_units, std::string* error) {
  style_ = style;
  link_ = link;
  named_units_ = named_units;
  const int host_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  std::FILE* host = host_fd < 0 ? nullptr : fdopen(host_fd, "w");
  if (host == nullptr) {
    *error = std::string("cannot set the module's output apart: ") + std::strerror(errno);
    if (host_fd >= 0) close(host_fd);
    return false;
  }
  out_ = host;
  own_out_ = true;
  if (!module_log_.Open(log, log_path, host_fd, error)) return false;
  if (style == OutputStyle::kWatch) {
    live_ = std::make_unique<LiveView>();
    if (!live_->Start(out_, link.text, error)) return false;
    return true;
  }
  NoteResult note;
  note.kind = "link";
  note.text = link.text;
  Note(note);
  return true;
}

void HostOutput::AddCheck(std::function<bool(std::string*)> check) {
  checks_.push_back(std::move(check));
}

HostOutput::Whose HostOutput::Of(int unit, unsigned data_id) const {
  return named_units_ ? Whose{unit, data_id} : Whose();
}

void HostOutput::Line(const std::string& text, Whose whose) {
  if (whose.unit == 0) {
    Write(text);
    return;
  }
  // Every line of a text of several (a round's summary, a document) names the unit, so that a
  // line picked out of the output still says whose it is.
  const std::string prefix = "unit " + std::to_string(whose.unit) + ": ";
  std::string named;
  for (std::size_t begin = 0; begin <= text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    named += (begin == 0 ? prefix : "\n" + prefix) + text.substr(begin, end - begin);
    begin = end + 1;
  }
  Write(named);
}

void HostOutput::Write(const std::string& text) {
  std::string error;
  if (!module_log_.Healthy(&error)) Fail(error);
  for (const auto& check : checks_) {
    if (!check(&error)) Fail(error);
  }
  errno = 0;
  if (std::fputs(text.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
      std::fflush(out_) != 0) {
    const std::string reason = std::strerror(errno != 0 ? errno : EIO);
    clearerr(out_);
    Fail("cannot write standard output: " + reason +
         " (lines written before: " + std::to_string(lines_) + ")");
  }
  ++lines_;
}

void HostOutput::JsonLine(Json::Value value, Whose whose, const Json::Value* document) {
  value["link"] = link_.kind;
  if (whose.unit != 0) {
    value["unit"] = whose.unit;
    value["data_id"] = whose.data_id;
  }
  std::string text = ToolJson(value);
  if (document != nullptr) {
    text.pop_back();  // the closing brace
    text += ",\"document\":" + CompactJson(*document) + "}";
  }
  Write(text);
}

void HostOutput::Show(const std::string& what, Whose whose) {
  if (style_ == OutputStyle::kWatch) {
    if (live_) {
      live_->Command(whose.unit == 0 ? what : "unit " + std::to_string(whose.unit) + ": " + what);
    }
    return;
  }
  Line(what, whose);
}

LinkName NameOf(const HostOptions& options) {
  const LinkSettings& link = options.link;
  std::string slave = std::to_string(link.slave);
  if (options.named_units) {
    // The units of the line, in their turn order.
    slave.clear();
    for (const HostUnit& unit : options.units) {
      slave += (slave.empty() ? "" : ",") + std::to_string(unit.slave);
    }
  }
  if (options.simulate) {
    return {kSimulatedLink, options.simulated_by_default
                                ? "simulated unit (no --serial or --tcp given)"
                                : "simulated unit (--simulate)"};
  }
  if (link.kind == LinkSettings::kTcp) {
    return {kTcpLink, "tcp " + link.host + ":" + link.port +
                          (options.named_units ? " units " : " unit ") + slave};
  }
  return {kSerialLink, "serial " + link.device + " " + std::to_string(link.baud) + " " +
                           std::to_string(link.data_bits) + link.parity +
                           std::to_string(link.stop_bits) +
                           (options.named_units ? " slaves " : " slave ") + slave};
}

void HostOutput::Round(const RoundResult& round) {
  const Whose whose = Of(round.unit, round.data_id);
  if (style_ == OutputStyle::kWatch) {
    if (live_) live_->Round(round, whose.unit);
    return;
  }
  if (style_ == OutputStyle::kJson) {
    JsonLine(RoundJson(round), whose);
    return;
  }
  // A simulated unit's values are no unit's: every round line says so, at its end, so that the
  // line still begins as any round line does.
  const std::string from = link_.kind == kSimulatedLink ? " [simulated unit]" : "";
  if (round.ok()) {
    std::string summary = RoundSummary(round.number, ViewOf(round.values), round.calls);
    summary.pop_back();
    summary.insert(summary.find('\n'), from);
    Line(summary, whose);
  } else {
    // The time is the host's, as the failed round handed over no record to take it from.
    std::string line = "round " + std::to_string(round.number) + " failed: " + round.reason +
                       " (at " + IsoTime(round.started);
    if (!round.hint.empty()) line += "; " + round.hint;
    Line(line + ")" + from, whose);
  }
}

void HostOutput::Command(const CommandResult& c) {
  const Whose whose = Of(c.unit, c.data_id);
  const std::string write_line = WriteLine(c);
  if (style_ == OutputStyle::kJson) {
    JsonLine(CommandJson(c), whose, c.has_document ? &c.document : nullptr);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    std::string shown = write_line.empty() ? CommandTitle(c) : write_line;
    if (c.has_value) {
      shown += std::string(": ") + std::to_string(c.value) + " (" + ResultMeaning(c.value) + ")";
    }
    Show(shown, whose);
    return;
  }
  if (c.action.empty()) {
    if (c.exchange_failed) {
      Line("command " + std::to_string(c.code) + " exchange failed: " + c.reason, whose);
    }
    if (c.write == WriteOutcome::kNotAnswering) return;
  } else if (c.has_value) {
    Line("result: " + std::to_string(c.value) + " (" +
             (c.no_write_since ? "the last write command sent no write" : ResultMeaning(c.value)) +
             ")",
         whose);
  } else if (c.has_document) {
    Line(c.document.isNull() ? "document: empty until a round has completed" : Styled(c.document),
         whose);
  } else if (c.write == WriteOutcome::kNone) {
    Line(CommandTitle(c) + ": result " + std::to_string(c.result), whose);
  }
  if (!write_line.empty()) Line(write_line, whose);
}

void HostOutput::Answered(const CommandResult& c) {
  if (style_ != OutputStyle::kLines || !c.action.empty()) return;
  const Whose whose = Of(c.unit, c.data_id);
  // The raw form prints the command entry's answer as it is, before the exchange it asks for.
  Line("command " + std::to_string(c.code) + " result " + std::to_string(c.result) + " length " +
           std::to_string(c.result_length),
       whose);
  if (c.code == morla::kDocumentTextCommand && c.result == 0) {
    Line("output " + c.document_text, whose);
  } else if (c.has_document) {
    Line("output " + CompactJson(c.document), whose);
  }
  if (c.has_value) Line("output " + std::to_string(c.value), whose);
}

void HostOutput::Reading(const ReadingResult& r) {
  const Whose whose = Of(r.unit, r.data_id);
  if (style_ == OutputStyle::kJson) {
    JsonLine(ReadingJson(r), whose);
    return;
  }
  if (r.kind == ReadingResult::kMember) {
    Show(r.found ? r.name + ": " + Shown(r.member)
                 : "get " + r.name + ": no such member in the data document",
         whose);
    return;
  }
  Show("value " + r.name + ": " + (r.found ? NumberText(r.value) : r.answer), whose);
}

void HostOutput::NamedWriteList() {
  if (style_ == OutputStyle::kJson) {
    for (const Json::Value& line : NamedWriteListJson()) JsonLine(line, Whose());
    return;
  }
  for (const NamedWrite& w : NamedWrites()) {
    if (w.signal_id == nullptr) continue;
    char text[320];
    if (w.divisor != 0) {
      const SetPointRange* range = RangeOf(w.words);
      const std::string usual = range == nullptr
                                    ? NumberText(w.min) + " to " + NumberText(w.max)
                                    : NumberText(range->low) + " to " + NumberText(range->high);
      std::snprintf(text, sizeof text,
                    "%-22s cmd %d  signal %s  register %d = VALUE x %d  VALUE %s %s in steps of %s "
                    "(%s to %s with --force)",
                    (std::string(w.words) + " VALUE").c_str(), w.command, w.signal_id, w.reg,
                    w.divisor, usual.c_str(), w.unit, NumberText(1.0 / w.divisor).c_str(),
                    NumberText(w.min).c_str(), NumberText(w.max).c_str());
    } else {
      std::snprintf(text, sizeof text, "%-22s cmd %d  signal %s  register %d = %d", w.words,
                    w.command, w.signal_id, w.reg, w.value);
    }
    Show(text, Whose());
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "%-22s cmd %d (one value) or %d (2 to 123)  REGISTER 0 to 65535  VALUE 0 to 65535",
                "write REG=VALUE,...", morla::kRawWriteCommand, morla::kRawMultiWriteCommand);
  Show(text, Whose());
}

void HostOutput::Note(const NoteResult& note) {
  const Whose whose = Of(note.unit, note.data_id);
  if (style_ == OutputStyle::kJson) {
    JsonLine(NoteJson(note), whose);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    if (live_) live_->Note(note.kind + ": " + note.text);
    return;
  }
  Line(note.kind + ": " + note.text, whose);
}

void HostOutput::End(const RunTotals& totals) {
  if (!totals.several) {
    Closing(totals.text, EndJson(totals.units.empty() ? UnitTotal() : totals.units.front()));
    return;
  }
  for (const UnitTotal& total : totals.units) {
    const Whose whose = Of(total.slave, total.data_id);
    if (style_ == OutputStyle::kJson) {
      JsonLine(EndJson(total), whose);
    } else {
      Show(total.text, whose);
    }
  }
  Closing(totals.text, TotalJson(totals));
}

void HostOutput::Closing(const std::string& text, Json::Value line) {
  std::string error;
  if (!module_log_.Close(&error)) Fail(error);
  const long module_lines = module_log_.lines();
  std::string log_text;
  if (module_log_.kind() == ModuleLog::kDropped && module_lines > 0) {
    log_text = std::to_string(module_lines) + " lines of the module not shown (-v shows them, " +
               "--module-log FILE keeps them)";
  }
  if (style_ == OutputStyle::kJson) {
    if (module_log_.kind() != ModuleLog::kHostOut) {
      line["module_lines"] = static_cast<Json::Int64>(module_lines);
    }
    JsonLine(line, Whose());
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    // The screen goes with the terminal given back; the end is written on the plain terminal.
    live_.reset();
  }
  if (!log_text.empty()) Line("module: " + log_text, Whose());
  Line(text, Whose());
}

}  // namespace morla_tools
