// The device history: the table a file of the first version is migrated to, files that cannot
// take a record refused when opened, a full disk reported by the save that meets it, rows read
// back after their save, the kept days, the writes' audit, row kinds and UTC offsets written by
// the bench host, morla-history's export, listings and plot through the module's own decoder,
// and the chart reduction.
#include <pty.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "control/commands.h"
#include "tests/fake_host.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/history/checked_output.h"
#include "tools/history/history_plot.h"
#include "tools/history/history_reduction.h"
#include "tools/history/progress.h"
#include "tools/history/record_decoder.h"
#include "tools/history/round_time.h"

namespace morla_test {
namespace {

using morla_tools::History;
using morla_tools::HistoryQuery;
using morla_tools::RowKind;

// The table as the first version of the bench host made it, kept here as the fixture of the
// migration: files of that form exist on controllers.
constexpr char kFirstTable[] =
    "CREATE TABLE device_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " round_time TEXT NOT NULL,"
    " record BLOB NOT NULL)";

void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << sql << ": " << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first column of the first row `sql` gives, as text.
std::string SqlText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return text;
}

// A record whose return-air temperature register holds `tenths`.
std::string Record(unsigned data_id, uint16_t tenths) {
  MORLA_Data_t image{};
  image.data_id = data_id;
  std::memcpy(reinterpret_cast<unsigned char*>(&image) + morla::RecordOffset(256, 256), &tenths,
              sizeof tenths);
  return RecordBytes(image);
}

bool Save(History& history, unsigned data_id, const std::string& time, RowKind kind,
          const std::string& record, std::string* error) {
  return history.Save(data_id, time, kind, reinterpret_cast<const unsigned char*>(record.data()),
                      static_cast<unsigned>(record.size()), error);
}

// Every row one of the history's readers (Read, ReadOutages) hands over for `query`.
template <typename Row>
std::vector<Row> Collect(bool (History::*read)(const HistoryQuery&,
                                               const std::function<bool(const Row&)>&,
                                               std::string*),
                         History& history, const HistoryQuery& query) {
  std::vector<Row> rows;
  std::string error;
  EXPECT_TRUE((history.*read)(
      query,
      [&](const Row& row) {
        rows.push_back(row);
        return true;
      },
      &error))
      << error;
  return rows;
}

std::vector<morla_tools::HistoryRow> ReadAllRows(History& history) {
  return Collect(&History::Read, history, HistoryQuery{});
}

std::vector<morla_tools::OutageRow> ReadOutages(History& history, const HistoryQuery& query = {}) {
  return Collect(&History::ReadOutages, history, query);
}

// Runs `body` in a child process and returns its exit status; for what must not touch the test
// process (a file-size limit, another user).
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const std::regex kOffset("[+-][0-9]{2}:[0-9]{2}");

// Seconds since the epoch of local time "YYYY-MM-DD HH:MM:SS".
long long LocalSeconds(const char* text) {
  tm local{};
  strptime(text, "%Y-%m-%d %H:%M:%S", &local);
  local.tm_isdst = -1;
  return mktime(&local);
}

TEST(History, FileOfTheFirstTableIsReadAsItIsAndMigratedWhenOpenedForWriting) {
  ScopedWorkDir dir;
  const std::string path = dir.path() + "/old.db";
  Sql(path, std::string(kFirstTable) +
                ";INSERT INTO device_history (data_id, round_time, record) VALUES "
                "(3, '2026-01-02 03:04:05', x'" +
                std::string(2 * 1031, 'a') + "'), (3, '2026-01-02 03:04:10', x'00');");

  {
    History reader;
    std::string error;
    ASSERT_TRUE(reader.OpenForReading(path, &error)) << error;
    const std::vector<morla_tools::HistoryRow> rows = ReadAllRows(reader);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].round_time, "2026-01-02 03:04:05");
    EXPECT_EQ(rows[0].record, std::string(1031, '\xaa'));
    EXPECT_EQ(rows[1].record, std::string(1, '\0'));
    EXPECT_EQ(rows[0].kind, "") << "nobody recorded the kind of an old row";
    EXPECT_EQ(rows[0].utc_offset, "");
  }
  EXPECT_EQ(SqlText(path, "PRAGMA user_version"), "0") << "reading changes no table";
  EXPECT_EQ(SqlText(path, "SELECT count(*) FROM pragma_table_info('device_history')"), "4");

  History history;
  std::string error;
  ASSERT_TRUE(history.Open(path, &error)) << error;
  EXPECT_EQ(SqlText(path, "PRAGMA user_version"), "3");
  ASSERT_TRUE(Save(history, 3, "2026-01-02 03:04:15", RowKind::kRound, Record(3, 245), &error))
      << error;
  std::string newest;
  ASSERT_TRUE(history.Newest(3, &newest, &error));
  EXPECT_EQ(newest, Record(3, 245));
  const std::vector<morla_tools::HistoryRow> rows = ReadAllRows(history);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].data_id, 3u);
  EXPECT_EQ(rows[0].record, std::string(1031, '\xaa')) << "nothing lost on upgrade";
  EXPECT_EQ(rows[1].round_time, "2026-01-02 03:04:10");
  EXPECT_EQ(rows[0].kind, "");
  EXPECT_EQ(rows[2].kind, "round");
  EXPECT_TRUE(std::regex_match(rows[2].utc_offset, kOffset)) << rows[2].utc_offset;

  // Opening again finds the current table and changes nothing.
  History again;
  ASSERT_TRUE(again.Open(path, &error)) << error;
  EXPECT_EQ(ReadAllRows(again).size(), 3u);
}

TEST(History, FilesThatCannotTakeARecordAreRefusedWhenOpened) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    const char* sql;  // what the file holds, or nullptr for bytes that are no database
    const char* error;
  };
  const Case cases[] = {
      {"another program's database", "CREATE TABLE readings (t TEXT); CREATE TABLE notes (n);",
       "not a device history (it holds the tables notes, readings)"},
      {"a device_history of another form", "CREATE TABLE device_history (id INTEGER, t TEXT);",
       "not a device history (its table device_history has no data_id column)"},
      {"a table of a newer program",
       "CREATE TABLE device_history (id INTEGER PRIMARY KEY, data_id, round_time, record);"
       "PRAGMA user_version = 7;",
       "made by a newer program (table version 7; this one knows 3)"},
      {"not a database", nullptr, "file is not a database"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    if (c.sql != nullptr) {
      Sql(path, c.sql);
    } else {
      WriteFile(path, std::string(4096, 'x'));
    }
    const std::string before = ReadAll(path);
    for (bool writing : {true, false}) {
      History history;
      std::string error;
      EXPECT_FALSE(writing ? history.Open(path, &error) : history.OpenForReading(path, &error))
          << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(ReadAll(path), before) << c.name << ": the file stays as it was";
  }

  // A read-only file, opened by a user who may not write it (root may write anything).
  const std::string path = dir.path() + "/read-only.db";
  {
    History history;
    std::string error;
    ASSERT_TRUE(history.Open(path, &error)) << error;
    ASSERT_TRUE(Save(history, 1, "2026-01-02 03:04:05", RowKind::kRound, Record(1, 1), &error));
  }
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const int status = InChild([&] {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    History history;
    std::string error;
    if (history.Open(path, &error)) return 11;
    if (error.find("the file is read-only") == std::string::npos) return 12;
    History reader;
    if (!reader.OpenForReading(path, &error)) return 13;
    return ReadAllRows(reader).size() == 1 ? 0 : 14;
  });
  EXPECT_EQ(status, 0) << "read-only file (10 no other user, 11 opened, 12 reason, 13 not read)";
}

TEST(History, FullDiskFailsTheSaveThatMeetsItAndKeepsEveryEarlierRecord) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    rlim_t limit;          // bytes a file may grow to
    bool opens;            // Open succeeds
    std::size_t at_least;  // records saved before the first failure
  };
  const Case cases[] = {
      {"no room for the table", 2048, false, 0},
      {"room for a few records", 24 * 1024, true, 3},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".db";
    const std::string report = dir.path() + "/" + c.name + ".txt";
    const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      const rlimit limit{c.limit, c.limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      History history;
      std::string error;
      std::string text;
      if (history.Open(path, &error)) {
        for (int i = 0; i < 1000; ++i) {
          if (!Save(history, 1, "2026-01-02 03:04:05", RowKind::kRound,
                    Record(1, static_cast<uint16_t>(i)), &error)) {
            break;
          }
        }
        text = "opened " + std::to_string(history.saved()) + "\n";
      }
      WriteFile(report, text + error);
      return 0;
    });
    ASSERT_EQ(status, 0) << c.name;
    const std::string text = ReadAll(report);
    EXPECT_EQ(text.rfind("opened ", 0) == 0, c.opens) << c.name << ": " << text;
    EXPECT_NE(text.find("history " + path + ": "), std::string::npos) << c.name << ": " << text;
    // SQLite's reason: a write past the size limit is an I/O error (a full disk, "database or
    // disk is full").
    EXPECT_NE(text.find(": disk I/O error"), std::string::npos) << c.name << ": " << text;
    if (!c.opens) continue;
    const std::size_t saved = std::stoul(text.substr(7));
    EXPECT_GE(saved, c.at_least) << c.name;
    EXPECT_LT(saved, 1000u) << c.name << ": the limit was never met";
    std::string integrity;
    const std::vector<HistoryRow> rows = HistoryRows(path, &integrity);
    EXPECT_EQ(integrity, "ok") << c.name;
    ASSERT_EQ(rows.size(), saved) << c.name << ": every saved record, and only those";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, Record(1, static_cast<uint16_t>(i))) << c.name << ": row " << i;
    }
  }
}

TEST(History, FilesOfEveryEarlierVersionGetTheirMissingTablesEmptyWhenOpenedForWriting) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"version 0", std::string(kFirstTable) +
                        ";INSERT INTO device_history (data_id, round_time, record) VALUES "
                        "(3, '2026-01-02 03:04:05', x'00');"},
      {"version 1",
       "CREATE TABLE device_history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT "
       "NULL, round_time TEXT NOT NULL, record BLOB NOT NULL, kind TEXT, utc_offset TEXT);"
       "INSERT INTO device_history (data_id, round_time, record, kind, utc_offset) VALUES "
       "(3, '2026-01-02 03:04:05', x'00', 'round', '+01:00'); PRAGMA user_version = 1;"},
      {"version 2",
       "CREATE TABLE device_history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT "
       "NULL, round_time TEXT NOT NULL, record BLOB NOT NULL, kind TEXT, utc_offset TEXT);"
       "CREATE TABLE device_outages (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT "
       "NULL, slave INTEGER, round_time TEXT NOT NULL, utc_offset TEXT, reason TEXT NOT NULL);"
       "INSERT INTO device_history (data_id, round_time, record, kind, utc_offset) VALUES "
       "(3, '2026-01-02 03:04:05', x'00', 'round', '+01:00'); PRAGMA user_version = 2;"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".db";
    Sql(path, c.sql);
    {
      History reader;
      std::string error;
      ASSERT_TRUE(reader.OpenForReading(path, &error)) << c.name << ": " << error;
      EXPECT_TRUE(ReadOutages(reader).empty()) << c.name << ": no failed rounds were kept";
    }
    EXPECT_EQ(SqlText(path, "SELECT count(*) FROM sqlite_master WHERE name = 'device_writes'"), "0")
        << c.name << ": reading changes no table";
    History history;
    std::string error;
    ASSERT_TRUE(history.Open(path, &error)) << c.name << ": " << error;
    EXPECT_EQ(SqlText(path, "PRAGMA user_version"), "3") << c.name;
    EXPECT_EQ(SqlText(path, "SELECT count(*) FROM device_writes"), "0") << c.name;
    EXPECT_TRUE(ReadOutages(history).empty()) << c.name;
    ASSERT_TRUE(history.SaveOutage(3, 7, "2026-01-02 03:04:10", "no answer", &error)) << error;
    const std::vector<morla_tools::OutageRow> outages = ReadOutages(history);
    ASSERT_EQ(outages.size(), 1u) << c.name;
    EXPECT_EQ(outages[0].data_id, 3u) << c.name;
    EXPECT_EQ(outages[0].slave, 7) << c.name;
    EXPECT_EQ(outages[0].reason, "no answer") << c.name;
    EXPECT_TRUE(std::regex_match(outages[0].utc_offset, kOffset)) << outages[0].utc_offset;
    ASSERT_EQ(ReadAllRows(history).size(), 1u) << c.name << ": the record is kept";
  }
}

TEST(History, OutagesAreChosenAsRecordsAre) {
  ScopedWorkDir dir;
  History history;
  std::string error;
  ASSERT_TRUE(history.Open(dir.path() + "/h.db", &error)) << error;
  ASSERT_TRUE(history.SaveOutage(1, 1, "2026-12-18 10:00:00", "timed out", &error)) << error;
  ASSERT_TRUE(history.SaveOutage(2, 5, "2026-12-18 11:00:00", "bad CRC", &error)) << error;
  ASSERT_TRUE(history.SaveOutage(1, 1, "2026-12-18 12:00:00", "timed out", &error)) << error;
  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<long long> ids;
  };
  const Case cases[] = {
      {"all", {}, {1, 2, 3}},
      {"one data id", {false, 1, "", ""}, {1, 3}},
      {"a time range", {true, 0, "2026-12-18 10:30:00", "2026-12-18 12:00:00"}, {2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<long long> ids;
    for (const morla_tools::OutageRow& row : ReadOutages(history, c.query)) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(History, TriggersOnItsTablesAreRefusedAndEveryInsertMustStoreOneRow) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    const char* table;
  };
  const Case cases[] = {{"records", "device_history"}, {"failed rounds", "device_outages"}};
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".db";
    std::string error;
    { ASSERT_TRUE(History().Open(path, &error)) << error; }
    const std::string trigger = std::string("CREATE TRIGGER swallow BEFORE INSERT ON ") + c.table +
                                " BEGIN SELECT RAISE(IGNORE); END;";
    Sql(path, trigger);
    const std::string before = ReadAll(path);
    History refused;
    EXPECT_FALSE(refused.Open(path, &error)) << c.name;
    EXPECT_NE(error.find(std::string("the table ") + c.table + " carries triggers (swallow)"),
              std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(ReadAll(path), before) << c.name << ": the file stays as it was";
    History reader;
    EXPECT_TRUE(reader.OpenForReading(path, &error)) << c.name << ": reading is harmless";

    // A trigger made while the file is open: the insert seems to succeed, and stores nothing.
    Sql(path, std::string("DROP TRIGGER swallow;"));
    History history;
    ASSERT_TRUE(history.Open(path, &error)) << c.name << ": " << error;
    Sql(path, trigger);
    const bool saved =
        Save(history, 1, "2026-01-02 03:04:05", RowKind::kRound, Record(1, 1), &error);
    const bool outage_saved = history.SaveOutage(1, 1, "2026-01-02 03:04:10", "no answer", &error);
    EXPECT_NE(saved, outage_saved) << c.name << ": only the table with the trigger fails";
    EXPECT_NE(error.find("was not stored (the insert changed 0 rows"), std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(history.saved(), saved ? 1 : 0) << c.name;
  }
}

TEST(History, WritesAreKeptWithTheirSourceAndOutcomeAndChosenAsRecordsAre) {
  ScopedWorkDir dir;
  History history;
  std::string error;
  ASSERT_TRUE(history.Open(dir.path() + "/h.db", &error)) << error;
  const morla_tools::DeviceWrite writes[] = {
      {"cli", "cli", "start", "", "confirmed"},
      {"http", "panel", "set-temperature", "23.5", "not confirmed"},
      {"mqtt", "ha", "set-humidity", "50", "not sent: out of range"},
  };
  const char* times[] = {"2026-12-18 10:00:00", "2026-12-18 11:00:00", "2026-12-18 12:00:00"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        history.SaveWrite(i == 1 ? 2 : 1, static_cast<int>(i + 1), times[i], writes[i], &error))
        << error;
  }
  const std::vector<morla_tools::WriteRow> all =
      Collect(&History::ReadWrites, history, HistoryQuery{});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].time, times[1]);
  EXPECT_TRUE(std::regex_match(all[1].utc_offset, kOffset)) << all[1].utc_offset;
  EXPECT_EQ(all[1].data_id, 2u);
  EXPECT_EQ(all[1].slave, 2);
  EXPECT_EQ(all[1].write.source, "http");
  EXPECT_EQ(all[1].write.principal, "panel");
  EXPECT_EQ(all[1].write.action, "set-temperature");
  EXPECT_EQ(all[1].write.value, "23.5");
  EXPECT_EQ(all[1].write.outcome, "not confirmed");
  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<long long> ids;
  };
  const Case cases[] = {
      {"one data id", {false, 1, "", ""}, {1, 3}},
      {"a time range", {true, 0, "2026-12-18 10:30:00", "2026-12-18 12:00:00"}, {2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<long long> ids;
    for (const morla_tools::WriteRow& row : Collect(&History::ReadWrites, history, c.query)) {
      ids.push_back(row.id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(History, ARowRemovedAfterItsInsertIsAFailedSave) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    const char* table;
  };
  const Case cases[] = {{"records", "device_history"},
                        {"failed rounds", "device_outages"},
                        {"writes", "device_writes"}};
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".db";
    History history;
    std::string error;
    ASSERT_TRUE(history.Open(path, &error)) << error;
    // Made while the file is open: the insert changes its one row, which the trigger deletes.
    Sql(path, std::string("CREATE TRIGGER vanish AFTER INSERT ON ") + c.table +
                  " BEGIN DELETE FROM " + c.table + " WHERE id = NEW.id; END;");
    std::string record_error, outage_error, write_error;
    const bool saved =
        Save(history, 1, "2026-01-02 03:04:05", RowKind::kRound, Record(1, 1), &record_error);
    const bool outage_saved =
        history.SaveOutage(1, 1, "2026-01-02 03:04:10", "no answer", &outage_error);
    const bool write_saved = history.SaveWrite(
        1, 1, "2026-01-02 03:04:20", {"cli", "cli", "start", "", "confirmed"}, &write_error);
    EXPECT_EQ(saved + outage_saved + write_saved, 2) << c.name << ": only its table fails";
    const std::string said = record_error + outage_error + write_error;
    EXPECT_NE(said.find(std::string(" saved as row 1 of ") + c.table +
                        " is gone (a trigger or another writer removed it)"),
              std::string::npos)
        << c.name << ": " << said;
    EXPECT_EQ(history.saved(), saved ? 1 : 0) << c.name;
  }
}

TEST(History, RowsOlderThanTheKeptDaysAreDeletedOnceADay) {
  ScopedWorkDir dir;
  const std::string path = dir.path() + "/h.db";
  std::string error;
  { ASSERT_TRUE(History().Open(path, &error)) << error; }
  // More old rows than one deletion takes, a day's worth of new ones, and writes of every age.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1200; ++i) {
    sql += "INSERT INTO device_history (data_id, round_time, record) VALUES (1, '2026-11-0" +
           std::to_string(1 + i % 9) + " 10:00:00', x'00');";
  }
  sql +=
      "INSERT INTO device_history (data_id, round_time, record) VALUES (1, '2026-12-18 "
      "10:00:00', x'00');"
      "INSERT INTO device_outages (data_id, round_time, reason) VALUES (1, '2026-11-02 "
      "10:00:00', 'old'), (1, '2026-12-18 11:00:00', 'new');"
      "INSERT INTO device_writes (time, data_id, source, principal, action, value, outcome) "
      "VALUES ('2026-11-02 10:00:00', 1, 'cli', 'cli', 'start', '', 'confirmed');"
      "COMMIT;";
  Sql(path, sql);
  History history;
  ASSERT_TRUE(history.Open(path, &error)) << error;
  history.KeepDays(30);
  const long long now = LocalSeconds("2026-12-19 00:00:00");
  EXPECT_EQ(history.Prune(now, &error), 1201) << error;
  EXPECT_EQ(SqlText(path, "SELECT group_concat(round_time) FROM device_history"),
            "2026-12-18 10:00:00");
  EXPECT_EQ(SqlText(path, "SELECT group_concat(reason) FROM device_outages"), "new");
  EXPECT_EQ(SqlText(path, "SELECT count(*) FROM device_writes"), "1") << "the audit stays";

  // The first save after KeepDays deletes; the next ones within a day do not.
  const std::string old_row =
      "INSERT INTO device_history (data_id, round_time, record) VALUES (1, '2000-01-01 "
      "10:00:00', x'00');";
  const std::string old_rows = "SELECT count(*) FROM device_history WHERE round_time < '2001'";
  Sql(path, old_row);
  History saving;
  ASSERT_TRUE(saving.Open(path, &error)) << error;
  saving.KeepDays(1);
  const std::string today = morla_tools::LocalTime(time(nullptr));
  ASSERT_TRUE(Save(saving, 1, today, RowKind::kRound, Record(1, 1), &error)) << error;
  EXPECT_EQ(SqlText(path, old_rows), "0") << "the old row is gone";
  Sql(path, old_row);
  ASSERT_TRUE(Save(saving, 1, today, RowKind::kRound, Record(1, 2), &error)) << error;
  EXPECT_EQ(SqlText(path, old_rows), "1") << "deleted once a day";
}

// ---------------------------------------------------------------------------------------------
// morla-history's parts

// The tools' decoder gives the module's own document of a stored record: every member, of the
// same type and value, for records that set every word, none and every alarm, on each lane.
TEST(HistoryDecoder, DocumentIsTheModulesOwnForEveryWord) {
  ScopedWorkDir dir("decoder");
  morla_tools::RecordDecoder decoder;
  std::string error;
  ASSERT_TRUE(decoder.Load(Env("MORLA_MODULE"), 2, &error)) << error;
  morla_tools::LoadedModule module;
  SPModbus* device = module.Load(Env("MORLA_MODULE"), &error);
  ASSERT_NE(device, nullptr) << error;
  Json::Value settings;
  settings["appSetting"]["b_mode"] = 3;
  CaptureStdout([&] { device->InitSetting(settings); });

  std::string zeros(morla::kRecordSize, '\0');
  std::string counting = zeros, full = zeros;
  for (std::size_t i = 4; i < 1024; ++i) {
    counting[i] = static_cast<char>(i * 7);
    full[i] = static_cast<char>(0xFF);
  }
  for (const std::string* record : {&zeros, &counting, &full, &counting}) {
    for (unsigned lane = 0; lane < decoder.lanes(); ++lane) {
      const Json::Value* decoded = decoder.Decode(lane, *record, &error);
      ASSERT_NE(decoded, nullptr) << error;
      ASSERT_EQ(device->LoadFromCache(*record), 1);
      const Json::Value* document = nullptr;
      int length = 0;
      device->DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0, &document,
                              static_cast<int>(sizeof document), length);
      ASSERT_NE(document, nullptr);
      ASSERT_EQ(decoded->getMemberNames(), document->getMemberNames());
      for (const std::string& name : document->getMemberNames()) {
        if (name == "更新时间") continue;  // the moment of the decoding
        EXPECT_EQ((*decoded)[name], (*document)[name]) << name;
        EXPECT_EQ((*decoded)[name].type(), (*document)[name].type()) << name;
      }
    }
  }
  EXPECT_EQ(decoder.Decode(0, std::string(1030, '\0'), &error), nullptr);
  EXPECT_EQ(error, "");
}

TEST(HistoryTimes, LimitsAreDatesAndTimesOfTheCalendar) {
  struct Case {
    const char* text;
    bool upper;
    const char* limit;  // nullptr when refused
  };
  const Case cases[] = {
      {"2026-12-18", false, "2026-12-18 00:00:00"},
      {"2026-12-18", true, "2026-12-18 23:59:59"},
      {"2026-12-18 18:05", true, "2026-12-18 18:05:59"},
      {"2026-12-18T18:05:09", false, "2026-12-18 18:05:09"},
      {"2024-02-29", false, "2024-02-29 00:00:00"},
      {"2000-02-29 23:59:59", false, "2000-02-29 23:59:59"},
      {"2026-13-45", false, nullptr},
      {"2026-02-30", false, nullptr},
      {"2100-02-29", false, nullptr},
      {"2026-04-31", false, nullptr},
      {"2026-00-10", false, nullptr},
      {"2026-12-00", false, nullptr},
      {"2026-12-18 25:61", false, nullptr},
      {"2026-12-18 23:60", false, nullptr},
      {"2026-12-18 23:59:60", false, nullptr},
      {"2026-12-18 1:00", false, nullptr},
      {"2026-12-18X18:05", false, nullptr},
      {"yesterday", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string limit = "untouched";
    EXPECT_EQ(morla_tools::ParseTimeLimit(c.text, c.upper, &limit), c.limit != nullptr) << c.text;
    EXPECT_EQ(limit, c.limit != nullptr ? c.limit : "untouched") << c.text;
  }
  // Seconds and back, across leap days and far years (the controller's time_t ends in 2038).
  for (const char* time : {"1970-01-01 00:00:00", "2024-02-29 12:34:56", "2040-03-01 00:00:00",
                           "0001-01-01 00:00:00", "9999-12-31 23:59:59"}) {
    long long seconds = 0;
    ASSERT_TRUE(morla_tools::RoundSeconds(time, &seconds)) << time;
    std::string iso = time;
    iso[10] = 'T';
    EXPECT_EQ(morla_tools::IsoRoundTime(seconds), iso) << time;
  }
  long long seconds = 0;
  ASSERT_TRUE(morla_tools::RoundSeconds("2026-03-01 00:00:00", &seconds));
  long long before = 0;
  ASSERT_TRUE(morla_tools::RoundSeconds("2026-02-28 23:59:59", &before));
  EXPECT_EQ(seconds - before, 1);
}

TEST(HistoryTimes, ArgumentsAlsoTakeRfc3339AndTimesRelativeToNow) {
  // A zone one hour east of UTC without summer time, for this process alone.
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  setenv("TZ", "MORLA-1", 1);
  tzset();
  const long long now = 1797670800;  // 2026-12-19T09:00:00Z, 10:00 local
  struct Case {
    const char* text;
    bool upper;
    const char* limit;  // nullptr when refused
  };
  const Case cases[] = {
      {"now", false, "2026-12-19 10:00:00"},
      {"today", true, "2026-12-19 00:00:00"},
      {"yesterday", false, "2026-12-18 00:00:00"},
      {"-90s", false, "2026-12-19 09:58:30"},
      {"-30m", false, "2026-12-19 09:30:00"},
      {"-2h", true, "2026-12-19 08:00:00"},
      {"-7d", false, "2026-12-12 10:00:00"},
      {"2026-12-18T18:05:09+01:00", false, "2026-12-18 18:05:09"},
      {"2026-12-18T17:05:09Z", true, "2026-12-18 18:05:09"},
      {"2026-12-18T12:05:09.250-05:00", false, "2026-12-18 18:05:09"},
      {"2026-12-18", true, "2026-12-18 23:59:59"},
      {"2026-12-18T18:05:09+1:00", false, nullptr},
      {"2026-12-18T18:05:09+01:60", false, nullptr},
      {"2026-12-18T18:05:09.+01:00", false, nullptr},
      {"2026-02-30T18:05:09Z", false, nullptr},
      {"-2x", false, nullptr},
      {"-h", false, nullptr},
      {"+2h", false, nullptr},
      {"tomorrow", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string limit = "untouched";
    EXPECT_EQ(morla_tools::ParseTimeArgument(c.text, c.upper, now, &limit), c.limit != nullptr)
        << c.text;
    EXPECT_EQ(limit, c.limit != nullptr ? c.limit : "untouched") << c.text;
  }
  if (zone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(HistoryOutput, AFailedWriteSaysHowManyRowsReachedTheFile) {
  ScopedWorkDir dir;
  struct Case {
    const char* name;
    const char* path;
    rlim_t limit;       // bytes the file may grow to (RLIM_INFINITY for no limit)
    long long written;  // rows of 100 bytes that reach the file
    const char* reason;
  };
  const Case cases[] = {
      {"a full device", "/dev/full", RLIM_INFINITY, 0, "No space left on device"},
      // Far past one block, so that several writes succeed before the failing one.
      {"a file that may grow to 1,000,050 bytes", "limited.csv", 1000050, 10000, "File too large"},
      {"room for everything", "whole.csv", RLIM_INFINITY, 20000, nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = c.path[0] == '/' ? c.path : dir.path() + "/" + c.path;
    const std::string report = dir.path() + "/report.txt";
    const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (c.limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      std::string error;
      std::unique_ptr<morla_tools::CheckedOutput> out =
          morla_tools::CheckedOutput::Open(path, &error);
      if (out == nullptr) return 11;
      bool ok = out->Text("header\n");
      for (int i = 0; ok && i < 20000; ++i) ok = out->Row(std::string(99, 'x') + "\n");
      ok = out->Finish() && ok;
      WriteFile(report, std::to_string(out->rows_written()) + "\n" + out->error());
      return ok ? 0 : 1;
    });
    EXPECT_EQ(status, c.reason != nullptr ? 1 : 0) << c.name;
    const std::string text = ReadAll(report);
    EXPECT_EQ(std::stoll(text), c.written) << c.name << ": " << text;
    if (c.reason != nullptr) {
      EXPECT_NE(text.find("cannot write " + path + ": " + c.reason), std::string::npos)
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(ReadAll(path).size(), 7u + 20000 * 100) << c.name;
    }
  }
  EXPECT_EQ(morla_tools::Thousands(50677), "50,677");
  EXPECT_EQ(morla_tools::Thousands(999), "999");
  EXPECT_EQ(morla_tools::Thousands(1000000), "1,000,000");
}

TEST(HistoryPlot, ALongHistoryIsReducedToTheLeastAndGreatestValueOfEachColumn) {
  using morla_tools::PlotSample;
  // A few samples are drawn as they are, a break where a round failed.
  std::vector<PlotSample> few = {{0, false, {1}}, {10, true, {2}}, {20, false, {3}}};
  std::vector<morla_tools::PlotRow> rows = morla_tools::ReduceToColumns(few, 100);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[1].break_before);
  EXPECT_EQ(rows[2].low, std::vector<double>{3});
  EXPECT_EQ(rows[2].high, std::vector<double>{3});

  // 1,000 samples a second apart in 10 columns: 100 in each, a saw tooth of 0 to 99 in the
  // first signal and a steady 5 in the second; one failed round in the middle of column 3.
  std::vector<PlotSample> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(PlotSample{1000 + i, i == 350, {double(i % 100), 5}});
  }
  rows = morla_tools::ReduceToColumns(many, 10);
  ASSERT_EQ(rows.size(), 11u) << "ten columns, one of them split by the failed round";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool split = r == 3 || r == 4;
    EXPECT_EQ(rows[r].break_before, r == 4) << "row " << r;
    EXPECT_EQ(rows[r].low, (std::vector<double>{r == 4 ? 50.0 : 0.0, 5})) << "row " << r;
    EXPECT_EQ(rows[r].high, (std::vector<double>{r == 3 ? 49.0 : 99.0, 5})) << "row " << r;
    const long long start = 1000 + 100 * static_cast<long long>(r < 4 ? r : r - 1);
    const long long first = start + (r == 4 ? 50 : 0);
    const long long last = start + (r == 3 ? 49 : 99);
    EXPECT_EQ(rows[r].seconds, (first + last) / 2) << "row " << r << (split ? " (split)" : "");
  }
}

TEST(HistoryReduction, EachColumnGivesTheLeastAndGreatestValueAndOutagesAreGaps) {
  ScopedWorkDir dir;
  const std::string path = dir.path() + "/h.db";
  History history;
  std::string error;
  ASSERT_TRUE(history.Open(path, &error)) << error;
  // Data id 1: four rounds, two failed rounds between the second and the third and one after
  // the last; a round and a failed round of data id 2 and a reload, which are not asked for.
  struct Round {
    unsigned data_id;
    const char* time;
    RowKind kind;
    uint16_t tenths;
  };
  const Round rounds[] = {
      {1, "2026-12-18 10:00:00", RowKind::kRound, 241},
      {1, "2026-12-18 10:01:00", RowKind::kRound, 245},
      {2, "2026-12-18 10:01:30", RowKind::kRound, 300},
      {1, "2026-12-18 10:01:40", RowKind::kReload, 999},
      {1, "2026-12-18 10:04:00", RowKind::kRound, 250},
      {1, "2026-12-18 10:05:00", RowKind::kRound, 238},
  };
  for (const Round& r : rounds) {
    ASSERT_TRUE(Save(history, r.data_id, r.time, r.kind, Record(r.data_id, r.tenths), &error))
        << error;
  }
  for (const char* time : {"2026-12-18 10:02:00", "2026-12-18 10:03:00", "2026-12-18 10:06:00"}) {
    ASSERT_TRUE(history.SaveOutage(1, 1, time, "timed out", &error)) << error;
  }
  ASSERT_TRUE(history.SaveOutage(2, 2, "2026-12-18 10:03:30", "bad CRC", &error)) << error;
  // Stored an hour east of UTC: 10:00 local is 09:00 UTC.
  Sql(path,
      "UPDATE device_history SET utc_offset = '+01:00';"
      "UPDATE device_outages SET utc_offset = '+01:00';");
  const long long t0 = 1797584400;  // 2026-12-18T09:00:00Z
  // The return air's tenths, as the bench host's decoder would give it.
  const morla_tools::RecordReader read = [](const std::string& record,
                                            std::vector<double>* values) {
    uint16_t tenths = 0;
    if (record.size() != morla::kRecordSize) return false;
    std::memcpy(&tenths, record.data() + morla::RecordOffset(256, 256), sizeof tenths);
    values->push_back(tenths / 10.0);
    return true;
  };
  struct Case {
    const char* name;
    const char* from;
    int columns;
    std::vector<morla_tools::ReducedPoint> points;
    std::vector<morla_tools::OutageGap> outages;
  };
  const Case cases[] = {
      {"two columns, one split by the outage",
       "",
       2,
       {{t0 + 30, 24.1, 24.5}, {t0 + 270, 23.8, 25.0}},
       {{t0 + 120, t0 + 180}, {t0 + 360, t0 + 360}}},
      {"as many columns as records",
       "",
       4,
       {{t0, 24.1, 24.1}, {t0 + 60, 24.5, 24.5}, {t0 + 240, 25.0, 25.0}, {t0 + 300, 23.8, 23.8}},
       {{t0 + 120, t0 + 180}, {t0 + 360, t0 + 360}}},
      {"from a time on",
       "2026-12-18 10:03:30",
       2,
       {{t0 + 240, 25.0, 25.0}, {t0 + 300, 23.8, 23.8}},
       {{t0 + 360, t0 + 360}}},
  };
  for (const Case& c : cases) {
    morla_tools::ReductionRequest request;
    request.data_id = 1;
    request.from = c.from;
    request.signals = {"1#回风温度"};
    request.columns = c.columns;
    morla_tools::Reduction reduction;
    ASSERT_TRUE(morla_tools::ReduceHistory(history, request, read, &reduction, &error))
        << c.name << ": " << error;
    ASSERT_EQ(reduction.signals.size(), 1u) << c.name;
    EXPECT_EQ(reduction.signals[0].name, "1#回风温度") << c.name;
    EXPECT_EQ(reduction.signals[0].unit, "°C") << c.name;
    const std::vector<morla_tools::ReducedPoint>& points = reduction.signals[0].points;
    ASSERT_EQ(points.size(), c.points.size()) << c.name;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].time, c.points[i].time) << c.name << ", point " << i;
      EXPECT_DOUBLE_EQ(points[i].low, c.points[i].low) << c.name << ", point " << i;
      EXPECT_DOUBLE_EQ(points[i].high, c.points[i].high) << c.name << ", point " << i;
    }
    EXPECT_EQ(reduction.outages, c.outages) << c.name;
  }
  struct Refused {
    std::vector<std::string> signals;
    int columns;
    const char* error;
  };
  const Refused refused[] = {
      {{"系统开关机状态"}, 10, "no numeric signal is named '系统开关机状态'"},
      {{"风速"}, 10, "no numeric signal is named '风速'"},
      {{}, 10, "no signal asked for"},
      {{"1#回风温度"}, 0, "columns expects a number from 1 to 100000, got 0"},
  };
  for (const Refused& r : refused) {
    morla_tools::ReductionRequest request;
    request.data_id = 1;
    request.signals = r.signals;
    request.columns = r.columns;
    morla_tools::Reduction reduction;
    EXPECT_FALSE(morla_tools::ReduceHistory(history, request, read, &reduction, &error)) << r.error;
    EXPECT_EQ(error, r.error);
  }
}

TEST(HistoryPlot, HumiditiesAreDrawnAgainstASecondLabelledAxis) {
  struct Case {
    const char* name;
    std::vector<std::string> units;
    const char* left;  // the left axis's label, "" for none
    bool right;        // a right-hand axis for %RH
    std::vector<bool> on_the_right;
  };
  const Case cases[] = {
      {"temperatures and humidities", {"°C", "%RH", "°C"}, "°C", true, {false, true, false}},
      {"temperatures only", {"°C", "°C", "°C"}, "°C", false, {false, false, false}},
      {"humidities only", {"%RH", "%RH", "%RH"}, "", true, {true, true, true}},
      {"no units", {"", "", "A"}, "A", false, {false, false, false}},
  };
  for (const Case& c : cases) {
    morla_tools::PlotRequest request;
    request.signals = {"a", "b", "c"};
    request.units = c.units;
    const std::vector<morla_tools::PlotRow> rows = {{0, false, {1, 2, 3}, {1, 2, 3}}};
    for (bool reduced : {false, true}) {
      const std::string script = morla_tools::PlotScript(request, rows, reduced);
      EXPECT_EQ(script.find(std::string("set ylabel \"") + c.left + "\"") != std::string::npos,
                *c.left != '\0')
          << c.name << "\n"
          << script;
      EXPECT_EQ(
          script.find("set y2label \"%RH\"\nset y2tics\nset ytics nomirror\n") != std::string::npos,
          c.right)
          << c.name << "\n"
          << script;
      for (std::size_t i = 0; i < 3; ++i) {
        const std::string clause = "using 1:" + std::to_string(i + 2);
        const std::size_t at = script.find(clause);
        ASSERT_NE(at, std::string::npos) << c.name << ": " << clause;
        const std::string drawn = script.substr(at, script.find(',', at) - at);
        EXPECT_EQ(drawn.find(" axes x1y2") != std::string::npos, c.on_the_right[i])
            << c.name << ": " << drawn;
      }
    }
  }
}

TEST(HistoryProgress, ABarIsDrawnOnATerminalOnlyAndWipedAtTheEnd) {
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (int fd : {terminal, pipe_fds[1]}) {
    morla_tools::Progress progress(fd, 50677, std::chrono::milliseconds(0));
    progress.Update(12345);
    progress.Update(20000);  // within a tenth of a second: not drawn again
    progress.Done();
  }
  close(terminal);
  close(pipe_fds[1]);
  std::string drawn;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, n);
  close(master);
  EXPECT_EQ(drawn,
            "\r\033[Kmorla-history: " + morla_tools::Progress::Bar(12345, 50677) + "\r\033[K");
  EXPECT_EQ(morla_tools::Progress::Bar(12345, 50677),
            "[#######                       ]  12,345 of 50,677 records  24%");
  EXPECT_EQ(read(pipe_fds[0], buffer, sizeof buffer), 0) << "nothing on a pipe";
  close(pipe_fds[0]);
}

// ---------------------------------------------------------------------------------------------
// Rows the bench host writes, and the export

class HistoryToolTest : public ToolsTest {
 protected:
  ToolRun Export(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--module", Env("MORLA_MODULE")};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("MORLA_HISTORY", all);
  }

  // A history of hand-made rows: (data id, local time, kind, return-air tenths).
  std::string MadeHistory() {
    const std::string path = Path("made.db");
    History history;
    std::string error;
    EXPECT_TRUE(history.Open(path, &error)) << error;
    struct Row {
      unsigned data_id;
      const char* time;
      RowKind kind;
      uint16_t tenths;
    };
    const Row rows[] = {
        {1, "2026-12-18 10:00:00", RowKind::kRound, 241},
        {1, "2026-12-18 11:00:00", RowKind::kReload, 241},
        {2, "2026-12-18 12:00:00", RowKind::kRound, 252},
        {1, "2026-12-19 00:00:00", RowKind::kRound, 263},
    };
    for (const Row& r : rows) {
      EXPECT_TRUE(Save(history, r.data_id, r.time, r.kind, Record(r.data_id, r.tenths), &error))
          << error;
    }
    return path;
  }
};

std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      field += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(field);
  return fields;
}

// The value a CSV field shows for a document member.
std::string Shown(const Json::Value& value) {
  if (!value.isNumeric()) return value.asString();
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", value.asDouble());
  return text;
}

TEST_F(HistoryToolTest, ExportGivesTheModulesOwnDocumentOfEachStoredRecord) {
  for (const auto& [name, where] :
       {std::pair{"morla-sim", Line::kPty}, std::pair{"morla-host --simulate", Line::kEmbedded}}) {
    SCOPED_TRACE(name);
    const std::string history = Path(std::string("h-") + name + ".db");
    // A unit at work, so every round's record differs; a set point written between rounds.
    const ToolRun run =
        Host(Unit(where, {"--model"}),
             {"--history", history, "round", "cmd", "801", "round", "cmd", "801", "cmd",
              R"(310:{"signal_id":"150800310010","SetValue":"21.5"})", "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json::Value> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 3u) << run.out;
    EXPECT_NE(documents[0]["1#回风温度"], documents[1]["1#回风温度"]) << "the unit moved";
    EXPECT_EQ(documents[2]["温度设定点"], Json::Value(21.5));

    const ToolRun jsonl = Export({history, "--format", "jsonl"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_EQ(jsonl.err, "");
    const std::vector<std::string> lines = Lines(jsonl.out);
    ASSERT_EQ(lines.size(), documents.size()) << jsonl.out.substr(0, 400);
    const std::vector<HistoryRow> rows = HistoryRows(history);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Json::Value line = ParseJson(lines[i]);
      // Each member of the module's document: numbers among the values as the same
      // single-precision value, texts among the states; the document's own time member (the
      // moment it was built) and the alarm map (the alarm members again) left out.
      const Json::Value& document = documents[i];
      EXPECT_EQ(line["values"].size() + line["states"].size(), document.size() - 2);
      for (const std::string& name : document.getMemberNames()) {
        const Json::Value& member = document[name];
        if (member.isNumeric()) {
          EXPECT_EQ(static_cast<float>(line["values"][name].asDouble()),
                    static_cast<float>(member.asDouble()))
              << "record " << i << " " << name;
        } else if (member.isString() && name != "更新时间") {
          EXPECT_EQ(line["states"][name], member) << "record " << i << " " << name;
        }
      }
      EXPECT_EQ(lines[i].find("00000"), std::string::npos) << "numbers as the tools' texts";
      EXPECT_EQ(line["kind"], Json::Value("round")) << "record " << i;
      EXPECT_EQ(line["data_id"], Json::Value(1)) << "record " << i;
      const std::string time = line["time"].asString();
      EXPECT_EQ(time.substr(0, 19),
                rows[i].round_time.substr(0, 10) + "T" + rows[i].round_time.substr(11))
          << "record " << i;
      EXPECT_TRUE(std::regex_match(time.substr(19), kOffset)) << time;
    }

    const ToolRun csv = Export({history});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> table = Lines(csv.out);
    ASSERT_EQ(table.size(), 1 + documents.size());
    const std::vector<std::string> header = CsvFields(table[0]);
    EXPECT_EQ(header[0], "time");
    // Every member but the time and the alarm object, which repeats the alarm members.
    EXPECT_EQ(header.size(), 1 + documents[0].size() - 2);
    EXPECT_EQ(header[1], "软件版本") << "columns follow the register map";
    EXPECT_EQ(header[2], "1#回风温度");
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::vector<std::string> fields = CsvFields(table[i + 1]);
      ASSERT_EQ(fields.size(), header.size()) << "record " << i;
      EXPECT_EQ(fields[0], ParseJson(lines[i])["time"].asString()) << "record " << i;
      for (std::size_t f = 1; f < header.size(); ++f) {
        EXPECT_EQ(fields[f], Shown(documents[i][header[f]])) << "record " << i << ", " << header[f];
      }
    }
  }
}

TEST_F(HistoryToolTest, RowsAreChosenByDataIdTimeAndKind) {
  const std::string history = MadeHistory();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rows;  // "time without offset,1#回风温度"
  };
  const Case cases[] = {
      {"every measured round",
       {},
       {"2026-12-18T10:00:00,24.1", "2026-12-18T12:00:00,25.2", "2026-12-19T00:00:00,26.3"}},
      {"reloads as well",
       {"--reloads"},
       {"2026-12-18T10:00:00,24.1", "2026-12-18T11:00:00,24.1", "2026-12-18T12:00:00,25.2",
        "2026-12-19T00:00:00,26.3"}},
      {"one data id", {"--data-id", "2"}, {"2026-12-18T12:00:00,25.2"}},
      {"from a time on",
       {"--from", "2026-12-18 10:30"},
       {"2026-12-18T12:00:00,25.2", "2026-12-19T00:00:00,26.3"}},
      {"up to a whole day",
       {"--to", "2026-12-18"},
       {"2026-12-18T10:00:00,24.1", "2026-12-18T12:00:00,25.2"}},
      {"between two times, limits included",
       {"--from", "2026-12-18T11:00:00", "--to", "2026-12-18T12:00", "--reloads"},
       {"2026-12-18T11:00:00,24.1", "2026-12-18T12:00:00,25.2"}},
      {"a range without records", {"--from", "2027-01-01"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {history, "--signals", "1#回风温度"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0], "time,1#回风温度") << c.name;
    lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), c.rows.size()) << c.name << ": " << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string without_offset = lines[i].substr(0, 19) + lines[i].substr(25);
      EXPECT_EQ(without_offset, c.rows[i]) << c.name << ": " << lines[i];
      EXPECT_TRUE(std::regex_match(lines[i].substr(19, 6), kOffset)) << c.name << ": " << lines[i];
    }
  }
  // The time the CSV prints, with its offset, chooses the rows as the local time does.
  const std::vector<std::string> all = Lines(Export({history, "--signals", "1#回风温度"}).out);
  ASSERT_EQ(all.size(), 4u);
  const std::string printed = all[2].substr(0, 25);
  const ToolRun run =
      Export({history, "--signals", "1#回风温度", "--from", printed, "--to", printed});
  ASSERT_EQ(run.status, 0) << printed << ": " << run.err;
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{all[0], all[2]})) << printed;
}

TEST_F(HistoryToolTest, BenchHostRecordsReloadsAndTheTimeZone) {
  const std::string history = Path("h.db");
  const std::vector<std::string> unit = Unit(Line::kPty, {});
  // A zone of its own (POSIX form, no zone files needed): +08:00 all year.
  const char* previous = std::getenv("TZ");
  const std::string saved_tz = previous != nullptr ? previous : "";
  setenv("TZ", "CST-8", 1);
  const ToolRun first = Host(unit, {"--history", history, "round"});
  const ToolRun resumed = Host(unit, {"--history", history, "--resume", "round"});
  const ToolRun export_run = Export({history, "--reloads", "--signals", "1#回风温度"});
  previous != nullptr ? setenv("TZ", saved_tz.c_str(), 1) : unsetenv("TZ");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_EQ(export_run.status, 0) << export_run.err;

  History reader;
  std::string error;
  ASSERT_TRUE(reader.OpenForReading(history, &error)) << error;
  const std::vector<morla_tools::HistoryRow> rows = ReadAllRows(reader);
  ASSERT_EQ(rows.size(), 3u);
  const char* kinds[] = {"round", "reload", "round"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].kind, kinds[i]) << "row " << i;
    EXPECT_EQ(rows[i].utc_offset, "+08:00") << "row " << i;
  }
  EXPECT_EQ(rows[1].record.substr(4, 1020), rows[0].record.substr(4, 1020))
      << "a reload carries the registers it was given";
  const std::vector<std::string> lines = Lines(export_run.out);
  ASSERT_EQ(lines.size(), 4u) << export_run.out;
  EXPECT_EQ(lines[2].substr(19, 7), "+08:00,") << lines[2];
  // Without --reloads the restart's row is left out of the export.
  EXPECT_EQ(Lines(Export({history}).out).size(), 3u);
}

TEST_F(HistoryToolTest, PlotIsAnImageOfTheRequestedSize) {
  const std::string history = MadeHistory();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned width, height;
  };
  const Case cases[] = {
      {"return air and its set point by default", {}, 1000, 500},
      {"chosen signals and size",
       {"--signals", "1#回风温度,1#回风湿度,系统开关机状态", "--size", "640x360"},
       640,
       360},
  };
  for (const Case& c : cases) {
    const std::string png = Path(std::string(c.name) + ".png");
    std::vector<std::string> args = {history, "--plot", png, "-o", Path("out.csv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::string image = ReadAll(png);
    ASSERT_GE(image.size(), 24u) << c.name;
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.name;
    EXPECT_EQ(image.substr(12, 4), "IHDR") << c.name;
    const auto big_endian = [&](std::size_t at) {
      return (unsigned{static_cast<unsigned char>(image[at])} << 24) |
             (unsigned{static_cast<unsigned char>(image[at + 1])} << 16) |
             (unsigned{static_cast<unsigned char>(image[at + 2])} << 8) |
             unsigned{static_cast<unsigned char>(image[at + 3])};
    };
    EXPECT_EQ(big_endian(16), c.width) << c.name;
    EXPECT_EQ(big_endian(20), c.height) << c.name;
    EXPECT_EQ(Lines(ReadAll(Path("out.csv"))).size(), 4u) << c.name << ": the CSV as well";
  }
}

TEST_F(HistoryToolTest, FullStandardOutputEndsTheRunWithTheCountWritten) {
  const std::string history = MadeHistory();
  // The shell's `morla-history h.db > /dev/full`.
  std::vector<std::string> command =
      Tool("MORLA_HISTORY", {"--module", Env("MORLA_MODULE"), history, "--format", "jsonl"});
  Child child(command, "/dev/full", Path("err.txt"));
  ASSERT_TRUE(child.started());
  const int status = child.Wait();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadAll(Path("err.txt")),
            "morla-history: cannot write standard output: No space left on device; 0 of 3 rows "
            "written\n")
      << "the three measured rounds; the reload is not asked for";
}

// Failed rounds between the records of MadeHistory: (data id, slave, local time, reason).
void AddOutages(const std::string& path) {
  History history;
  std::string error;
  ASSERT_TRUE(history.Open(path, &error)) << error;
  struct Outage {
    unsigned data_id;
    int slave;
    const char* time;
    const char* reason;
  };
  const Outage outages[] = {
      {1, 4, "2026-12-18 10:00:05", "timed out"},
      {1, 4, "2026-12-18 10:00:10", "timed out, again"},
      {2, 9, "2026-12-18 12:30:00", "bad CRC"},
      {1, 4, "2026-12-19 00:00:05", "timed out"},
  };
  for (const Outage& o : outages) {
    ASSERT_TRUE(history.SaveOutage(o.data_id, o.slave, o.time, o.reason, &error)) << error;
  }
}

// The line without the UTC offsets, which are the test machine's.
std::string WithoutOffsets(const std::string& line) {
  return std::regex_replace(line, std::regex("(T[0-9]{2}:[0-9]{2}:[0-9]{2})[+-][0-9]{2}:[0-9]{2}"),
                            "$1");
}

TEST_F(HistoryToolTest, FailedRoundsAreGapsInTheExportAndCanBeListed) {
  const std::string history = MadeHistory();
  AddOutages(history);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CSV with a row of empty fields per failed round",
       {"--signals", "1#回风温度,1#回风湿度"},
       {"time,1#回风温度,1#回风湿度", "2026-12-18T10:00:00,24.1,0", "2026-12-18T10:00:05,,",
        "2026-12-18T10:00:10,,", "2026-12-18T12:00:00,25.2,0", "2026-12-18T12:30:00,,",
        "2026-12-19T00:00:00,26.3,0", "2026-12-19T00:00:05,,"}},
      {"JSON Lines of one data id",
       {"--signals", "1#回风温度", "--format", "jsonl", "--data-id", "2"},
       {R"({"data_id":2,"kind":"round","ok":true,"states":{},"time":"2026-12-18T12:00:00","type":"round","unit":0,"values":{"1#回风温度":25.2}})",
        R"({"data_id":2,"ok":false,"reason":"bad CRC","time":"2026-12-18T12:30:00","type":"round","unit":9})"}},
      {"without gaps",
       {"--signals", "1#回风温度", "--no-gaps", "--to", "2026-12-18"},
       {"time,1#回风温度", "2026-12-18T10:00:00,24.1", "2026-12-18T12:00:00,25.2"}},
      {"the outages, one per stretch without a record",
       {"--outages"},
       {"from,to,rounds,data_id,slave,reason",
        "2026-12-18T10:00:05,2026-12-18T10:00:10,2,1,4,timed out",
        "2026-12-18T12:30:00,2026-12-18T12:30:00,1,2,9,bad CRC",
        "2026-12-19T00:00:05,2026-12-19T00:00:05,1,1,4,timed out"}},
      {"the outages as JSON Lines, from a time on",
       {"--outages", "--format", "jsonl", "--from", "2026-12-18 12:00"},
       {R"({"data_id":2,"from":"2026-12-18T12:30:00","reason":"bad CRC","rounds":1,"time":"2026-12-18T12:30:00","to":"2026-12-18T12:30:00","type":"outage","unit":9})",
        R"({"data_id":1,"from":"2026-12-19T00:00:05","reason":"timed out","rounds":1,"time":"2026-12-19T00:00:05","to":"2026-12-19T00:00:05","type":"outage","unit":4})"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {history};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    std::vector<std::string> lines;
    for (const std::string& line : Lines(run.out)) lines.push_back(WithoutOffsets(line));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST_F(HistoryToolTest, BenchHostKeepsEachFailedRoundWithItsSlaveAndReason) {
  const std::string history = Path("h.db");
  // Every 20th request unanswered: with 15 reads a round, some rounds fail and some do not.
  const ToolRun run =
      Host(Unit(Line::kEmbedded, {"--fault", "drop:20", "--slave", "7"}),
           {"--history", history, "--timeout-ms", "100", "--rounds", "6", "--interval", "0"});
  ASSERT_EQ(run.status, 3) << run.err;  // some rounds failed
  const std::string failed = SqlText(history, "SELECT count(*) FROM device_outages");
  const std::string records = SqlText(history, "SELECT count(*) FROM device_history");
  EXPECT_NE(failed, "0");
  EXPECT_EQ(std::stoi(failed) + std::stoi(records), 6) << "every round is a row of one table";
  EXPECT_EQ(SqlText(history, "SELECT slave || ' ' || data_id FROM device_outages"), "7 1");
  EXPECT_NE(SqlText(history, "SELECT reason FROM device_outages").find("Connection timed out"),
            std::string::npos);
  const ToolRun csv = Export({history, "--signals", "1#回风温度"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(Lines(csv.out).size(), 1u + 6) << csv.out;
  EXPECT_EQ(CountOf(csv.out, ",\n"), std::stoi(failed)) << csv.out;
}

TEST_F(HistoryToolTest, BenchHostRefusesAHistoryWhoseTableCarriesATrigger) {
  const std::string history = Path("h.db");
  {
    History made;
    std::string error;
    ASSERT_TRUE(made.Open(history, &error)) << error;
  }
  Sql(history, "CREATE TRIGGER t BEFORE INSERT ON device_history BEGIN SELECT RAISE(IGNORE); END;");
  const ToolRun run =
      Host(Unit(Line::kEmbedded, {}), {"--history", history, "--rounds", "2", "--interval", "0"});
  ExpectRefusal(run, "morla-host", 1, "the table device_history carries triggers (t)", "trigger");
  EXPECT_EQ(SqlText(history, "SELECT count(*) FROM device_history"), "0");
}

TEST_F(HistoryToolTest, BenchHostKeepsTheDaysItIsToldTo) {
  const std::string history = Path("h.db");
  {
    History made;
    std::string error;
    ASSERT_TRUE(made.Open(history, &error)) << error;
  }
  Sql(history,
      "INSERT INTO device_history (data_id, round_time, record) VALUES (1, '2000-01-01 "
      "10:00:00', x'00');"
      "INSERT INTO device_outages (data_id, round_time, reason) VALUES (1, '2000-01-01 "
      "10:00:05', 'old');");
  const ToolRun run = Host(Unit(Line::kEmbedded, {}), {"--history", history, "--history-keep", "7",
                                                       "--rounds", "2", "--interval", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(SqlText(history, "SELECT count(*) FROM device_history WHERE round_time < '2001'"), "0");
  EXPECT_EQ(SqlText(history, "SELECT count(*) FROM device_outages"), "0");
  EXPECT_EQ(SqlText(history, "SELECT count(*) FROM device_history"), "2") << "the rounds are kept";
}

TEST_F(HistoryToolTest, BenchHostEndsTheRunWhenASavedRowIsRemovedBehindIt) {
  const std::string history = Path("h.db");
  Child host(Tool("MORLA_HOST",
                  {"--simulate", "--history", history, "--rounds", "40", "--interval", "0.2"}),
             Path("host.out"), Path("host.err"));
  ASSERT_TRUE(host.WaitForOutput("round 2 ")) << host.Err();
  Sql(history,
      "CREATE TRIGGER vanish AFTER INSERT ON device_history BEGIN DELETE FROM device_history "
      "WHERE id = NEW.id; END;");
  EXPECT_EQ(host.Wait(), 1) << host.Out();
  const std::string err = host.Err();
  EXPECT_NE(err.find("is gone (a trigger or another writer removed it)"), std::string::npos) << err;
  const std::size_t kept = std::stoul(SqlText(history, "SELECT count(*) FROM device_history"));
  EXPECT_NE(err.find("; " + std::to_string(kept) + (kept == 1 ? " record" : " records") + " saved"),
            std::string::npos)
      << err;
}

TEST_F(HistoryToolTest, WritesAreListedWithTheTimeFormatOfTheRest) {
  const char* kWritesHeader = "time,data_id,slave,source,principal,action,value,outcome";
  const std::string history = MadeHistory();
  {
    History made;
    std::string error;
    ASSERT_TRUE(made.Open(history, &error)) << error;
    ASSERT_TRUE(made.SaveWrite(1, 1, "2026-12-18 10:00:00",
                               {"cli", "cli", "start", "", "confirmed"}, &error))
        << error;
    ASSERT_TRUE(made.SaveWrite(2, 5, "2026-12-18 11:00:00",
                               {"http", "panel, east", "set-temperature", "23.5", "not confirmed"},
                               &error))
        << error;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // with the offsets taken out
  };
  const Case cases[] = {
      {"CSV",
       {},
       {kWritesHeader, "2026-12-18T10:00:00,1,1,cli,cli,start,,confirmed",
        "2026-12-18T11:00:00,2,5,http,\"panel, east\",set-temperature,23.5,not confirmed"}},
      {"JSON Lines of one data id",
       {"--format", "jsonl", "--data-id", "2"},
       {"{\"argument\":\"23.5\",\"data_id\":2,\"name\":\"set-temperature\",\"outcome\":"
        "\"not confirmed\",\"principal\":\"panel, east\",\"source\":\"http\",\"time\":"
        "\"2026-12-18T11:00:00\",\"type\":\"write\",\"unit\":5}"}},
      {"a time range without writes", {"--from", "2026-12-18 12:00"}, {kWritesHeader}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {history, "--writes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    std::vector<std::string> lines;
    for (const std::string& line : Lines(run.out)) lines.push_back(WithoutOffsets(line));
    EXPECT_EQ(lines, c.lines) << c.name << ": " << run.out;
  }
  // A file from before writes were kept lists none, and is not changed.
  const std::string older = Path("older.db");
  Sql(older, std::string(kFirstTable) + ";");
  const ToolRun run = Export({older, "--writes"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kWritesHeader) + "\n");
  EXPECT_EQ(SqlText(older, "SELECT count(*) FROM sqlite_master WHERE name = 'device_writes'"), "0");
}

TEST_F(HistoryToolTest, RowsThatAreNotTheHostsAreCountedAndLeftOut) {
  const std::string history = MadeHistory();
  AddOutages(history);
  const std::string zeros = "x'" + std::string(2 * morla::kRecordSize, '0') + "'";
  Sql(history,
      "INSERT INTO device_history (data_id, round_time, record, kind) VALUES "
      "(4294967296, '2026-12-18 10:30:00', " +
          zeros +
          ", 'round'),"
          "('seven', '2026-12-18 10:31:00', " +
          zeros +
          ", 'round'),"
          "(1, 'yesterday', " +
          zeros +
          ", 'round'),"
          "(1, '2026-02-30 10:00:00', " +
          zeros +
          ", 'round'),"
          "(1, '2026-12-18 10:32:00', x'0102', 'round');"
          "INSERT INTO device_outages (data_id, round_time, reason) VALUES "
          "(-1, '2026-12-18 10:33:00', 'x'), (1, '', 'y');"
          "INSERT INTO device_history (data_id, round_time, record, kind, utc_offset) VALUES "
          "(1, '2026-12-18 10:34:00', " +
          zeros +
          ", 'round', '+1:00');"
          "INSERT INTO device_outages (data_id, round_time, reason, utc_offset) VALUES "
          "(1, '2026-12-18 10:35:00', 'z', '+01:99');");
  const ToolRun run = Export({history, "--signals", "1#回风温度"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (const std::string& line : Lines(run.out)) lines.push_back(WithoutOffsets(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"time,1#回风温度", "2026-12-18T10:00:00,24.1",
                                             "2026-12-18T10:00:05,", "2026-12-18T10:00:10,",
                                             "2026-12-18T12:00:00,25.2", "2026-12-18T12:30:00,",
                                             "2026-12-19T00:00:00,26.3", "2026-12-19T00:00:05,"}));
  EXPECT_EQ(run.err,
            "morla-history: 1 stored row is not a whole 1031-byte record; left out\n"
            "morla-history: 3 stored rows have a data id that is no number from 0 to 4294967295; "
            "left out\n"
            "morla-history: 3 stored rows have a round time that is no date and time "
            "(YYYY-MM-DD HH:MM:SS); left out\n"
            "morla-history: 2 stored rows have a UTC offset that is not +HH:MM or -HH:MM; left "
            "out\n");
}

TEST_F(HistoryToolTest, ALongHistoryIsPlottedAsAnImageOfTheRequestedSize) {
  const std::string history = MadeHistory();
  // A month of a round a minute, all in one statement (a transaction per row would take long).
  Sql(history,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 43199) "
      "INSERT INTO device_history (data_id, round_time, record, kind, utc_offset) "
      "SELECT 1, strftime('%Y-%m-%d %H:%M:%S', '2027-01-01', '+' || i || ' minutes'), "
      "(SELECT record FROM device_history WHERE id = 1), 'round', '+08:00' FROM n;");
  AddOutages(history);
  const std::string png = Path("month.png");
  const ToolRun run = Export({history, "--from", "2027-01-01", "--plot", png, "--size", "640x360",
                              "-o", Path("month.csv")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string image = ReadAll(png);
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image.substr(12, 8), std::string("IHDR\0\0\x02\x80", 8)) << "640 pixels wide";
  EXPECT_EQ(Lines(ReadAll(Path("month.csv"))).size(), 1u + 43200);

  // JSON Lines are made in batches on several threads: across the batches' ends, every line comes
  // in its place, the failed rounds between the records they fell between.
  Sql(history,
      "INSERT INTO device_outages (data_id, slave, round_time, reason) VALUES "
      "(1, 1, '2027-01-01 04:15:30', 'a'), (1, 1, '2027-01-01 04:16:30', 'b'), "
      "(1, 1, '2027-01-01 08:31:30', 'c');");
  const ToolRun jsonl = Export({history, "--from", "2027-01-01", "--to", "2027-01-01 09:59",
                                "--signals", "1#回风温度", "--format", "jsonl"});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const std::vector<std::string> lines = Lines(jsonl.out);
  ASSERT_EQ(lines.size(), 600u + 3);
  std::size_t outages = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json::Value line = ParseJson(lines[i]);
    const bool outage = !line["ok"].asBool();
    outages += outage ? 1 : 0;
    const std::size_t minute = i - outages;  // of the record it is, or follows
    char expected[64];
    std::snprintf(expected, sizeof expected, "2027-01-01T%02zu:%02zu:%s", minute / 60, minute % 60,
                  outage ? "30" : "00");
    EXPECT_EQ(line["time"].asString().substr(0, 19), expected) << "line " << i;
    if (!outage) {
      EXPECT_EQ(line["values"]["1#回风温度"].asDouble(), 24.1) << "line " << i;
    }
  }
  EXPECT_EQ(outages, 3u);
}

TEST_F(HistoryToolTest, BadInputEndsWithOneLineAndItsStatus) {
  const std::string history = MadeHistory();
  WriteFile(Path("not-a-database"), "these bytes are not a database\n");
  const Refusal cases[] = {
      {"no history given", {}, 2, "HISTORY is required"},
      {"history missing", {Path("none.db")}, 1, "cannot open the history"},
      {"history not a database", {Path("not-a-database")}, 1, "file is not a database"},
      {"unknown signal", {history, "--signals", "1#回风温度,风速"}, 2, "no signal is named '风速'"},
      {"the document's own time",
       {history, "--signals", "更新时间"},
       2,
       "更新时间 is the moment of the export"},
      {"time not a time", {history, "--from", "tomorrow"}, 2, "--from expects a date and time"},
      {"an empty from",
       {history, "--from", ""},
       2,
       "--from is empty; give a value or leave it out"},
      {"an empty to", {history, "--to", ""}, 2, "--to is empty; give a value or leave it out"},
      {"an empty data id",
       {history, "--data-id", ""},
       2,
       "--data-id is empty; give a value or leave it out"},
      {"time with a bad hour", {history, "--to", "2026-12-18 1:00"}, 2, "--to expects"},
      {"month 13", {history, "--from", "2026-13-45"}, 2, "--from expects a date and time"},
      {"30 February", {history, "--from", "2026-02-30"}, 2, "--from expects a date and time"},
      {"hour 25", {history, "--to", "2026-12-18 25:61"}, 2, "--to expects a date and time"},
      {"export onto a full device",
       {history, "-o", "/dev/full"},
       1,
       "cannot write /dev/full: No space left on device; 0 of 3 rows written"},
      {"plot onto a full device",
       {history, "--plot", "/dev/full", "-o", Path("out.csv")},
       1,
       "cannot write /dev/full: No space left on device; the plot is not complete"},
      {"outages have no plot", {history, "--outages", "--plot", Path("p.png")}, 2, "draws no plot"},
      {"writes have no signals",
       {history, "--writes", "--signals", "1#回风温度"},
       2,
       "--writes lists the writes; give it without --outages, --plot and --signals"},
      {"range the wrong way round",
       {history, "--from", "2026-12-19", "--to", "2026-12-18"},
       2,
       "is after --to"},
      {"unknown format", {history, "--format", "xlsx"}, 2, "--format expects csv or jsonl"},
      {"negative data id", {history, "--data-id", "-1"}, 2, "--data-id expects a number"},
      {"plot size not a size",
       {history, "--plot", Path("p.png"), "--size", "big"},
       2,
       "--size expects WIDTHxHEIGHT"},
      {"plot of text signals only",
       {history, "--plot", Path("p.png"), "--signals", "系统开关机状态"},
       2,
       "--plot draws numeric signals"},
      {"plot into a missing directory",
       {history, "--plot", Path("none/p.png"), "-o", Path("out.csv")},
       1,
       "cannot write the plot"},
      {"output into a missing directory", {history, "-o", Path("none/out.csv")}, 1, "cannot write"},
      {"module missing", {"--module", Path("none.so"), history}, 1, "cannot load the module"},
  };
  for (const Refusal& c : cases) {
    const ToolRun run =
        c.name == std::string("module missing") ? RunTool("MORLA_HISTORY", c.args) : Export(c.args);
    ExpectRefusal(run, "morla-history", c);
  }
  EXPECT_EQ(ReadAll(Path("not-a-database")), "these bytes are not a database\n");
}

}  // namespace
}  // namespace morla_test
