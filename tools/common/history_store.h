// The device history of a bench host in SQLite: one row per record the device saves, with the
// data id, the local time of the round, its offset from UTC, whether the round was measured or
// the record was given back at start, and the record itself; and one row per round that failed
// (the unit did not answer, or answered wrong), so that a reader sees the gaps. Every row is
// written in a transaction of its own, so a host killed at any moment leaves a readable database
// that holds every row whose Save or SaveOutage returned true.
//
// The tables are a file format that other programs read (sqlite3, spreadsheets, scripts):
//   device_history(id, data_id, round_time, record, kind, utc_offset)
//   device_outages(id, data_id, slave, round_time, utc_offset, reason), PRAGMA user_version 2.
// round_time is "YYYY-MM-DD HH:MM:SS" local time, utc_offset "+HH:MM" or "-HH:MM", kind "round"
// or "reload". Older files are migrated when opened for writing: version 0 (before kind and
// utc_offset) keeps NULL there for its rows, as nobody recorded them; versions 0 and 1 get an
// empty device_outages, as their failed rounds were not kept. Columns and tables are only ever
// added. Tables that carry triggers are refused for writing: a trigger could drop or change what
// is saved, and every save checks that it stored exactly one row.
#ifndef TOOLS_COMMON_HISTORY_STORE_H_
#define TOOLS_COMMON_HISTORY_STORE_H_

#include <functional>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace morla_tools {

// What a saved record is: the registers of a measured round, or a record given back to the
// device at start (its registers from before, stamped with the restart time).
enum class RowKind { kRound, kReload };

// One stored row; `kind` and `utc_offset` are empty for rows that predate them.
struct HistoryRow {
  long long id = 0;
  // Absent when the stored value is no integer from 0 to 4294967295 (someone else's row).
  std::optional<unsigned> data_id;
  std::string round_time;
  std::string utc_offset;
  std::string kind;
  std::string record;
};

// One round that failed: when, of which device and slave address, and why.
struct OutageRow {
  long long id = 0;
  std::optional<unsigned> data_id;  // as in HistoryRow
  std::optional<int> slave;         // absent when not recorded
  std::string round_time;
  std::string utc_offset;
  std::string reason;
};

// Which rows to read: of one data id or all, between two local times (inclusive, in the form
// of round_time; empty for no limit), with or without the records given back at start.
struct HistoryQuery {
  bool all_data_ids = true;
  unsigned data_id = 0;
  std::string from;
  std::string to;
  bool reloads = true;
};

class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens the database for writing, creating it when missing and migrating older tables, in
  // one write transaction: a file that cannot be written (read-only, a full disk), is not a
  // device history or whose tables carry triggers is refused here, before any round. Returns
  // false with a reason.
  bool Open(const std::string& path, std::string* error);

  // Opens an existing database for reading, in either table version; never changes its table.
  bool OpenForReading(const std::string& path, std::string* error);

  // Stores one record; `round_time` is the round's local time as text. The UTC offset stored
  // is the local time zone's when the row is saved. False with the reason SQLite gives.
  bool Save(unsigned data_id, const std::string& round_time, RowKind kind,
            const unsigned char* record, unsigned length, std::string* error);

  // Records one failed round of `data_id` at `slave` (its round started at local `round_time`)
  // and the failure's reason. False with the reason SQLite gives.
  bool SaveOutage(unsigned data_id, int slave, const std::string& round_time,
                  const std::string& reason, std::string* error);

  // Records saved by Save since Open.
  long saved() const { return saved_; }

  // The newest record saved for `data_id`. Returns false with an empty `error` when there is
  // none, with a reason when the database cannot be read.
  bool Newest(unsigned data_id, std::string* record, std::string* error);

  // Hands every row that `query` selects to `each`, oldest first, until `each` returns false.
  bool Read(const HistoryQuery& query, const std::function<bool(const HistoryRow&)>& each,
            std::string* error);

  // The number of rows Read would give for `query`; -1 with a reason when it cannot be read.
  long long Count(const HistoryQuery& query, std::string* error);

  // Hands every failed round that `query` selects to `each`, oldest first, until `each` returns
  // false; a file from before outages were kept has none.
  bool ReadOutages(const HistoryQuery& query, const std::function<bool(const OutageRow&)>& each,
                   std::string* error);

 private:
  bool Execute(const char* sql, std::string* error);
  std::string Reason() const;
  // Checks the tables; Open then brings them to the current version in its transaction.
  bool PrepareTable(std::string* error);
  bool HasColumn(const char* table, const char* column);
  // Refuses tables that carry triggers (for writing).
  bool RefuseTriggers(std::string* error);
  // Runs a prepared insert (`bound`: its statement and values are ready) in a transaction of its
  // own; true when it stored exactly one row.
  bool InsertOne(sqlite3_stmt* insert, bool bound, const char* what, std::string* error);

  sqlite3* db_ = nullptr;
  std::string path_;
  bool has_table_ = false;    // the database holds device_history
  bool current_ = false;      // the table has kind and utc_offset
  bool has_outages_ = false;  // the database holds device_outages
  long saved_ = 0;
};

// `when` (seconds since the epoch) as local time in round_time's form, "YYYY-MM-DD HH:MM:SS".
std::string LocalTime(long long when);

// The local time zone's offset from UTC at `when` (seconds since the epoch), as "+HH:MM".
std::string UtcOffset(long long when);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_HISTORY_STORE_H_
