// The device history of a bench host in SQLite: one row per record the device saves, with the
// data id, the local time of the round, its offset from UTC, whether the round was measured or
// the record was given back at start, and the record itself; and one row per round that failed
// (the unit did not answer, or answered wrong), so that a reader sees the gaps. Every row is
// written in a transaction of its own, so a host killed at any moment leaves a readable database
// that holds every row whose Save, SaveOutage or SaveWrite returned true. Also one row per write
// to a unit (a start, a stop, a set point), from whatever source, with its outcome: the audit.
//
// The tables are a file format that other programs read (sqlite3, spreadsheets, scripts):
//   device_history(id, data_id, round_time, record, kind, utc_offset)
//   device_outages(id, data_id, slave, round_time, utc_offset, reason)
//   device_writes(id, time, utc_offset, data_id, slave, source, principal, action, value,
//                 outcome), PRAGMA user_version 3.
// round_time and time are "YYYY-MM-DD HH:MM:SS" local time, utc_offset "+HH:MM" or "-HH:MM",
// kind "round" or "reload". Older files are migrated when opened for writing: version 0 (before
// kind and utc_offset) keeps NULL there for its rows, as nobody recorded them; versions 0 and 1
// get an empty device_outages, versions 0 to 2 an empty device_writes, as their failed rounds and
// writes were not kept. Columns and tables are only ever added. Tables that carry triggers are
// refused for writing: a trigger could drop or change what is saved; every save checks that it
// stored exactly one row and reads it back by its id after the commit.
#ifndef TOOLS_COMMON_HISTORY_STORE_H_
#define TOOLS_COMMON_HISTORY_STORE_H_

#include <atomic>
#include <cstddef>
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

// One write to a unit, from any source, as the audit keeps it.
struct DeviceWrite {
  std::string source;     // "cli", "http" or "mqtt"
  std::string principal;  // the token's name, the MQTT user, or "cli"
  std::string action;     // the named write ("start", "set-temperature", ...)
  std::string value;      // the value as given; "" for an action without one
  std::string outcome;    // "confirmed", "not confirmed", "not sent: REASON", "unit not answering"
};

// One stored write; `data_id` and `slave` as in OutageRow.
struct WriteRow {
  long long id = 0;
  std::string time;
  std::string utc_offset;
  std::optional<unsigned> data_id;
  std::optional<int> slave;
  DeviceWrite write;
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

  // While `*stop` holds, a wait on another connection's lock gives up at once (the call fails
  // with "database is locked") instead of holding a stopping run for up to 10 s. Set before
  // Open; `stop` outlives the history.
  void set_stop(const std::atomic<bool>* stop) { stop_ = stop; }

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

  // Records one write to the unit of `data_id` at `slave`, made at local `time`, and its
  // outcome. False with the reason SQLite gives.
  bool SaveWrite(unsigned data_id, int slave, const std::string& time, const DeviceWrite& write,
                 std::string* error);

  // Keeps the records and failed rounds of the last `days` days (0: all): from the next save on,
  // and once a day after it, the older ones are deleted, a few hundred rows per transaction so
  // that no save waits long behind it. The writes are an audit and stay.
  void KeepDays(int days);
  // Deletes now what KeepDays keeps no longer, counting from `now` (seconds since the epoch);
  // the number of rows deleted, or -1 with a reason. The next deletion is due a day later.
  long long Prune(long long now, std::string* error);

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

  // Hands every write that `query` selects (by data id and time) to `each`, oldest first, until
  // `each` returns false; a file from before writes were kept has none.
  bool ReadWrites(const HistoryQuery& query, const std::function<bool(const WriteRow&)>& each,
                  std::string* error);

 private:
  bool Execute(const char* sql, std::string* error);
  std::string Reason() const;
  // Checks the tables; Open then brings them to the current version in its transaction.
  bool PrepareTable(std::string* error);
  bool CheckVersion(std::string* error);
  // Notes which of the history's tables the file holds; the names of any others into `others`.
  bool FindTables(std::string* others, std::string* error);
  bool HasColumn(const char* table, const char* column);
  template <std::size_t N>
  bool HasColumns(const char* table, const char* const (&columns)[N], std::string* error);
  // Refuses tables that carry triggers (for writing).
  bool RefuseTriggers(std::string* error);
  // Runs a prepared insert (`bound`: its statement and values are ready) in a transaction of its
  // own; true when it stored exactly one row.
  bool InsertOne(sqlite3_stmt* insert, bool bound, const char* table, const char* what,
                 std::string* error);
  // Runs the query `sql` bound to `query`'s filters and hands each result row to `row` until it
  // returns false or the rows end; false (with the reason) when SQLite fails.
  bool EachRow(const std::string& sql, const HistoryQuery& query,
               const std::function<bool(sqlite3_stmt*)>& row, std::string* error);
  // True when row `id` of `table` is there.
  bool ReadBack(const char* table, long long id, const char* what, std::string* error);
  // Prune, when KeepDays asks for it and it is due.
  bool PruneIfDue(std::string* error);

  // The busy handler: waits in steps of kBusyStepMs for up to kBusyWaitMs, unless stopped.
  static int OnBusy(void* self, int tries);

  sqlite3* db_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  std::string path_;
  bool has_table_ = false;    // the database holds device_history
  bool current_ = false;      // the table has kind and utc_offset
  bool has_outages_ = false;  // the database holds device_outages
  bool has_writes_ = false;   // the database holds device_writes
  long saved_ = 0;
  int keep_days_ = 0;
  long long next_prune_ = 0;  // when PruneIfDue deletes next, seconds since the epoch
};

// `when` (seconds since the epoch) as local time in round_time's form, "YYYY-MM-DD HH:MM:SS".
std::string LocalTime(long long when);

// The local time zone's offset from UTC at `when` (seconds since the epoch), as "+HH:MM".
std::string UtcOffset(long long when);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_HISTORY_STORE_H_
