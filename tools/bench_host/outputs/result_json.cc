#include "tools/bench_host/outputs/result_json.h"

#include <cmath>

#include "control/commands.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/outputs/round_view.h"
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
    case WriteOutcome::kNotAnswering:
      return "not confirmed";
  }
  return "";
}

// A completed round's view of its record, into `line`.
void AddValues(const RoundResult& round, Json::Value* line) {
  const RoundView view = ViewOf(round.values);
  (*line)["record_time"] = view.time;
  Json::Value& values = (*line)["values"] = Json::Value(Json::objectValue);
  Json::Value& units = (*line)["units"] = Json::Value(Json::objectValue);
  for (const KeyValue& v : view.values) {
    values[v.name] = ReadableNumber(v.value);
    units[v.name] = v.unit;
  }
  Json::Value& states = (*line)["states"] = Json::Value(Json::objectValue);
  for (const KeyState& s : view.states) states[s.name] = s.text;
  Json::Value& alarms = (*line)["alarms"] = Json::Value(Json::arrayValue);
  for (const char* alarm : view.alarms) alarms.append(alarm);
  Json::Value& reported = (*line)["reported"] = Json::Value(Json::objectValue);
  reported["alarm_states"] = round.calls.alarm_states;
  reported["active_states"] = round.calls.active_states;
  reported["limit_checks"] = round.calls.limit_checks;
  reported["value_reports"] = round.calls.value_reports;
}

Json::Value NamedWriteJson(const NamedWrite& w) {
  Json::Value line(Json::objectValue);
  line["type"] = "action";
  line["name"] = w.words;
  line["code"] = w.command;
  line["signal_id"] = w.signal_id;
  line["signal"] = w.signal;
  line["register"] = w.reg;
  if (w.divisor == 0) {
    line["value"] = w.value;
    return line;
  }
  const SetPointRange* range = RangeOf(w.words);
  line["scale"] = ReadableNumber(1.0 / w.divisor);
  // What is written without --force, and what the register holds, with it.
  line["min"] = ReadableNumber(range != nullptr ? range->low : w.min);
  line["max"] = ReadableNumber(range != nullptr ? range->high : w.max);
  line["forced_min"] = ReadableNumber(w.min);
  line["forced_max"] = ReadableNumber(w.max);
  line["unit"] = w.unit;
  return line;
}

}  // namespace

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

Json::Value RoundJson(const RoundResult& round) {
  Json::Value line(Json::objectValue);
  line["type"] = "round";
  line["round"] = static_cast<Json::Int64>(round.number);
  line["time"] = IsoTime(round.started);
  line["since_start_s"] = std::round(round.since_start * 1000) / 1000;
  line["ok"] = round.ok();
  if (!round.ok()) {
    line["reason"] = round.reason;
    if (!round.hint.empty()) line["hint"] = round.hint;
  } else {
    AddValues(round, &line);
  }
  return line;
}

Json::Value CommandJson(const CommandResult& c) {
  Json::Value line(Json::objectValue);
  line["type"] = "command";
  line["name"] = c.action.empty() ? "cmd" : c.action;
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
  return line;
}

Json::Value NoteJson(const NoteResult& note) {
  Json::Value line(Json::objectValue);
  line["type"] = "note";
  line["kind"] = note.kind;
  line["text"] = note.text;
  return line;
}

Json::Value EndJson(const UnitTotal& total) {
  Json::Value counts(Json::objectValue);
  counts["type"] = "end";
  counts["rounds"] = static_cast<Json::Int64>(total.rounds);
  counts["failed_rounds"] = static_cast<Json::Int64>(total.failed_rounds);
  counts["writes"] = static_cast<Json::Int64>(total.writes);
  counts["unconfirmed_writes"] = static_cast<Json::Int64>(total.unconfirmed);
  counts["retries"] = static_cast<Json::Int64>(total.link.retries);
  counts["status"] = total.status;
  counts["text"] = total.text;
  return counts;
}

Json::Value TotalJson(const RunTotals& totals) {
  Json::Value line(Json::objectValue);
  line["type"] = "total";
  line["status"] = totals.status;
  line["text"] = totals.text;
  Json::Value& list = line["units"] = Json::Value(Json::arrayValue);
  for (const UnitTotal& u : totals.units) {
    Json::Value& unit = list.append(EndJson(u));
    unit.removeMember("type");
    unit["unit"] = u.slave;
    unit["data_id"] = u.data_id;
  }
  return line;
}

Json::Value ReadingJson(const ReadingResult& r) {
  Json::Value line(Json::objectValue);
  line["name"] = r.name;
  if (r.kind == ReadingResult::kMember) {
    line["type"] = "get";
    if (!r.found) {
      line["error"] = "no such member in the data document";
    } else {
      line["value"] = r.member.type() == Json::realValue
                          ? Json::Value(ReadableNumber(r.member.asDouble()))
                          : r.member;
    }
    return line;
  }
  line["type"] = "value";
  if (r.found) {
    line["value"] = ReadableNumber(r.value);
  } else {
    line["answer"] = r.answer;
  }
  return line;
}

std::vector<Json::Value> NamedWriteListJson() {
  std::vector<Json::Value> lines;
  for (const NamedWrite& w : NamedWrites()) {
    if (w.signal_id != nullptr) lines.push_back(NamedWriteJson(w));
  }
  Json::Value raw(Json::objectValue);
  raw["type"] = "action";
  raw["name"] = "write";
  raw["code"] = Json::Value(Json::arrayValue);
  raw["code"].append(morla::kRawWriteCommand);
  raw["code"].append(morla::kRawMultiWriteCommand);
  raw["register"] = "0 to 65535";
  raw["min"] = 0;
  raw["max"] = 65535;
  lines.push_back(raw);
  return lines;
}

std::string ErrorJson(const std::string& error, int status, const std::string& link_kind) {
  Json::Value line(Json::objectValue);
  line["type"] = "error";
  line["error"] = error;
  line["status"] = status;
  if (!link_kind.empty()) line["link"] = link_kind;
  return ToolJson(line);
}

}  // namespace morla_tools
