// Readers of what the tools leave behind: the host's output lines and documents, the trace's
// calls, the history's rows, the records handed over.
#ifndef TESTS_TOOL_OUTPUT_H_
#define TESTS_TOOL_OUTPUT_H_

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morla_test {

struct HistoryRow {
  long long data_id;
  std::string round_time;
  std::string record;
};

// The record's word of register `reg` in the block starting at `block` (read as the module reads
// its image); 0xFFFF for a short record or a register outside the block.
uint16_t RecordWord(const std::string& record, int block, int reg);

std::string FromHex(const std::string& hex);

Json::Value ParseJson(const std::string& text);

// The document of the last "output {...}" line of a host's output.
Json::Value LastDocument(const std::string& out);

std::vector<Json::Value> TraceCalls(const std::string& path);

std::vector<Json::Value> CallsNamed(const std::vector<Json::Value>& calls, const char* name);

int CountOf(const std::string& text, const std::string& needle);

// The rows of a history database, opened read-only as any reader would; `integrity` gets the
// result of SQLite's integrity check.
std::vector<HistoryRow> HistoryRows(const std::string& path, std::string* integrity = nullptr);

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The lines of `out` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& out, const std::string& prefix);

// The documents of every "output {...}" line of a host's output, in order.
std::vector<Json::Value> Documents(const std::string& out);

// The records a run handed over, as the trace shows them; each must also be a row of the
// history, in the same order, and nothing else may be.
std::vector<std::string> CheckRecordsSaved(const std::string& trace, const std::string& history,
                                           const std::string& name);

}  // namespace morla_test

#endif  // TESTS_TOOL_OUTPUT_H_
