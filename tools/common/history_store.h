// The device history of a bench host in SQLite: one row per record the device saves, with the
// data id, the local time of the round, its offset from UTC, whether the round was measured or
// the record was given back at start, and the record itself. Every record is written in a
// transaction of its own, so a host killed at any moment leaves a readable database that holds
// every record whose Save returned true.
//
// The table is a file format that other programs read (sqlite3, spreadsheets, scripts):
//   device_history(id, data_id, round_time, record, kind, utc_offset), PRAGMA user_version 1.
// round_time is "YYYY-MM-DD HH:MM:SS" local time, utc_offset "+HH:MM" or "-HH:MM", kind "round"
// or "reload". Files from before kind and utc_offset (user_version 0) are migrated when opened
// for writing; their rows keep NULL there, as nobody recorded them. Columns are only ever added.
#ifndef TOOLS_COMMON_HISTORY_STORE_H_
#define TOOLS_COMMON_HISTORY_STORE_H_

#include <functional>
#include <string>

struct sqlite3;

namespace morla_tools {

// What a saved record is: the registers of a measured round, or a record given back to the
// device at start (its registers from before, stamped with the restart time).
enum class RowKind { kRound, kReload };

// One stored row; `kind` and `utc_offset` are empty for rows that predate them.
struct HistoryRow {
  long long id = 0;
  unsigned data_id = 0;
  std::string round_time;
  std::string utc_offset;
  std::string kind;
  std::string record;
};

// Which rows to read: of one data id or all, between two local times (inclusive, in the form
// of round_time; empty for no limit).
struct HistoryQuery {
  bool all_data_ids = true;
  unsigned data_id = 0;
  std::string from;
  std::string to;
};

class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens the database for writing, creating it when missing and migrating an older table, in
  // one write transaction: a file that cannot be written (read-only, a full disk) or is not a
  // device history is refused here, before any round. Returns false with a reason.
  bool Open(const std::string& path, std::string* error);

  // Opens an existing database for reading, in either table version; never changes its table.
  bool OpenForReading(const std::string& path, std::string* error);

  // Stores one record; `round_time` is the round's local time as text. The UTC offset stored
  // is the local time zone's when the row is saved. False with the reason SQLite gives.
  bool Save(unsigned data_id, const std::string& round_time, RowKind kind,
            const unsigned char* record, unsigned length, std::string* error);

  // Records saved by Save since Open.
  long saved() const { return saved_; }

  // The newest record saved for `data_id`. Returns false with an empty `error` when there is
  // none, with a reason when the database cannot be read.
  bool Newest(unsigned data_id, std::string* record, std::string* error);

  // Hands every row that `query` selects to `each`, oldest first, until `each` returns false.
  bool Read(const HistoryQuery& query, const std::function<bool(const HistoryRow&)>& each,
            std::string* error);

 private:
  bool Execute(const char* sql, std::string* error);
  std::string Reason() const;
  // Checks the table and brings it to the current version; inside Open's transaction.
  bool PrepareTable(std::string* error);
  bool HasColumn(const char* column);

  sqlite3* db_ = nullptr;
  std::string path_;
  bool has_table_ = false;  // the database holds device_history
  bool current_ = false;    // the table has kind and utc_offset
  long saved_ = 0;
};

// The local time zone's offset from UTC at `when` (seconds since the epoch), as "+HH:MM".
std::string UtcOffset(long long when);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_HISTORY_STORE_H_
