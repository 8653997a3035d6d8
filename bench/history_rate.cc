// Export rate of morla-history: makes a history of ROWS records (default 50,677, a month and a
// week of a round a minute) whose registers all change from row to row, then runs morla-history
// on it for CSV, JSON Lines and CSV with a plot, and prints the time of each and the records
// per second. The records are written in one transaction in the store's own table; the export
// is the installed program's whole run (start, module load, decoding, writing).
//   morla-history-rate MORLA_HISTORY [ROWS]
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tools/common/cli_support.h"
#include "tools/common/history_store.h"
#include "tools/history/checked_output.h"
#include "tools/history/round_time.h"

extern char** environ;

namespace {

bool MakeHistory(const std::string& path, int64_t rows) {
  std::string error;
  {
    morla_tools::History history;
    if (!history.Open(path, &error)) {
      std::fprintf(stderr, "morla-history-rate: %s\n", error.c_str());
      return false;
    }
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO device_history (data_id, round_time, record, kind, "
                         "utc_offset) VALUES (1, ?, ?, 'round', '+08:00')",
                         -1, &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "morla-history-rate: %s\n", sqlite3_errmsg(db));
    return false;
  }
  long long start = 0;
  morla_tools::RoundSeconds("2026-11-01 00:00:00", &start);
  MORLA_Data_t record{};
  record.data_id = 1;
  for (int64_t row = 0; row < rows; ++row) {
    // Every register moves, so that no build of the document finds its values unchanged.
    for (int r = 0; r < morla::kRegisterCount; ++r) {
      record.registers[r] = static_cast<uint16_t>((row + 7 * r) % 600);
    }
    std::string time = morla_tools::IsoRoundTime(start + 60 * row);
    time[10] = ' ';
    sqlite3_bind_text(insert, 1, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, &record, sizeof record, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "morla-history-rate: %s\n", sqlite3_errmsg(db));
      return false;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Seconds the command took; negative when it failed.
double Timed(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const auto begun = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: morla-history-rate MORLA_HISTORY [ROWS]\n");
    return 2;
  }
  const std::string program = argv[1];
  int64_t rows = 50677;
  if (argc > 2 && !morla_tools::ParseInt(argv[2], 1, 100000000, &rows)) {
    std::fprintf(stderr, "morla-history-rate: ROWS expects a number from 1 to 100000000\n");
    return 2;
  }
  char dir[] = "/tmp/morla-history-rate-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string history = std::string(dir) + "/rate.db";
  const std::string out = std::string(dir) + "/out";
  if (!MakeHistory(history, rows)) return 1;
  struct Run {
    const char* name;
    std::vector<std::string> args;
  };
  const Run runs[] = {
      {"CSV", {"-o", out + ".csv"}},
      {"JSON Lines", {"--format", "jsonl", "-o", out + ".jsonl"}},
      {"CSV and plot", {"-o", out + ".csv", "--plot", out + ".png"}},
  };
  int status = 0;
  std::printf("%s records, every register changing\n", morla_tools::Thousands(rows).c_str());
  for (const Run& run : runs) {
    std::vector<std::string> command = {program, history};
    command.insert(command.end(), run.args.begin(), run.args.end());
    const double seconds = Timed(command);
    if (seconds < 0) {
      std::printf("%-14s failed\n", run.name);
      status = 1;
      continue;
    }
    std::printf("%-14s %7.2f s  %s records/s\n", run.name, seconds,
                morla_tools::Thousands(static_cast<long long>(static_cast<double>(rows) / seconds))
                    .c_str());
  }
  for (const char* name : {"/rate.db", "/out.csv", "/out.jsonl", "/out.png"}) {
    unlink((std::string(dir) + name).c_str());
  }
  rmdir(dir);
  return status;
}
