#include "tools/common/history_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace morla_tools {
namespace {

constexpr int kTableVersion = 3;

constexpr char kTable[] =
    "CREATE TABLE device_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " round_time TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " kind TEXT,"
    " utc_offset TEXT)";

constexpr char kOutageTable[] =
    "CREATE TABLE device_outages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " slave INTEGER,"
    " round_time TEXT NOT NULL,"
    " utc_offset TEXT,"
    " reason TEXT NOT NULL)";

constexpr char kWriteTable[] =
    "CREATE TABLE device_writes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL,"
    " utc_offset TEXT,"
    " data_id INTEGER NOT NULL,"
    " slave INTEGER,"
    " source TEXT NOT NULL,"
    " principal TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " outcome TEXT NOT NULL)";

// The columns every version of each table has; a table without them is someone else's.
constexpr const char* kFirstColumns[] = {"id", "data_id", "round_time", "record"};
constexpr const char* kOutageColumns[] = {"id", "data_id", "round_time", "reason"};
constexpr const char* kWriteColumns[] = {"id",     "time",      "utc_offset", "data_id", "slave",
                                         "source", "principal", "action",     "value",   "outcome"};

// Retention deletes this many rows per transaction, so that a writer (the next round's save)
// never waits long behind it.
constexpr int kDeleteBatch = 500;
constexpr long long kSecondsPerDay = 24 * 60 * 60;

// The rows of one data id or all, between two local times; ?1 all data ids, ?2 the data id, ?3
// and ?4 the times ('' for no limit). The records also by kind (?5: reloads as well).
constexpr char kQueryFilter[] =
    " WHERE (?1 OR data_id = ?2) AND (?3 = '' OR round_time >= ?3) AND "
    "(?4 = '' OR round_time <= ?4)";
// The same for the writes, whose time is not a round's.
constexpr char kWriteFilter[] =
    " WHERE (?1 OR data_id = ?2) AND (?3 = '' OR time >= ?3) AND (?4 = '' OR time <= ?4)";
constexpr char kKindFilter[] = " AND (?5 OR kind IS NULL OR kind <> 'reload')";

// Finalizes a statement however the function that prepared it leaves.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

const char* KindText(RowKind kind) { return kind == RowKind::kReload ? "reload" : "round"; }

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// A stored data id, when it is one: an integer that fits the record's 32-bit field.
std::optional<unsigned> ColumnDataId(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
  const sqlite3_int64 id = sqlite3_column_int64(stmt, column);
  if (id < 0 || id > sqlite3_int64{UINT32_MAX}) return std::nullopt;
  return static_cast<unsigned>(id);
}

bool BindQuery(sqlite3_stmt* stmt, const HistoryQuery& query) {
  return sqlite3_bind_int(stmt, 1, query.all_data_ids ? 1 : 0) == SQLITE_OK &&
         sqlite3_bind_int64(stmt, 2, query.data_id) == SQLITE_OK &&
         sqlite3_bind_text(stmt, 3, query.from.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_bind_text(stmt, 4, query.to.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         (sqlite3_bind_parameter_count(stmt) < 5 ||
          sqlite3_bind_int(stmt, 5, query.reloads ? 1 : 0) == SQLITE_OK);
}

}  // namespace

std::string UtcOffset(long long when) {
  const time_t t = static_cast<time_t>(when);
  tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

std::string LocalTime(long long when) {
  const time_t t = static_cast<time_t>(when);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

History::~History() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string History::Reason() const {
  if (db_ == nullptr) return "history " + path_ + ": out of memory";
  // SQLite's words for a failed write ("disk I/O error") do not say why; the system's do, where
  // SQLite kept them.
  const int system = sqlite3_system_errno(db_);
  return "history " + path_ + ": " + sqlite3_errmsg(db_) +
         (system != 0 ? std::string(" (") + std::strerror(system) + ")" : "");
}

bool History::Execute(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = Reason();
    return false;
  }
  return true;
}

bool History::HasColumn(const char* table, const char* column) {
  Statement info;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", -1, &info.stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_bind_text(info.stmt, 1, table, -1, SQLITE_STATIC) != SQLITE_OK ||
      sqlite3_bind_text(info.stmt, 2, column, -1, SQLITE_STATIC) != SQLITE_OK) {
    return false;
  }
  return sqlite3_step(info.stmt) == SQLITE_ROW;
}

bool History::CheckVersion(std::string* error) {
  Statement version;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &version.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(version.stmt) != SQLITE_ROW) {
    *error = Reason();
    return false;
  }
  const int found = sqlite3_column_int(version.stmt, 0);
  if (found > kTableVersion) {
    *error = "history " + path_ + ": made by a newer program (table version " +
             std::to_string(found) + "; this one knows " + std::to_string(kTableVersion) + ")";
    return false;
  }
  return true;
}

bool History::FindTables(std::string* others, std::string* error) {
  Statement tables;
  if (sqlite3_prepare_v2(db_,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                         -1, &tables.stmt, nullptr) != SQLITE_OK) {
    *error = Reason();
    return false;
  }
  for (int rc; (rc = sqlite3_step(tables.stmt)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      *error = Reason();
      return false;
    }
    const std::string name = ColumnText(tables.stmt, 0);
    if (name == "device_history") {
      has_table_ = true;
    } else if (name == "device_outages") {
      has_outages_ = true;
    } else if (name == "device_writes") {
      has_writes_ = true;
    } else {
      *others += (others->empty() ? "" : ", ") + name;
    }
  }
  return true;
}

template <std::size_t N>
bool History::HasColumns(const char* table, const char* const (&columns)[N], std::string* error) {
  for (const char* column : columns) {
    if (!HasColumn(table, column)) {
      *error = "history " + path_ + ": not a device history (its table " + table + " has no " +
               column + " column)";
      return false;
    }
  }
  return true;
}

bool History::PrepareTable(std::string* error) {
  std::string others;
  if (!CheckVersion(error) || !FindTables(&others, error)) return false;
  if (!has_table_ && (has_outages_ || has_writes_ || !others.empty())) {
    std::string ours = has_outages_ ? "device_outages" : "";
    if (has_writes_) ours += (ours.empty() ? "" : ", ") + std::string("device_writes");
    if (!ours.empty()) others = ours + (others.empty() ? "" : ", " + others);
    *error = "history " + path_ + ": not a device history (it holds the tables " + others + ")";
    return false;
  }
  if (!has_table_) return true;
  if (!HasColumns("device_history", kFirstColumns, error)) return false;
  if (has_outages_ && !HasColumns("device_outages", kOutageColumns, error)) return false;
  if (has_writes_ && !HasColumns("device_writes", kWriteColumns, error)) return false;
  current_ = HasColumn("device_history", "kind") && HasColumn("device_history", "utc_offset");
  return true;
}

bool History::RefuseTriggers(std::string* error) {
  Statement triggers;
  if (sqlite3_prepare_v2(
          db_,
          "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' AND "
          "tbl_name IN ('device_history', 'device_outages', 'device_writes') ORDER BY name",
          -1, &triggers.stmt, nullptr) != SQLITE_OK) {
    *error = Reason();
    return false;
  }
  std::string names;
  std::string table;
  for (int rc; (rc = sqlite3_step(triggers.stmt)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      *error = Reason();
      return false;
    }
    names += (names.empty() ? "" : ", ") + ColumnText(triggers.stmt, 0);
    if (table.empty()) table = ColumnText(triggers.stmt, 1);
  }
  if (names.empty()) return true;
  *error = "history " + path_ + ": the table " + table + " carries triggers (" + names +
           "), which could drop or change the records saved; drop them (sqlite3 DROP TRIGGER) "
           "to use this file";
  return false;
}

namespace {
// How long a statement waits for another connection's lock, and in what steps.
constexpr int kBusyWaitMs = 10000;
constexpr int kBusyStepMs = 10;
}  // namespace

int History::OnBusy(void* self, int tries) {
  const History& history = *static_cast<const History*>(self);
  if (history.stop_ != nullptr && history.stop_->load()) return 0;
  if (tries >= kBusyWaitMs / kBusyStepMs) return 0;
  sqlite3_sleep(kBusyStepMs);
  return 1;
}

bool History::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open the history " + path + ": " +
             (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  // Readers (a test, a service engineer's sqlite3) may hold the database for a moment.
  sqlite3_busy_handler(db_, &History::OnBusy, this);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *error = "history " + path + ": the file is read-only";
    return false;
  }
  // Everything below writes, so a file that cannot take a record fails here rather than at the
  // first round.
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  std::string ignored;
  bool ok = PrepareTable(error) && RefuseTriggers(error);
  if (ok) {
    if (!has_table_) {
      ok = Execute(kTable, error);
    } else if (!current_) {
      // Rows from before keep NULL: whether they were rounds and in which zone is not known.
      ok = (HasColumn("device_history", "kind") ||
            Execute("ALTER TABLE device_history ADD COLUMN kind TEXT", error)) &&
           (HasColumn("device_history", "utc_offset") ||
            Execute("ALTER TABLE device_history ADD COLUMN utc_offset TEXT", error));
    }
  }
  // Failed rounds and writes of the time before were not kept: their tables start empty.
  if (ok && !has_outages_) ok = Execute(kOutageTable, error);
  if (ok && !has_writes_) ok = Execute(kWriteTable, error);
  if (ok) {
    const std::string version = "PRAGMA user_version = " + std::to_string(kTableVersion);
    ok = Execute(version.c_str(), error) && Execute("COMMIT", error);
  }
  if (!ok) {
    Execute("ROLLBACK", &ignored);
    return false;
  }
  current_ = true;
  has_outages_ = true;
  has_writes_ = true;
  return true;
}

bool History::OpenForReading(const std::string& path, std::string* error) {
  path_ = path;
  // Opened for writing where the file allows it, as SQLite needs to roll back the journal of a
  // host killed inside a transaction; the table itself is never changed here.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error = "cannot open the history " + path + ": " +
             (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_handler(db_, &History::OnBusy, this);
  if (!PrepareTable(error)) return false;
  if (!has_table_) {
    *error = "history " + path + ": not a device history (it has no table device_history)";
    return false;
  }
  return true;
}

bool History::InsertOne(sqlite3_stmt* insert, bool bound, const char* table, const char* what,
                        std::string* error) {
  if (!bound) {
    *error = Reason();
    return false;
  }
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  std::string ignored;
  if (sqlite3_step(insert) != SQLITE_DONE) {
    *error = Reason();
    Execute("ROLLBACK", &ignored);
    return false;
  }
  // A trigger made after Open (RAISE(IGNORE), an INSTEAD OF) can swallow the row without an
  // error; only the count of changed rows tells.
  const int changed = sqlite3_changes(db_);
  if (changed != 1) {
    *error = "history " + path_ + ": the " + what + " was not stored (the insert changed " +
             std::to_string(changed) + " rows; does a trigger drop it?)";
    Execute("ROLLBACK", &ignored);
    return false;
  }
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
  if (!Execute("COMMIT", error)) {
    Execute("ROLLBACK", &ignored);
    return false;
  }
  return ReadBack(table, id, what, error);
}

// An AFTER INSERT trigger that deletes the row, or another writer, leaves the insert's count at
// one; the row read back by its id after the commit is the proof that it is kept.
bool History::ReadBack(const char* table, long long id, const char* what, std::string* error) {
  Statement select;
  const std::string sql = std::string("SELECT count(*) FROM ") + table + " WHERE id = ?1";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(select.stmt, 1, id) != SQLITE_OK ||
      sqlite3_step(select.stmt) != SQLITE_ROW) {
    *error = Reason();
    return false;
  }
  if (sqlite3_column_int64(select.stmt, 0) == 1) return true;
  *error = "history " + path_ + ": the " + what + " saved as row " + std::to_string(id) + " of " +
           table + " is gone (a trigger or another writer removed it)";
  return false;
}

bool History::Save(unsigned data_id, const std::string& round_time, RowKind kind,
                   const unsigned char* record, unsigned length, std::string* error) {
  if (!PruneIfDue(error)) return false;
  const std::string offset = UtcOffset(time(nullptr));
  Statement insert;
  const bool bound =
      sqlite3_prepare_v2(db_,
                         "INSERT INTO device_history (data_id, round_time, record, kind, "
                         "utc_offset) VALUES (?, ?, ?, ?, ?)",
                         -1, &insert.stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(insert.stmt, 1, data_id) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 2, round_time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_blob(insert.stmt, 3, record, static_cast<int>(length), SQLITE_TRANSIENT) ==
          SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 4, KindText(kind), -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 5, offset.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  if (!InsertOne(insert.stmt, bound, "device_history", "record", error)) return false;
  ++saved_;
  return true;
}

bool History::SaveOutage(unsigned data_id, int slave, const std::string& round_time,
                         const std::string& reason, std::string* error) {
  if (!PruneIfDue(error)) return false;
  const std::string offset = UtcOffset(time(nullptr));
  Statement insert;
  const bool bound =
      sqlite3_prepare_v2(db_,
                         "INSERT INTO device_outages (data_id, slave, round_time, utc_offset, "
                         "reason) VALUES (?, ?, ?, ?, ?)",
                         -1, &insert.stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(insert.stmt, 1, data_id) == SQLITE_OK &&
      sqlite3_bind_int(insert.stmt, 2, slave) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 3, round_time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 4, offset.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 5, reason.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  return InsertOne(insert.stmt, bound, "device_outages", "failed round", error);
}

bool History::SaveWrite(unsigned data_id, int slave, const std::string& time,
                        const DeviceWrite& write, std::string* error) {
  const std::string offset = UtcOffset(::time(nullptr));
  Statement insert;
  const auto text = [&](int column, const std::string& value) {
    return sqlite3_bind_text(insert.stmt, column, value.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  };
  const bool bound =
      sqlite3_prepare_v2(db_,
                         "INSERT INTO device_writes (time, utc_offset, data_id, slave, source, "
                         "principal, action, value, outcome) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &insert.stmt, nullptr) == SQLITE_OK &&
      text(1, time) && text(2, offset) &&
      sqlite3_bind_int64(insert.stmt, 3, data_id) == SQLITE_OK &&
      sqlite3_bind_int(insert.stmt, 4, slave) == SQLITE_OK && text(5, write.source) &&
      text(6, write.principal) && text(7, write.action) && text(8, write.value) &&
      text(9, write.outcome);
  return InsertOne(insert.stmt, bound, "device_writes", "write", error);
}

bool History::EachRow(const std::string& sql, const HistoryQuery& query,
                      const std::function<bool(sqlite3_stmt*)>& row, std::string* error) {
  Statement select;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &select.stmt, nullptr) != SQLITE_OK ||
      !BindQuery(select.stmt, query)) {
    *error = Reason();
    return false;
  }
  for (;;) {
    const int rc = sqlite3_step(select.stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      *error = Reason();
      return false;
    }
    if (!row(select.stmt)) return true;
  }
}

bool History::ReadWrites(const HistoryQuery& query,
                         const std::function<bool(const WriteRow&)>& each, std::string* error) {
  if (!has_writes_) return true;
  const std::string sql =
      std::string(
          "SELECT id, time, utc_offset, data_id, slave, source, principal, action, value, "
          "outcome FROM device_writes") +
      kWriteFilter + " ORDER BY id";
  return EachRow(
      sql, query,
      [&each](sqlite3_stmt* select) {
        WriteRow row;
        row.id = sqlite3_column_int64(select, 0);
        row.time = ColumnText(select, 1);
        row.utc_offset = ColumnText(select, 2);
        row.data_id = ColumnDataId(select, 3);
        if (sqlite3_column_type(select, 4) == SQLITE_INTEGER)
          row.slave = sqlite3_column_int(select, 4);
        row.write = {ColumnText(select, 5), ColumnText(select, 6), ColumnText(select, 7),
                     ColumnText(select, 8), ColumnText(select, 9)};
        return each(row);
      },
      error);
}

void History::KeepDays(int days) {
  keep_days_ = days;
  next_prune_ = 0;
}

bool History::PruneIfDue(std::string* error) {
  if (keep_days_ <= 0) return true;
  const long long now = ::time(nullptr);
  if (now < next_prune_) return true;
  return Prune(now, error) >= 0;
}

long long History::Prune(long long now, std::string* error) {
  next_prune_ = now + kSecondsPerDay;
  const std::string before = LocalTime(now - keep_days_ * kSecondsPerDay);
  long long deleted = 0;
  for (const char* table : {"device_history", "device_outages"}) {
    const std::string sql = std::string("DELETE FROM ") + table + " WHERE id IN (SELECT id FROM " +
                            table + " WHERE round_time < ?1 ORDER BY id LIMIT ?2)";
    Statement remove;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &remove.stmt, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(remove.stmt, 1, before.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_bind_int(remove.stmt, 2, kDeleteBatch) != SQLITE_OK) {
      *error = Reason();
      return -1;
    }
    // Each batch is a transaction of its own (SQLite's autocommit of one statement).
    for (int changed = kDeleteBatch; changed == kDeleteBatch; deleted += changed) {
      if (sqlite3_reset(remove.stmt) != SQLITE_OK || sqlite3_step(remove.stmt) != SQLITE_DONE) {
        *error =
            Reason() + " (deleting the rows older than " + std::to_string(keep_days_) + " days)";
        return -1;
      }
      changed = sqlite3_changes(db_);
    }
  }
  return deleted;
}

bool History::Newest(unsigned data_id, std::string* record, std::string* error) {
  error->clear();
  Statement query;
  if (sqlite3_prepare_v2(db_,
                         "SELECT record FROM device_history WHERE data_id = ? "
                         "ORDER BY id DESC LIMIT 1",
                         -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(query.stmt, 1, data_id) != SQLITE_OK) {
    *error = Reason();
    return false;
  }
  const int rc = sqlite3_step(query.stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    *error = Reason();
    return false;
  }
  const void* blob = sqlite3_column_blob(query.stmt, 0);
  const int size = sqlite3_column_bytes(query.stmt, 0);
  record->assign(static_cast<const char*>(blob),
                 blob != nullptr ? static_cast<std::size_t>(size) : 0);
  return true;
}

bool History::Read(const HistoryQuery& query, const std::function<bool(const HistoryRow&)>& each,
                   std::string* error) {
  // An older table is read as it is, its missing columns as NULL.
  const std::string sql = std::string("SELECT id, data_id, round_time, record, ") +
                          (current_ ? "kind, utc_offset" : "NULL, NULL") + " FROM device_history" +
                          kQueryFilter + (current_ ? kKindFilter : "") + " ORDER BY id";
  HistoryRow row;  // one for every row, so that the record's buffer is reused
  return EachRow(
      sql, query,
      [&each, &row](sqlite3_stmt* select) {
        row.id = sqlite3_column_int64(select, 0);
        row.data_id = ColumnDataId(select, 1);
        row.round_time = ColumnText(select, 2);
        const void* blob = sqlite3_column_blob(select, 3);
        const int size = sqlite3_column_bytes(select, 3);
        row.record.assign(static_cast<const char*>(blob),
                          blob != nullptr ? static_cast<std::size_t>(size) : 0);
        row.kind = ColumnText(select, 4);
        row.utc_offset = ColumnText(select, 5);
        return each(row);
      },
      error);
}

long long History::Count(const HistoryQuery& query, std::string* error) {
  const std::string sql = std::string("SELECT count(*) FROM device_history") + kQueryFilter +
                          (current_ ? kKindFilter : "");
  Statement count;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &count.stmt, nullptr) != SQLITE_OK ||
      !BindQuery(count.stmt, query) || sqlite3_step(count.stmt) != SQLITE_ROW) {
    *error = Reason();
    return -1;
  }
  return sqlite3_column_int64(count.stmt, 0);
}

bool History::ReadOutages(const HistoryQuery& query,
                          const std::function<bool(const OutageRow&)>& each, std::string* error) {
  if (!has_outages_) return true;
  const std::string sql =
      std::string("SELECT id, data_id, slave, round_time, utc_offset, reason FROM device_outages") +
      kQueryFilter + " ORDER BY id";
  return EachRow(
      sql, query,
      [&each](sqlite3_stmt* select) {
        OutageRow row;
        row.id = sqlite3_column_int64(select, 0);
        row.data_id = ColumnDataId(select, 1);
        if (sqlite3_column_type(select, 2) == SQLITE_INTEGER)
          row.slave = sqlite3_column_int(select, 2);
        row.round_time = ColumnText(select, 3);
        row.utc_offset = ColumnText(select, 4);
        row.reason = ColumnText(select, 5);
        return each(row);
      },
      error);
}

}  // namespace morla_tools
