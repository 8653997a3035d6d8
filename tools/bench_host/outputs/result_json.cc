#include "tools/bench_host/outputs/result_json.h"

#include <cmath>

#include "control/commands.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/outputs/round_view.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

// What every object holds first: its type, whose it is and when.
Json::Value Object(const char* type, int unit, unsigned data_id, std::time_t time) {
  Json::Value object(Json::objectValue);
  object["type"] = type;
  object["unit"] = unit;
  object["data_id"] = data_id;
  // A result built before the run's clock was read (the link's note) is of now.
  object["time"] = IsoTime(time != 0 ? time : std::time(nullptr));
  return object;
}

// A completed round's record time, its view of the record (with `view`) and what the module
// reported, into `line`.
void AddValues(const RoundResult& round, const std::vector<std::string>* signals, bool view,
               Json::Value* line) {
  if (view) {
    const RoundView shown = ViewOf(round.values, signals);
    (*line)["record_time"] = LocalIsoTime(shown.time);
    Json::Value& values = (*line)["values"] = Json::Value(Json::objectValue);
    Json::Value& units = (*line)["units"] = Json::Value(Json::objectValue);
    for (const KeyValue& v : shown.values) {
      values[v.name] = ReadableNumber(v.value);
      units[v.name] = v.unit;
    }
    Json::Value& states = (*line)["states"] = Json::Value(Json::objectValue);
    for (const KeyState& s : shown.states) states[s.name] = s.text;
  } else {
    (*line)["record_time"] = LocalIsoTime(round.values.time);
  }
  (*line)["alarms"] = AlarmsJson(round.alarms);
  Json::Value& reported = (*line)["reported"] = Json::Value(Json::objectValue);
  reported["alarm_states"] = round.calls.alarm_states;
  reported["active_states"] = round.calls.active_states;
  reported["limit_checks"] = round.calls.limit_checks;
  reported["value_reports"] = round.calls.value_reports;
}

Json::Value Range(double low, double high) {
  Json::Value range(Json::objectValue);
  range["min"] = ReadableNumber(low);
  range["max"] = ReadableNumber(high);
  return range;
}

Json::Value NamedWriteJson(const NamedWrite& w) {
  Json::Value line = Object("action", 0, 0, std::time(nullptr));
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
  line["range"] = range != nullptr ? Range(range->low, range->high) : Range(w.min, w.max);
  line["forced_range"] = Range(w.min, w.max);
  line["units"] = Json::Value(Json::objectValue);
  line["units"][w.signal] = w.unit;
  return line;
}

}  // namespace

std::string LocalIsoTime(const std::string& local) {
  std::tm tm{};
  if (strptime(local.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return local;
  tm.tm_isdst = -1;
  return IsoTime(std::mktime(&tm));
}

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
    case WriteOutcome::kNotAnswering:
      return "unit not answering";
  }
  return "";
}

Json::Value AlarmsJson(const std::vector<ActiveAlarm>& alarms) {
  Json::Value list(Json::arrayValue);
  for (const ActiveAlarm& alarm : alarms) {
    Json::Value& item = list.append(Json::Value(Json::objectValue));
    item["name"] = alarm.name;
    item["since"] = IsoTime(alarm.since);
  }
  return list;
}

const char* ResultMeaning(int32_t value) {
  switch (value) {
    case -1:
      return "pending";
    case 1:
      return "confirmed";
    case 3:
      return "not confirmed";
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

Json::Value RoundJson(const RoundResult& round, const std::vector<std::string>* signals,
                      bool view) {
  Json::Value line = Object("round", round.unit, round.data_id, round.started);
  line["round"] = static_cast<Json::Int64>(round.number);
  line["since_start_s"] = ReadableNumber(std::round(round.since_start * 1000) / 1000);
  line["duration_s"] = ReadableNumber(std::round(round.duration * 1000) / 1000);
  line["ok"] = round.ok();
  line["simulated"] = round.simulated;
  line["retries"] = static_cast<Json::Int64>(round.link.retries);
  if (!round.ok()) {
    line["reason"] = round.reason;
    if (!round.hint.empty()) line["hint"] = round.hint;
  } else {
    AddValues(round, signals, view, &line);
  }
  return line;
}

Json::Value CommandJson(const CommandResult& c) {
  Json::Value line = Object("command", c.unit, c.data_id, c.time);
  line["source"] = c.requester.source;
  if (!c.requester.principal.empty()) line["principal"] = c.requester.principal;
  line["name"] = c.action.empty() ? "cmd" : c.action;
  if (!c.argument.empty()) line["argument"] = c.argument;
  line["code"] = c.code;
  line["entry_result"] = c.result;
  line["entry_length"] = c.result_length;
  if (c.has_value) {
    line["value"] = c.value;
    line["outcome"] = c.no_write_since ? "not sent" : ResultMeaning(c.value);
  }
  if (c.write != WriteOutcome::kNone) {
    line["outcome"] = WriteOutcomeName(c.write);
    if (!c.write_text.empty()) line["sent"] = c.write_text;
    if (!c.reason.empty()) line["reason"] = c.reason;
  }
  return line;
}

Json::Value NoteJson(const NoteResult& note) {
  Json::Value line = Object("note", note.unit, note.data_id, note.time);
  line["kind"] = note.kind;
  line["text"] = note.text;
  return line;
}

namespace {

// The unit's requests as the link counted them: attempts by outcome, answers by latency bucket
// (not cumulative; "+Inf" past the last bound), the latencies' sum and the line's busy time.
Json::Value BusJson(const UnitLinkHealth& health) {
  Json::Value bus;
  Json::Value& requests = bus["requests"];
  for (const RequestOutcomeName& o : kRequestOutcomes) {
    requests[o.name] = static_cast<Json::Int64>(health.Requests(o.outcome));
  }
  bus["late_answers"] = static_cast<Json::Int64>(health.late_answers);
  Json::Value& buckets = bus["answers_by_latency_s"];
  for (std::size_t i = 0; i <= kLatencyBucketCount; ++i) {
    const std::string bound = i < kLatencyBucketCount ? NumberText(kLatencyBuckets[i]) : "+Inf";
    buckets[bound] = static_cast<Json::Int64>(health.latency[i]);
  }
  bus["latency_sum_s"] = ReadableNumber(std::round(health.latency_sum_s * 1000) / 1000);
  bus["busy_s"] = ReadableNumber(std::round(health.busy_s * 1000) / 1000);
  return bus;
}

}  // namespace

Json::Value EndJson(const UnitTotal& total) {
  Json::Value counts = Object("end", total.slave, total.data_id, std::time(nullptr));
  counts["rounds"] = static_cast<Json::Int64>(total.rounds);
  counts["failed_rounds"] = static_cast<Json::Int64>(total.failed_rounds);
  counts["writes"] = static_cast<Json::Int64>(total.writes);
  counts["unconfirmed_writes"] = static_cast<Json::Int64>(total.unconfirmed);
  counts["retries"] = static_cast<Json::Int64>(total.link.retries);
  counts["bus"] = BusJson(total.link);
  counts["status"] = total.status;
  counts["text"] = total.text;
  return counts;
}

Json::Value TotalJson(const RunTotals& totals) {
  Json::Value line = Object("total", 0, 0, std::time(nullptr));
  line["status"] = totals.status;
  line["text"] = totals.text;
  Json::Value& list = line["units"] = Json::Value(Json::arrayValue);
  for (const UnitTotal& u : totals.units) list.append(EndJson(u));
  return line;
}

Json::Value ReadingJson(const ReadingResult& r) {
  Json::Value line = Object(r.kind == ReadingResult::kMember ? "get" : "value", r.unit, r.data_id,
                            std::time(nullptr));
  line["name"] = r.name;
  if (!r.units.empty()) {
    line["units"] = Json::Value(Json::objectValue);
    line["units"][r.name] = r.units;
  }
  if (r.kind == ReadingResult::kMember) {
    if (!r.found) {
      line["error"] = "no such member in the data document";
      if (!r.suggestion.empty()) line["suggestion"] = r.suggestion;
    } else {
      line["value"] = r.member.type() == Json::realValue
                          ? Json::Value(ReadableNumber(r.member.asDouble()))
                          : r.member;
    }
    return line;
  }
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
  // Any register and any word: what the raw form takes has no range of a signal's.
  Json::Value raw = Object("action", 0, 0, std::time(nullptr));
  raw["name"] = "write";
  raw["code"] = morla::kRawWriteCommand;
  raw["multiple_code"] = morla::kRawMultiWriteCommand;
  raw["register_range"] = Range(0, 65535);
  raw["range"] = Range(0, 65535);
  lines.push_back(raw);
  return lines;
}

Json::Value NameJson(const MemberName& member) {
  Json::Value line = Object("name", 0, 0, std::time(nullptr));
  line["name"] = member.name;
  line["kind"] = member.kind;
  line["units"] = Json::Value(Json::objectValue);
  if (member.units[0] != '\0') line["units"][member.name] = member.units;
  line["register"] = member.reg;
  line["gloss"] = member.gloss;
  return line;
}

std::string ErrorJson(const std::string& error, int status, const std::string& link_kind) {
  Json::Value line = Object("error", 0, 0, std::time(nullptr));
  line["error"] = error;
  line["status"] = status;
  if (!link_kind.empty()) line["link"] = link_kind;
  return ToolJson(line);
}

}  // namespace morla_tools
