// The bench host always stops and never loses records quietly: stop signals while the module
// reads a FIFO or an exchange waits out a long timeout, and a history that cannot store a record.
//
// Every process a test needs is started by the test and stopped by its own pid.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using morla_tools::FaultArgument;
using morla_tools::FaultKind;

// Far past the one second a stop may take, far short of the 20-second answer timeout.
constexpr auto kStopLimit = std::chrono::seconds(8);

class StopToolTest : public ToolsTest {};

// An INI settings file that is a FIFO, with or without a writer, is refused before the module
// is given it: neither the host nor the module waits on it, and no signal is needed to end.
TEST_F(StopToolTest, AnIniSettingsFifoIsRefusedWithoutWaiting) {
  for (const bool writer_held : {false, true}) {
    const std::string dir = Path(std::string("fifo-") + std::to_string(runs_));
    dir_.Write(dir.substr(dir_.path().size() + 1) + "/ini/.keep", "");
    const std::string fifo = dir + "/ini/morla.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int writer = writer_held ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    const std::string name = "run" + std::to_string(runs_++);
    Child host(Tool("MORLA_HOST", {"--simulate", "--workdir", dir, "--module-log", "-", "round"}),
               Path(name + ".out"), Path(name + ".err"));
    EXPECT_EQ(host.WaitWithin(kStopLimit), 1) << writer_held << ": " << host.Err();
    EXPECT_EQ(host.Err(),
              "morla-host: the INI settings file ./ini/morla.ini is a FIFO, not a regular file; "
              "the module is not given it\n");
    EXPECT_THAT(host.Out(), Not(HasSubstr("round 1"))) << writer_held;
    if (writer >= 0) close(writer);
  }
}

// A stop during an exchange that waits out a 20-second timeout abandons it at once.
TEST_F(StopToolTest, StopAbandonsAnExchangeThatWaitsForItsTimeout) {
  struct Case {
    const char* name;
    std::vector<std::string> run;  // the run's end
    int status;
  };
  const Case cases[] = {
      {"run with an end", {"--rounds", "3"}, 128 + SIGTERM},
      // Polling until stopped: a stop is its end.
      {"run without an end", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "--simulate",   "--fault", FaultArgument(FaultKind::kDrop, 1), "--timeout-ms", "20000",
        "--module-log", "-"};
    args.insert(args.end(), c.run.begin(), c.run.end());
    const std::string name = "run" + std::to_string(runs_++);
    Child host(Tool("MORLA_HOST", args), Path(name + ".out"), Path(name + ".err"));
    ASSERT_TRUE(host.WaitForOutput("parse ini/yaml filename:")) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first read is waiting
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitWithin(kStopLimit), c.status) << c.name << ": " << host.Err();
    const std::string out = host.Out();
    // Cut short by the stop, the round is neither failed nor counted.
    EXPECT_THAT(out, HasSubstr("stop: round 1 not finished: read of 1 (1 register): abandoned: "
                               "the host was asked to stop\n"))
        << c.name << ": " << out;
    EXPECT_THAT(out, HasSubstr("\nstopped by signal 15\n")) << c.name << ": " << out;
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << c.name << ": " << out;
  }
}

// Every signal that ends a run leaves its end line: SIGHUP as SIGTERM does, and a stop while
// another program holds the history's lock (at open, or at a round's save) gives up the wait
// instead of being cut off by the second's limit.
TEST_F(StopToolTest, EverySignalEndingPrintsItsEndLine) {
  struct Case {
    const char* name;
    int signal;
    bool history;         // a history, locked by another connection
    bool locked_at_open;  // locked before the host starts, else after its first round
    int status;
    const char* out;  // on standard output, or standard error when `err`
    bool err;
  };
  const Case cases[] = {
      {"SIGHUP while polling", SIGHUP, false, false, 0, "\nstopped by signal 1: all ", false},
      {"SIGTERM at a save that waits on a lock", SIGTERM, true, false, 0,
       "not finished: the record was not saved in the history: ", false},
      {"SIGTERM at an open that waits on a lock", SIGTERM, true, true, 128 + SIGTERM,
       "morla-host: stopped by signal 15: history ", true},
  };
  for (const Case& c : cases) {
    const std::string history = Path("locked" + std::to_string(runs_) + ".db");
    std::vector<std::string> args = {"--simulate", "--module-log", "/dev/null", "--interval",
                                     "0.2"};
    if (c.history) {
      args.insert(args.end(), {"--history", history});
      ASSERT_EQ(RunTool("MORLA_HOST",
                        {"--simulate", "--module-log", "/dev/null", "--history", history, "round"})
                    .status,
                0);
    }
    sqlite3* lock = nullptr;
    const auto hold = [&] {
      ASSERT_EQ(sqlite3_open(history.c_str(), &lock), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    if (c.history && c.locked_at_open) hold();
    const std::string name = "run" + std::to_string(runs_++);
    Child host(Tool("MORLA_HOST", args), Path(name + ".out"), Path(name + ".err"));
    if (!c.locked_at_open) {
      ASSERT_TRUE(host.WaitForOutput("round 1 reported")) << c.name << ": " << host.Err();
    }
    if (c.history && !c.locked_at_open) hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // into the wait
    host.Signal(c.signal);
    EXPECT_EQ(host.WaitWithin(kStopLimit), c.status) << c.name << ": " << host.Err();
    EXPECT_THAT(c.err ? host.Err() : host.Out(), HasSubstr(c.out)) << c.name << ": " << host.Out();
    EXPECT_THAT(host.Out(), Not(HasSubstr("failed"))) << c.name;
    if (lock != nullptr) sqlite3_close(lock);
  }
}

// A history that cannot store a record ends the run with status 1 and says how many records it
// holds; nothing is lost without a non-zero exit.
TEST_F(StopToolTest, HistoryThatCannotStoreARecordEndsTheRun) {
  // A database whose device_history table is another program's.
  const std::string foreign = Path("foreign.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE device_history(name TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const ToolRun run =
      RunTool("MORLA_HOST", {"--simulate", "--module-log", Path("module.log"), "--history", foreign,
                             "--rounds", "2", "--interval", "0"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("morla-host: ", 0), 0u) << run.err;
  EXPECT_EQ(CountOf(run.err, "\n"), 1) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("round 2"))) << run.out;

  // A disk that fills up: a limit on the size of the files the host writes.
  const std::string history = Path("full.db");
  std::vector<std::string> host = {"prlimit", "--fsize=40960"};
  for (const std::string& word :
       Tool("MORLA_HOST", {"--simulate", "--module-log", "/dev/null", "--history", history,
                           "--rounds", "200", "--interval", "0"})) {
    host.push_back(word);
  }
  Child full(host, Path("full.out"), Path("full.err"));
  EXPECT_EQ(full.Wait(), 1) << full.Err();
  const std::size_t saved = HistoryRows(history).size();
  EXPECT_GT(saved, 0u);
  const std::string err = full.Err();
  EXPECT_THAT(err, HasSubstr("could not be saved in the history: ")) << err;
  EXPECT_THAT(err, HasSubstr("; " + std::to_string(saved) + " records saved\n")) << err;
  // The last round printed is the one that could not be saved, shown as failed, never first as
  // completed.
  const std::string unsaved = "round " + std::to_string(saved + 1);
  EXPECT_EQ(LinesStarting(full.Out(), unsaved + " failed: the record could not be saved in the "
                                                "history: ")
                .size(),
            1u)
      << full.Out();
  EXPECT_TRUE(LinesStarting(full.Out(), unsaved + " at ").empty()) << full.Out();
  EXPECT_EQ(LinesStarting(full.Out(), "round " + std::to_string(saved) + " at ").size(), 1u)
      << full.Out();
}

}  // namespace
}  // namespace morla_test
