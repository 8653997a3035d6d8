#include "tools/bench_host/host_output.h"

#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "control/commands.h"
#include "tools/bench_host/host_actions.h"
#include "tools/bench_host/trace.h"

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

// A member's value for a person: text as it is, anything else as JSON.
std::string Shown(const Json::Value& value) {
  return value.isString() ? value.asString() : CompactJson(value);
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

HostOutput::~HostOutput() {
  if (own_out_) std::fclose(out_);
}

bool HostOutput::Open(OutputStyle style, const std::string& module_log, std::string* error) {
  style_ = style;
  if (module_log == "-") return true;
  int log_fd = -1;
  if (module_log.empty()) {
    log_fd = style == OutputStyle::kWatch ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                          : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // Opened without waiting, so that a FIFO nobody reads is refused instead of blocking; the
    // writes then wait as on any file.
    log_fd = open(module_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (log_fd < 0) {
      *error = "cannot write the module log " + module_log + ": " + std::strerror(errno);
      return false;
    }
    fcntl(log_fd, F_SETFL, fcntl(log_fd, F_GETFL) & ~O_NONBLOCK);
  }
  const int host_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  std::FILE* host = host_fd < 0 ? nullptr : fdopen(host_fd, "w");
  if (log_fd < 0 || host == nullptr) {
    *error = std::string("cannot set the module's output apart: ") + std::strerror(errno);
    if (log_fd >= 0) close(log_fd);
    if (host_fd >= 0 && host == nullptr) close(host_fd);
    return false;
  }
  std::fflush(stdout);
  dup2(log_fd, STDOUT_FILENO);
  close(log_fd);
  out_ = host;
  own_out_ = true;
  return true;
}

void HostOutput::Line(const std::string& text) {
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void HostOutput::JsonLine(const Json::Value& value) { Line(CompactJson(value)); }

void HostOutput::Round(const RoundReport& round) {
  ++rounds_;
  if (!round.ok) ++failed_;
  if (style_ == OutputStyle::kJson) {
    const RoundView view = ViewOf(round.record);
    Json::Value line(Json::objectValue);
    line["type"] = "round";
    line["round"] = static_cast<Json::Int64>(round.number);
    line["time"] = IsoTime(round.started);
    line["elapsed_s"] = std::round(round.elapsed * 1000) / 1000;
    line["ok"] = round.ok;
    if (!round.ok) {
      line["reason"] = round.reason;
      if (!round.hint.empty()) line["hint"] = round.hint;
    } else {
      line["record_time"] = view.time;
      Json::Value& values = line["values"] = Json::Value(Json::arrayValue);
      for (const KeyValue& v : view.values) {
        Json::Value value(Json::objectValue);
        value["name"] = v.name;
        value["value"] = v.value;
        value["unit"] = v.unit;
        values.append(value);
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
  if (style_ == OutputStyle::kWatch) {
    // Only the live view shows a round again, when it redraws.
    last_round_ = round;
    Redraw();
    return;
  }
  if (round.ok) {
    std::string summary = RoundSummary(round.number, ViewOf(round.record), round.calls);
    summary.pop_back();
    Line(summary);
  } else {
    // The time is the host's, as the failed round handed over no record to take it from.
    std::string line = "round " + std::to_string(round.number) + " failed: " + round.reason +
                       " (at " + IsoTime(round.started);
    if (!round.hint.empty()) line += "; " + round.hint;
    Line(line + ")");
  }
}

void HostOutput::Command(const CommandReport& c) {
  last_command_ = CommandTitle(c);
  const std::string write_line = WriteLine(c);
  if (!write_line.empty()) last_command_ = write_line;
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
    if (c.has_document) line["document"] = c.document;
    if (c.write != WriteOutcome::kNone) {
      line["write"] = WriteOutcomeName(c.write);
      if (!c.write_text.empty()) line["sent"] = c.write_text;
      if (!c.reason.empty()) line["reason"] = c.reason;
    }
    JsonLine(line);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    if (c.has_value) {
      last_command_ +=
          std::string(": ") + std::to_string(c.value) + " (" + ResultMeaning(c.value) + ")";
    }
    Redraw();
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
      line["value"] = *member;
    } else {
      line["error"] = "no such member in the data document";
    }
    JsonLine(line);
    return;
  }
  last_command_ = "get " + name + ": " +
                  (member != nullptr ? Shown(*member) : "no such member in the data document");
  if (style_ == OutputStyle::kWatch) {
    Redraw();
    return;
  }
  Line(member != nullptr ? name + ": " + Shown(*member)
                         : "get " + name + ": no such member in the data document");
}

void HostOutput::Value(const std::string& name, bool has_value, double value,
                       const std::string& answer) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "value";
    line["name"] = name;
    if (has_value) {
      line["value"] = value;
    } else {
      line["answer"] = answer;
    }
    JsonLine(line);
    return;
  }
  last_command_ = "value " + name + ": " + (has_value ? CompactJson(Json::Value(value)) : answer);
  if (style_ == OutputStyle::kWatch) {
    Redraw();
    return;
  }
  Line(last_command_);
}

void HostOutput::Commands() {
  for (const NamedWrite& w : NamedWrites()) {
    if (w.signal_id == nullptr) continue;
    const bool set_point = w.divisor != 0;
    if (style_ == OutputStyle::kJson) {
      Json::Value line(Json::objectValue);
      line["type"] = "action";
      line["name"] = w.words;
      line["code"] = w.command;
      line["signal_id"] = w.signal_id;
      line["signal"] = w.signal;
      line["register"] = w.reg;
      if (set_point) {
        line["scale"] = 1.0 / w.divisor;
        line["min"] = w.min;
        line["max"] = w.max;
        line["unit"] = w.unit;
      } else {
        line["value"] = w.value;
      }
      JsonLine(line);
      continue;
    }
    char text[256];
    if (set_point) {
      std::snprintf(text, sizeof text,
                    "%-22s cmd %d  signal %s  register %d = VALUE x %d  VALUE %s to %s %s",
                    (std::string(w.words) + " VALUE").c_str(), w.command, w.signal_id, w.reg,
                    w.divisor, Number(w.min).c_str(), Number(w.max).c_str(), w.unit);
    } else {
      std::snprintf(text, sizeof text, "%-22s cmd %d  signal %s  register %d = %d", w.words,
                    w.command, w.signal_id, w.reg, w.value);
    }
    Line(text);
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
  Line(text);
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
  last_note_ = kind + ": " + text;
  if (style_ == OutputStyle::kWatch) {
    Redraw();
    return;
  }
  Line(last_note_);
}

void HostOutput::End(const std::string& text, long rounds, long failed_rounds, long writes,
                     long unconfirmed, int status) {
  if (style_ == OutputStyle::kJson) {
    Json::Value line(Json::objectValue);
    line["type"] = "end";
    line["rounds"] = static_cast<Json::Int64>(rounds);
    line["failed_rounds"] = static_cast<Json::Int64>(failed_rounds);
    line["writes"] = static_cast<Json::Int64>(writes);
    line["unconfirmed_writes"] = static_cast<Json::Int64>(unconfirmed);
    line["status"] = status;
    line["text"] = text;
    JsonLine(line);
    return;
  }
  if (style_ == OutputStyle::kWatch) {
    last_note_ = text;
    Redraw();
    return;
  }
  Line(text);
}

void HostOutput::Redraw() {
  std::string screen = "\x1b[H\x1b[2J";
  const auto row = [&screen](const std::string& label, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%-14s", label.c_str());
    screen += head + text + "\r\n";
  };
  row("morla-host", "rounds " + std::to_string(rounds_) + ", failed " + std::to_string(failed_));
  const RoundView view = ViewOf(last_round_.record);
  if (rounds_ == 0) {
    row("round", "none yet");
  } else if (last_round_.ok) {
    row("round", std::to_string(last_round_.number) + " at " + view.time);
  } else {
    row("round", std::to_string(last_round_.number) + " failed at " + IsoTime(last_round_.started) +
                     ": " + last_round_.reason);
    if (!last_round_.hint.empty()) row("", last_round_.hint);
  }
  for (const KeyState& s : view.states) row(s.label, s.text);
  for (std::size_t i = 0; i < view.values.size(); ++i) {
    const KeyValue& v = view.values[i];
    if (v.label[0] == '\0') continue;
    std::string text = Number(v.value) + " " + v.unit;
    if (i + 1 < view.values.size() && view.values[i + 1].label[0] == '\0') {
      text += "  " + Number(view.values[i + 1].value) + " " + view.values[i + 1].unit;
    }
    row(v.label, text);
  }
  std::string alarms;
  for (const char* alarm : view.alarms) {
    if (!alarms.empty()) alarms += ", ";
    alarms += alarm;
  }
  if (last_round_.ok) row("alarms", alarms.empty() ? "none" : alarms);
  row("last command", last_command_.empty() ? "none" : last_command_);
  if (!last_note_.empty()) row("", last_note_);
  std::fputs(screen.c_str(), out_);
  std::fflush(out_);
}

}  // namespace morla_tools
