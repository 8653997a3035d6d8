// The one JSON rendering of each result: the objects of --json's lines, which the other JSON
// outputs take as they are. Each object is whole but for what the run adds to a line: the link's
// kind and, on a line of several units, the unit and its data id (see JsonLines).
#ifndef TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_
#define TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_

#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"

namespace morla_tools {

// {"type":"round","round":N,"time":...,"ok":...}: a completed round's view of its record and
// what the module reported, a failed one's reason and hint.
Json::Value RoundJson(const RoundResult& round);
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

// The JSON line of a run that ends in a failure with `status`: {"type":"error","error":...,
// "status":N}, with the link's kind when known.
std::string ErrorJson(const std::string& error, int status, const std::string& link_kind);

// The local time `t` in ISO 8601 with its offset, "2026-12-18T18:40:01+01:00".
std::string IsoTime(std::time_t t);

// The meaning of a value of the write-result query: "pending", "confirmed", "failed", "unknown".
const char* ResultMeaning(int32_t value);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_RESULT_JSON_H_
