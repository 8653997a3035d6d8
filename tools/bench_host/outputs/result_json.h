// The one JSON rendering of each result: the objects of --json's lines, which the other JSON
// outputs (MQTT state, the HTTP API, the history's JSON Lines) take as they are, all in the one
// schema of docs/schema/morla-result.schema.json. Every object holds "type", "unit" (the slave
// address, 0 for the run's own), "data_id" and "time" (RFC 3339 with the offset); numbers are
// written as the tools' number texts (ReadableNumber and ToolJson). A line adds the link's kind.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_
#define TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_

#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"
#include "tools/common/signal_names.h"

namespace morla_tools {

// {"type":"round","round":N,"time":...,"ok":...}: a completed round's view of its record and
// what the module reported, a failed one's reason and hint.
// `signals`, when given and not empty, chooses the values and states (see ViewOf); without
// `view` they are left out, for a caller that adds every signal itself.
Json::Value RoundJson(const RoundResult& round, const std::vector<std::string>* signals = nullptr,
                      bool view = true);
// {"type":"command","name":...,"code":...,"result":...}: the entry's answer and the write. The
// document of 801 and 803 is not in it: a line appends it as the module wrote it.
Json::Value CommandJson(const CommandResult& command);
// {"type":"note","kind":...,"text":...}
Json::Value NoteJson(const NoteResult& note);
// {"type":"end","rounds":...,"status":...,"text":...}: one unit's counts.
Json::Value EndJson(const UnitTotal& total);
// {"type":"total","status":...,"text":...,"units":[...]}: the end of a line of several units.
Json::Value TotalJson(const RunTotals& totals);
// {"type":"get",...} or {"type":"value",...}
Json::Value ReadingJson(const ReadingResult& reading);
// {"type":"action",...}: one per named write, then the raw write.
std::vector<Json::Value> NamedWriteListJson();
// {"type":"name","name":...,"kind":...,"units":{NAME:UNIT},"register":N,"gloss":...}: one
// document member.
Json::Value NameJson(const MemberName& member);

// The JSON line of a run that ends in a failure with `status`: {"type":"error","error":...,
// "status":N}, with the link's kind when known.
std::string ErrorJson(const std::string& error, int status, const std::string& link_kind);

// The local time `t` in ISO 8601 with its offset, "2026-12-18T18:40:01+01:00".
std::string IsoTime(std::time_t t);
// A record's local time "YYYY-MM-DD HH:MM:SS" as IsoTime gives it (this machine's offset at
// that time); a text of another form as it is.
std::string LocalIsoTime(const std::string& local);

// The meaning of a value of the write-result query, in the words of a write's outcome:
// "pending", "confirmed", "not confirmed", "unknown".
const char* ResultMeaning(int32_t value);
// A write's outcome: "none", "not sent", "confirmed", "not confirmed", "unit not answering".
const char* WriteOutcomeName(WriteOutcome outcome);
// [{"name":...,"since":RFC 3339},...]: the active alarms.
Json::Value AlarmsJson(const std::vector<ActiveAlarm>& alarms);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_
