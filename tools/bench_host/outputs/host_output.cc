#include "tools/bench_host/outputs/host_output.h"

#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "control/commands.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/live_view.h"
#include "tools/bench_host/session/host_failure.h"
#include "tools/bench_host/session/set_points.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

const char* WriteOutcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kNone:
      return "none";
    case WriteOutcome::kNotSent:
      return "not sent";
    case WriteOutcome::kConfirmed:
      return "confirmed";
    case WriteOutcome::kFailed:
      return "not confirmed";
  }
  return "";
}

// The meaning of a value of the write-result query.
const char* ResultMeaning(int32_t value) {
  switch (value) {
    case -1:
      return "pending";
    case 1:
      return "confirmed";
    case 3:
      return "failed";
  }
  return "unknown";
}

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

std::string CommandTitle(const CommandReport& c) {
  if (c.name.empty()) return "cmd " + std::to_string(c.code);
  return c.argument.empty() ? c.name : c.name + " " + c.argument;
}

// The write outcome of a command as one line, "" when it writes nothing.
std::string WriteLine(const CommandReport& c) {
  const std::string title = CommandTitle(c);
  switch (c.write) {
    case WriteOutcome::kNone:
      return std::string();
    case WriteOutcome::kNotSent:
      return "no write sent: " + title + ": " + c.reason;
    case WriteOutcome::kConfirmed:
      return title + ": " + c.write_text + " confirmed";
    case WriteOutcome::kFailed:
      return title + ": " + c.write_text + " not confirmed: " + c.reason;
  }
  return std::string();
}

// What a closing line counts, as its JSON object holds it.
Json::Value Counts(const UnitTotal& total) {
  Json::Value counts(Json::objectValue);
  counts["rounds"] = static_cast<Json::Int64>(total.rounds);
  counts["failed_rounds"] = static_cast<Json::Int64>(total.failed_rounds);
  counts["writes"] = static_cast<Json::Int64>(total.writes);
  counts["unconfirmed_writes"] = static_cast<Json::Int64>(total.unconfirmed);
  counts["retries"] = static_cast<Json::Int64>(total.retries);
  counts["status"] = total.status;
  counts["text"] = total.text;
  return counts;
}

}  // namespace

std::string IsoTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string iso = text;
  // "+0100" -> "+01:00", the extended form of the rest of the text.
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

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
                      const LinkName& link, std::string* error) {
  style_ = style;
  link_ = link;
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
  Note("link", link.text);
  return true;
}

void HostOutput::AddCheck(std::function<bool(std::string*)> check) {
  checks_.push_back(std::move(check));
}

void HostOutput::Line(const std::string& text) {
  if (unit_ == 0) {
    Write(text);
    return;
  }
  // Every line of a text of several (a round's summary, a document) names the unit, so that a
  // line picked out of the output still says whose it is.
  const std::string prefix = "unit " + std::to_string(unit_) + ": ";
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

void HostOutput::JsonLine(Json::Value value, const Json::Value* document) {
  value["link"] = link_.kind;
  if (unit_ != 0) {
    value["unit"] = unit_;
    value["data_id"] = data_id_;
  }
  std::string text = ToolJson(value);
  if (document != nullptr) {
    text.pop_back();  // the closing brace
    text += ",\"document\":" + CompactJson(*document) + "}";
  }
  Write(text);
}

void HostOutput::Show(const std::string& what) {
  if (style_ == OutputStyle::kWatch) {
    if (live_) live_->Command(unit_ == 0 ? what : "unit " + std::to_string(unit_) + ": " + what);
    return;
  }
  Line(what);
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

std::string ErrorJson(const std::string& error, int status, const std::string& link_kind) {
  Json::Value line(Json::objectValue);
  line["type"] = "error";
  line["error"] = error;
  line["status"] = status;
  if (!link_kind.empty()) line["link"] = link_kind;
  return ToolJson(line);
}

void HostOutput::SetUnit(int slave, unsigned data_id) {
  unit_ = slave;
  data_id_ = data_id;
}

void HostOutput::UnitEnd(const UnitTotal& total) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line = Counts(total);
    line["type"] = "end";
    JsonLine(line);
    return;
  }
  Show(total.text);
}

void HostOutput::Total(const std::string& text, const std::vector<UnitTotal>& units, int status) {
  unit_ = 0;
  Json::Value line(Json::objectValue);
  line["type"] = "total";
  line["status"] = status;
  line["text"] = text;
  Json::Value& list = line["units"] = Json::Value(Json::arrayValue);
  for (const UnitTotal& u : units) {
    Json::Value& unit = list.append(Counts(u));
    unit["unit"] = u.slave;
    unit["data_id"] = u.data_id;
  }
  Closing(text, line);
}

void HostOutput::Round(const RoundReport& round) {
  if (style_ == OutputStyle::kWatch) {
    if (live_) live_->Round(round, unit_);
    return;
  }
  if (style_ == OutputStyle::kJson) {
    const RoundView view = ViewOf(round.record);
    Json::Value line(Json::objectValue);
    line["type"] = "round";
    line["round"] = static_cast<Json::Int64>(round.number);
    line["time"] = IsoTime(round.started);
    line["since_start_s"] = std::round(round.since_start * 1000) / 1000;
    line["ok"] = round.ok;
    if (!round.ok) {
      line["reason"] = round.reason;
      if (!round.hint.empty()) line["hint"] = round.hint;
    } else {
      line["record_time"] = view.time;
      Json::Value& values = line["values"] = Json::Value(Json::objectValue);
      Json::Value& units = line["units"] = Json::Value(Json::objectValue);
      for (const KeyValue& v : view.values) {
        values[v.name] = ReadableNumber(v.value);
        units[v.name] = v.unit;
      }
      Json::Value& states = line["states"] = Json::Value(Json::objectValue);
      for (const KeyState& s : view.states) states[s.name] = s.text;
      Json::Value& alarms = line["alarms"] = Json::Value(Json::arrayValue);
      for (const char* alarm : view.alarms) alarms.append(alarm);
      Json::Value& reported = line["reported"] = Json::Value(Json::objectValue);
      reported["alarm_states"] = round.calls.alarm_states;
      reported["active_states"] = round.calls.active_states;
      reported["limit_checks"] = round.calls.limit_checks;
      reported["value_reports"] = round.calls.value_reports;
    }
    JsonLine(line);
    return;
  }
  // A simulated unit's values are no unit's: every round line says so, at its end, so that the
  // line still begins as any round line does.
  const std::string from = link_.kind == kSimulatedLink ? " [simulated unit]" : "";
  if (round.ok) {
    std::string summary = RoundSummary(round.number, ViewOf(round.record), round.calls);
    summary.pop_back();
    summary.insert(summary.find('\n'), from);
    Line(summary);
  } else {
    // The time is the host's, as the failed round handed over no record to take it from.
    std::string line = "round " + std::to_string(round.number) + " failed: " + round.reason +
                       " (at " + IsoTime(round.started);
    if (!round.hint.empty()) line += "; " + round.hint;
    Line(line + ")" + from);
  }
}

void HostOutput::Command(const CommandReport& c) {
  const std::string write_line = WriteLine(c);
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "command";
    line["name"] = c.name.empty() ? "cmd" : c.name;
    if (!c.argument.empty()) line["argument"] = c.argument;
    line["code"] = c.code;
    line["result"] = c.result;
    line["length"] = c.result_length;
    if (c.has_value) {
      line["value"] = c.value;
      line["meaning"] = c.no_write_since ? "no write sent" : ResultMeaning(c.value);
    }
    if (c.write != WriteOutcome::kNone) {
      line["write"] = WriteOutcomeName(c.write);
      if (!c.write_text.empty()) line["sent"] = c.write_text;
      if (!c.reason.empty()) line["reason"] = c.reason;
    }
    JsonLine(line, c.has_document ? &c.document : nullptr);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    std::string shown = write_line.empty() ? CommandTitle(c) : write_line;
    if (c.has_value) {
      shown += std::string(": ") + std::to_string(c.value) + " (" + ResultMeaning(c.value) + ")";
    }
    Show(shown);
    return;
  }
  if (c.name.empty()) {
    if (c.exchange_failed) {
      Line("command " + std::to_string(c.code) + " exchange failed: " + c.reason);
    }
    if (c.write == WriteOutcome::kFailed && c.exchange_failed) return;
  } else if (c.has_value) {
    Line("result: " + std::to_string(c.value) + " (" +
         (c.no_write_since ? "the last write command sent no write" : ResultMeaning(c.value)) +
         ")");
  } else if (c.has_document) {
    Line(c.document.isNull() ? "document: empty until a round has completed" : Styled(c.document));
  } else if (c.write == WriteOutcome::kNone) {
    Line(CommandTitle(c) + ": result " + std::to_string(c.result));
  }
  if (!write_line.empty()) Line(write_line);
}

void HostOutput::CommandAnswered(const CommandReport& c) {
  if (style_ != OutputStyle::kLines || !c.name.empty()) return;
  // The raw form prints the command entry's answer as it is, before the exchange it asks for.
  Line("command " + std::to_string(c.code) + " result " + std::to_string(c.result) + " length " +
       std::to_string(c.result_length));
  if (c.code == morla::kDocumentTextCommand && c.result == 0) {
    Line("output " + c.document_text);
  } else if (c.has_document) {
    Line("output " + CompactJson(c.document));
  }
  if (c.has_value) Line("output " + std::to_string(c.value));
}

void HostOutput::Member(const std::string& name, const Json::Value* member) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "get";
    line["name"] = name;
    if (member != nullptr) {
      line["value"] = member->type() == Json::realValue
                          ? Json::Value(ReadableNumber(member->asDouble()))
                          : *member;
    } else {
      line["error"] = "no such member in the data document";
    }
    JsonLine(line);
    return;
  }
  Show(member != nullptr ? name + ": " + Shown(*member)
                         : "get " + name + ": no such member in the data document");
}

void HostOutput::Value(const std::string& name, bool has_value, double value,
                       const std::string& answer) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "value";
    line["name"] = name;
    if (has_value) {
      line["value"] = ReadableNumber(value);
    } else {
      line["answer"] = answer;
    }
    JsonLine(line);
    return;
  }
  Show("value " + name + ": " + (has_value ? NumberText(value) : answer));
}

void HostOutput::Commands() {
  for (const NamedWrite& w : NamedWrites()) {
    if (w.signal_id == nullptr) continue;
    const bool set_point = w.divisor != 0;
    const SetPointRange* range = set_point ? RangeOf(w.words) : nullptr;
    if (style_ == OutputStyle::kJson) {
      Json::Value line(Json::objectValue);
      line["type"] = "action";
      line["name"] = w.words;
      line["code"] = w.command;
      line["signal_id"] = w.signal_id;
      line["signal"] = w.signal;
      line["register"] = w.reg;
      if (set_point) {
        line["scale"] = ReadableNumber(1.0 / w.divisor);
        // What is written without --force, and what the register holds, with it.
        line["min"] = ReadableNumber(range != nullptr ? range->low : w.min);
        line["max"] = ReadableNumber(range != nullptr ? range->high : w.max);
        line["forced_min"] = ReadableNumber(w.min);
        line["forced_max"] = ReadableNumber(w.max);
        line["unit"] = w.unit;
      } else {
        line["value"] = w.value;
      }
      JsonLine(line);
      continue;
    }
    char text[320];
    if (set_point) {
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
    Show(text);
  }
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "action";
    line["name"] = "write";
    line["code"] = Json::Value(Json::arrayValue);
    line["code"].append(morla::kRawWriteCommand);
    line["code"].append(morla::kRawMultiWriteCommand);
    line["register"] = "0 to 65535";
    line["min"] = 0;
    line["max"] = 65535;
    JsonLine(line);
    return;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "%-22s cmd %d (one value) or %d (2 to 123)  REGISTER 0 to 65535  VALUE 0 to 65535",
                "write REG=VALUE,...", morla::kRawWriteCommand, morla::kRawMultiWriteCommand);
  Show(text);
}

void HostOutput::Note(const std::string& kind, const std::string& text) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "note";
    line["kind"] = kind;
    line["text"] = text;
    JsonLine(line);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    if (live_) live_->Note(kind + ": " + text);
    return;
  }
  Line(kind + ": " + text);
}

void HostOutput::End(const UnitTotal& total) {
  Json::Value line = Counts(total);
  line["type"] = "end";
  Closing(total.text, line);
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
    JsonLine(line);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    // The screen goes with the terminal given back; the end is written on the plain terminal.
    live_.reset();
  }
  if (!log_text.empty()) Line("module: " + log_text);
  Line(text);
}

}  // namespace morla_tools
