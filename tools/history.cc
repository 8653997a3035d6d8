#include "tools/history.h"

#include <sqlite3.h>

namespace morla_tools {
namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS device_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " round_time TEXT NOT NULL,"
    " record BLOB NOT NULL)";

// Finalizes a statement however the function that prepared it leaves.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

History::~History() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool History::Execute(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = "history " + path_ + ": " + (message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return false;
  }
  return true;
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
  sqlite3_busy_timeout(db_, 10000);
  return Execute(kSchema, error);
}

bool History::Save(unsigned data_id, const std::string& round_time, const unsigned char* record,
                   unsigned length, std::string* error) {
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  Statement insert;
  bool ok =
      sqlite3_prepare_v2(db_,
                         "INSERT INTO device_history (data_id, round_time, record) "
                         "VALUES (?, ?, ?)",
                         -1, &insert.stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_int64(insert.stmt, 1, data_id) == SQLITE_OK &&
      sqlite3_bind_text(insert.stmt, 2, round_time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_blob(insert.stmt, 3, record, static_cast<int>(length), SQLITE_TRANSIENT) ==
          SQLITE_OK &&
      sqlite3_step(insert.stmt) == SQLITE_DONE;
  if (!ok) {
    *error = "history " + path_ + ": " + sqlite3_errmsg(db_);
    std::string ignored;
    Execute("ROLLBACK", &ignored);
    return false;
  }
  return Execute("COMMIT", error);
}

bool History::Newest(unsigned data_id, std::string* record, std::string* error) {
  error->clear();
  Statement query;
  if (sqlite3_prepare_v2(db_,
                         "SELECT record FROM device_history WHERE data_id = ? "
                         "ORDER BY id DESC LIMIT 1",
                         -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(query.stmt, 1, data_id) != SQLITE_OK) {
    *error = "history " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  const int rc = sqlite3_step(query.stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    *error = "history " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  const void* blob = sqlite3_column_blob(query.stmt, 0);
  const int size = sqlite3_column_bytes(query.stmt, 0);
  record->assign(static_cast<const char*>(blob),
                 blob != nullptr ? static_cast<std::size_t>(size) : 0);
  return true;
}

}  // namespace morla_tools
