// The device history of a bench host in SQLite: one row per record the device saves, with the
// data id, the local time of the round and the record itself. Every record is written in a
// transaction of its own, so a host killed at any moment leaves a readable database that holds
// every record whose Save returned true.
#ifndef TOOLS_HISTORY_H_
#define TOOLS_HISTORY_H_

#include <string>

struct sqlite3;

namespace morla_tools {

class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens (creating when missing) the database and its table. Returns false with a reason.
  bool Open(const std::string& path, std::string* error);

  // Stores one record; `round_time` is the round's local time as text.
  bool Save(unsigned data_id, const std::string& round_time, const unsigned char* record,
            unsigned length, std::string* error);

  // The newest record saved for `data_id`. Returns false with an empty `error` when there is
  // none, with a reason when the database cannot be read.
  bool Newest(unsigned data_id, std::string* record, std::string* error);

 private:
  bool Execute(const char* sql, std::string* error);

  sqlite3* db_ = nullptr;
  std::string path_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_H_
