#include "tests/tool_output.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "common/morla_data.h"
#include "tests/tool_process.h"

namespace morla_test {

// The record's word of register `reg` in the block starting at `block`.
uint16_t RecordWord(const std::string& record, int block, int reg) {
  if (record.size() < morla::kRecordSize || morla::RecordOffset(block, reg) < 0) return 0xFFFF;
  MORLA_Data_t image;
  std::memcpy(&image, record.data(), sizeof image);
  return morla::RegisterWord(image, block, reg);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    return Json::Value();
  }
  return value;
}

// The document of the last "output {...}" line of a host's output.
Json::Value LastDocument(const std::string& out) {
  const std::size_t at = out.rfind("\noutput {");
  if (at == std::string::npos) return Json::Value();
  const std::size_t end = out.find('\n', at + 1);
  return ParseJson(out.substr(at + 8, end - at - 8));
}

std::vector<Json::Value> TraceCalls(const std::string& path) {
  std::vector<Json::Value> calls;
  std::istringstream lines(ReadAll(path));
  for (std::string line; std::getline(lines, line);) calls.push_back(ParseJson(line));
  return calls;
}

std::vector<Json::Value> CallsNamed(const std::vector<Json::Value>& calls, const char* name) {
  std::vector<Json::Value> named;
  for (const Json::Value& call : calls) {
    if (call["call"].asString() == name) named.push_back(call);
  }
  return named;
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The rows of a history database, opened read-only as any reader would; `integrity` gets the
// result of SQLite's integrity check.
std::vector<HistoryRow> HistoryRows(const std::string& path, std::string* integrity) {
  std::vector<HistoryRow> rows;
  sqlite3* db = nullptr;
  // Opened for writing, as any reader of the history does: a host killed inside a transaction
  // leaves a journal that the next opener rolls back, which a read-only connection cannot do.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3 cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (integrity != nullptr &&
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    *integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(db, "SELECT data_id, round_time, record FROM device_history ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, 2));
      rows.push_back({sqlite3_column_int64(stmt, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                      std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)))});
    }
  } else {
    ADD_FAILURE() << "no device_history table in " << path << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LinesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The documents of every "output {...}" line of a host's output, in order.
std::vector<Json::Value> Documents(const std::string& out) {
  std::vector<Json::Value> documents;
  for (const std::string& line : LinesStarting(out, "output {")) {
    documents.push_back(ParseJson(line.substr(7)));
  }
  return documents;
}

// The records a run handed over, as the trace shows them; each must also be a row of the
// history, in the same order, and nothing else may be.
std::vector<std::string> CheckRecordsSaved(const std::string& trace, const std::string& history,
                                           const std::string& name) {
  std::vector<std::string> records;
  const std::vector<Json::Value> calls = TraceCalls(trace);
  for (const Json::Value& call : CallsNamed(calls, "SendSP")) {
    records.push_back(FromHex(call["args"][1].asString()));
  }
  const std::vector<Json::Value> saved = CallsNamed(calls, "SaveDeviceHistory");
  EXPECT_EQ(saved.size(), records.size()) << name << ": every record handed over is saved";
  const std::vector<HistoryRow> rows = HistoryRows(history);
  EXPECT_EQ(rows.size(), records.size()) << name;
  for (std::size_t i = 0; i < rows.size() && i < records.size(); ++i) {
    EXPECT_EQ(rows[i].record, records[i]) << name << ": history row " << i;
  }
  return records;
}

}  // namespace morla_test
