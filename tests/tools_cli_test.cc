// The bench host and the unit simulator, end to end: the errors a user can make on the command line
// and in the files the tools read.
//
// Every process a test needs is started by the test and stopped by its own pid; TCP ports are
// picked by the system (port 0) and read back from the simulator's first line.
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using morla_tools::FaultArgument;
using morla_tools::FaultKind;
using ::testing::HasSubstr;
using ::testing::Not;

// A SQLite database at `path` made by `sql`.
void MakeDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// ---------------------------------------------------------------------------------------------
// Errors a user can make

class CliToolTest : public ToolsTest {};

TEST_F(CliToolTest, EveryToolAnswersHelpAndVersionAlike) {
  const struct {
    const char* variable;
    const char* name;
  } tools[] = {{"MORLA_HOST", "morla-host"},
               {"MORLA_SIM", "morla-sim"},
               {"MORLA_HISTORY", "morla-history"},
               {"MORLA_HOST_CHECK", "morla-host-check"}};
  for (const auto& tool : tools) {
    const ToolRun version = RunTool(tool.variable, {"--version"});
    EXPECT_EQ(version.status, 0) << tool.name << ": " << version.err;
    EXPECT_EQ(version.out, std::string(tool.name) + " " MORLA_VERSION "\n") << tool.name;
    for (const char* flag : {"-h", "--help"}) {
      const ToolRun help = RunTool(tool.variable, {flag});
      EXPECT_EQ(help.status, 0) << tool.name << " " << flag << ": " << help.err;
      EXPECT_THAT(help.out, HasSubstr("-h,--help")) << tool.name << " " << flag;
      EXPECT_THAT(help.out, HasSubstr(" print this help and exit\n")) << tool.name << " " << flag;
      EXPECT_THAT(help.out, HasSubstr("--version ")) << tool.name << " " << flag;
      EXPECT_THAT(help.out, HasSubstr(" print the version and exit\n")) << tool.name << " " << flag;
      EXPECT_EQ(help.err, "") << tool.name << " " << flag;
    }
  }
}

TEST_F(CliToolTest, MalformedRegisterFilesAreRefusedWithFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // after "FILE:"
  };
  const Case cases[] = {
      {"value too large", "256=1\n256=70000\n", "2: value 70000 is outside 0..65535"},
      {"register outside the blocks", "# unit\n9999=1\n", "2: register 9999 is not in any"},
      {"register in a gap between blocks", "281=5\n", "1: register 281 is not in any"},
      {"no equals sign", "256\n", "1: expected register=value or NAME=value, got '256'"},
      {"register neither a number nor a name", "abc=1\n",
       "1: 'abc' is neither a register number nor a signal name"},
      {"negative value", "256=-1\n", "1: value '-1' is not a decimal number"},
      {"hexadecimal value", "\n\n256=0x10\n", "3: value '0x10' is not a decimal number"},
      {"missing value", "256=\n", "1: value '' is not a decimal number"},
      {"value with more digits than any number", "256=99999999999999999999\n",
       "1: value 99999999999999999999 is outside 0..65535"},
      {"control bytes shown as '?'", "\x01\x02=5\n", "1: '\?\?' is neither a register number"},
      {"register given twice", "256=1\n# again\n256=2\n",
       "3: register 256 (1#回风温度) is already set on line 1"},
      {"register given by number and by name", "1#回风温度 = 24.5\n256=2\n",
       "2: register 256 (1#回风温度) is already set on line 1"},
      {"value finer than the register", "1#回风温度=24.55\n",
       "1: 1#回风温度 takes at most 1 decimal, got '24.55'"},
      {"value of a name not a number", "温度设定点=warm\n",
       "1: 温度设定点 takes a number (at most 1 decimal), got 'warm'"},
      {"value beyond the register", "1#回风温度=6553.6\n",
       "1: 1#回风温度 '6553.6' does not fit its register (-3276.8 to 6553.5)"},
      {"negative value beyond the register", "机组总能耗低地址=-32.769\n",
       "1: 机组总能耗低地址 '-32.769' does not fit its register (-32.768 to 65.535)"},
      {"unknown text of a state", "系统开关机状态=on\n",
       "1: 系统开关机状态 takes 关闭, 开启 or a word 0..65535, got 'on'"},
      {"long value cut in the message",
       "256="
       "123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
       "\n",
       "1: value 12345678901234567890123456789012345678901234567890123456789012345678901234567890… "
       "(90 bytes) is outside 0..65535"},
  };
  for (const Case& c : cases) {
    const std::string file = Path("bad.registers");
    WriteFile(file, c.text);
    const ToolRun sim = RunTool("MORLA_SIM", {"--tcp", "0", "--registers", file});
    const ToolRun host = Host({"--simulate", "--registers", file}, {"round"});
    for (const ToolRun& run : {sim, host}) {
      EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
      EXPECT_THAT(run.err, HasSubstr(file + ":" + c.error)) << c.name << ": " << run.err;
      EXPECT_EQ(CountOf(run.err, "\n"), 1) << c.name << ": " << run.err;
    }
    EXPECT_THAT(host.out, Not(HasSubstr("round 1"))) << c.name;
  }
}

// Informational output that a full device swallows is a failure, not a success; the simulator
// does not serve once its "listening on" line, which its clients wait for, is lost.
TEST_F(CliToolTest, OutputOntoAFullDeviceEndsWithStatus1) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"MORLA_HOST", {"--help"}, "morla-host: cannot write standard output: No space left"},
      {"MORLA_HOST", {"--version"}, "morla-host: cannot write standard output: No space left"},
      {"MORLA_SIM", {"--list-registers"}, "morla-sim: cannot write standard output: No space"},
      {"MORLA_SIM", {"--version"}, "morla-sim: cannot write standard output: No space left"},
      {"MORLA_HISTORY", {"--help"}, "morla-history: cannot write standard output: No space"},
      // The framework by its path, as the other host check tests name it: a sanitized build's
      // dlopen runs from the sanitizer's library, whose search path does not reach the build's.
      {"MORLA_HOST_CHECK",
       {Env("MORLA_FRAMEWORK")},
       "morla-host-check: cannot write standard output: No space"},
      {"MORLA_SIM", {"--tcp", "0"}, "morla-sim: cannot print the listening line: No space left"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]);
    Child child(Tool(c.tool, c.args), "/dev/full", Path("full.err"));
    EXPECT_EQ(child.WaitWithin(std::chrono::seconds(20)), 1) << name;
    const std::string err = ReadAll(Path("full.err"));
    EXPECT_THAT(err, HasSubstr(c.said)) << name << ": " << err;
  }
}

// The config file is held to the command line's rules, and the command line wins over it for
// every option it gives, the link included.
TEST_F(CliToolTest, ConfigFileIsAsStrictAsTheCommandLine) {
  const Refusal refusals[] = {
      {"key given twice",
       {"rounds = 1\ninterval = 0\nrounds = 2\n"},
       2,
       "c.conf:3: 'rounds' is given twice"},
      {"flag set false",
       {"simulate = false\n"},
       2,
       "c.conf: 'simulate' is a flag: set it to true, or leave it out to keep it off"},
      {"flag set to a word", {"json = maybe\n"}, 2, "'json' is a flag"},
      {"key without a value", {"slave =\n"}, 2, "c.conf: 'slave' gives no value"},
      {"key in a section",
       {"[bench]\nrounds = 1\n"},
       2,
       "c.conf: no option is called 'bench.rounds'"},
      {"the file naming another", {"config = other.conf\n"}, 2, "no option is called 'config'"},
  };
  for (const Refusal& r : refusals) {
    WriteFile(Path("c.conf"), r.args[0]);
    ExpectRefusal(RunTool("MORLA_HOST", {"--config", Path("c.conf"), "--module-log", "-"}),
                  "morla-host", r.status, r.error, r.name);
  }
  // The file's link and rounds, each replaced by the command line's.
  WriteFile(Path("c.conf"), "tcp = 127.0.0.1:1\nrounds = 5\ninterval = 0\njson = true\n");
  const ToolRun run = RunTool("MORLA_HOST", {"--config", Path("c.conf"), "--simulate", "--rounds",
                                             "1", "--module-log", Path("module.log")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountOf(run.out, "\"type\":\"round\""), 1) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\"simulated\":true")) << run.out;
}

// Every file the tools read, handed a device that never ends, a FIFO nobody writes into, a
// directory or a file far past its bound (sparse: 256 MiB claimed, nothing written), is refused
// in one line at once: nothing waits on it or reads it whole.
TEST_F(CliToolTest, EveryInputRefusesWhatIsNoBoundedRegularFile) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  dir_.Write("dir/.keep", "");
  dir_.Write("huge", "");
  ASSERT_EQ(truncate(Path("huge").c_str(), std::int64_t{256} << 20), 0);
  chmod(Path("huge").c_str(), 0600);
  struct Kind {
    const char* name;
    std::string path;
    const char* said;
  };
  const Kind kinds[] = {
      {"endless device", "/dev/zero", "it is a character device, not a regular file"},
      {"FIFO", Path("fifo"), "it is a FIFO, not a regular file"},
      {"directory", Path("dir"), "it is a directory, not a regular file"},
      {"oversized file", Path("huge"), "it is larger than "},
  };
  struct Input {
    const char* tool;
    std::vector<std::string> args;  // "@" stands for the file
  };
  const Input inputs[] = {
      {"MORLA_HOST", {"--settings", "@"}},
      {"MORLA_HOST", {"--report-settings", "@"}},
      {"MORLA_HOST", {"--config", "@"}},
      {"MORLA_HOST", {"--simulate", "--registers", "@"}},
      {"MORLA_HOST", {"--units", "@"}},
      {"MORLA_HOST", {"--cache", "@"}},
      {"MORLA_HOST", {"--signals", "@"}},
      {"MORLA_HOST", {"--mqtt", "127.0.0.1:1", "--mqtt-credentials", "@"}},
      {"MORLA_HOST", {"--mqtt", "127.0.0.1:1", "--mqtt-ca-file", "@"}},
      {"MORLA_HOST", {"--http", "127.0.0.1:0", "--http-tokens", "@"}},
      {"MORLA_SIM", {"--tcp", "0", "--registers", "@"}},
      {"MORLA_SIM", {"--tcp", "0", "--units", "@"}},
  };
  for (const Input& input : inputs) {
    for (const Kind& kind : kinds) {
      std::vector<std::string> args = {"--module-log", Path("module.log")};
      if (std::string(input.tool) == "MORLA_SIM") args.clear();
      std::string name = input.tool;
      for (const std::string& arg : input.args) {
        args.push_back(arg == "@" ? kind.path : arg);
        name += " " + arg;
      }
      name += " (" + std::string(kind.name) + ")";
      args.push_back("round");
      if (std::string(input.tool) == "MORLA_SIM") args.pop_back();
      const ToolRun run = RunTool(input.tool, args);
      EXPECT_NE(run.status, 0) << name;
      EXPECT_THAT(run.err, HasSubstr(kind.said)) << name << ": " << run.err;
      EXPECT_EQ(CountOf(run.err, "\n"), 1) << name << ": " << run.err;
      EXPECT_THAT(run.out, Not(HasSubstr("round 1"))) << name;
    }
  }
  // The INI settings file the module takes from the working directory, a link to each.
  for (const Kind& kind : kinds) {
    const std::string work = Path(std::string("work-") + kind.name[0] + kind.name[1]);
    dir_.Write(work.substr(dir_.path().size() + 1) + "/ini/.keep", "");
    ASSERT_EQ(symlink(kind.path.c_str(), (work + "/ini/morla.ini").c_str()), 0) << kind.name;
    const ToolRun run = RunTool("MORLA_HOST", {"--module-log", Path("module.log"), "--simulate",
                                               "--workdir", work, "round"});
    EXPECT_EQ(run.status, 1) << kind.name << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr("the INI settings file ./ini/morla.ini ")) << kind.name;
    EXPECT_EQ(CountOf(run.err, "\n"), 1) << kind.name << ": " << run.err;
  }
}

// Each refusal is one line on standard error with its exit status, before any round, and the
// history that the run was given keeps every row it had.
TEST_F(CliToolTest, BadFilesAndArgumentsEndWithOneLineAndTheirStatus) {
  dir_.Write("not-json.json", "{\"appSetting\": ");
  dir_.Write("empty.json", "");
  dir_.Write("array.json", "[1, 2]");
  dir_.Write("report-type.json", R"({"140600281010": {"absoluteDelta": "half"}})");
  dir_.Write("report-field.json", R"({"140600281010": {"absoluteDelta": 0.5, "delta": 1}})");
  dir_.Write("report-entry.json", R"({"140600281010": 5})");
  dir_.Write("report-time.json", R"({"140600281010": {"lastReportTime": -1}})");
  dir_.Write("report-flag.json", R"({"140600281010": {"percentEnabled": "yes"}})");
  dir_.Write("bad-ini/ini/morla.ini", "[AI]\nthis line has no equals sign\n[ALARM]\n");
  dir_.Write("twice-ini/ini/morla.ini", "[AI]\na=1\na=2\n[ALARM]\n");
  dir_.Write("registers-dir/.keep", "");
  dir_.Write("deep.json", std::string(5000, '[') + std::string(5000, ']'));
  // Past the bound on what the module is handed: sparse, so nothing is written.
  dir_.Write("huge.json", "{}");
  dir_.Write("huge-ini/ini/morla.ini", "[AI]\n[ALARM]\n");
  for (const char* huge : {"huge.json", "huge-ini/ini/morla.ini"}) {
    ASSERT_EQ(truncate(Path(huge).c_str(), (4 << 20) + 1), 0) << huge;
  }
  // FIFOs nobody writes into: a reader that opened one would wait for ever.
  for (const char* fifo : {"fifo.json", "fifo.registers", "fifo.bin", "fifo.log"}) {
    ASSERT_EQ(mkfifo(Path(fifo).c_str(), 0644), 0) << fifo;
  }
  const std::string long_value(100000, 'N');
  const std::string not_a_database = "these bytes are not a database\n";
  dir_.Write("not-a-database", not_a_database);
  MakeDatabase(Path("foreign.db"), "CREATE TABLE readings (t TEXT)");
  MakeDatabase(Path("newer.db"),
               "CREATE TABLE device_history (id INTEGER PRIMARY KEY, data_id, round_time, record);"
               "PRAGMA user_version = 4");
  // The unit the cases that reach the module's settings talk to, and a history of two rounds.
  ASSERT_EQ(Unit(Line::kPty, {}).back(), Path("unit0"));
  const std::string history = Path("h.db");
  ASSERT_EQ(Host({"--serial", Path("unit0")}, {"--history", history, "round", "round"}).status, 0);
  const std::vector<HistoryRow> before = HistoryRows(history);
  ASSERT_EQ(before.size(), 2u);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
    bool round = true;    // "round" follows the arguments
    bool history = true;  // the history of two rounds comes first
  };
  const Case cases[] = {
      {"settings not JSON", {"--settings", Path("not-json.json")}, 1, "is not JSON"},
      {"settings file empty",
       {"--settings", Path("empty.json")},
       1,
       "is not JSON: Line 1, Column 1: Syntax error"},
      {"settings not an object", {"--settings", Path("array.json")}, 1, "is not a JSON object"},
      {"settings missing", {"--settings", Path("none.json")}, 1, "cannot read the settings file"},
      {"report setting of the wrong type",
       {"--report-settings", Path("report-type.json")},
       1,
       "absoluteDelta must be a number"},
      {"report setting unknown",
       {"--report-settings", Path("report-field.json")},
       1,
       "unknown field 'delta'"},
      {"report settings not an object",
       {"--report-settings", Path("array.json")},
       1,
       "is not a JSON object"},
      {"report entry not an object",
       {"--report-settings", Path("report-entry.json")},
       1,
       "\"140600281010\": expected an object of report fields"},
      {"report time before the epoch",
       {"--report-settings", Path("report-time.json")},
       1,
       "lastReportTime must be whole seconds since the epoch"},
      {"report flag not a boolean",
       {"--report-settings", Path("report-flag.json")},
       1,
       "percentEnabled must be true or false"},
      {"INI file the module refuses",
       {"--workdir", Path("bad-ini"), "--serial", Path("unit0")},
       1,
       "the module refused its settings: "},
      {"INI file with a key given twice",
       {"--workdir", Path("twice-ini"), "--serial", Path("unit0")},
       1,
       "the module refused its settings: ./ini/morla.ini(3): duplicate key name"},
      {"working directory missing",
       {"--workdir", Path("none")},
       1,
       "cannot enter the working directory"},
      {"register file missing",
       {"--registers", Path("none.registers")},
       2,
       "none.registers: cannot read the register file"},
      {"register file a directory",
       {"--registers", Path("registers-dir")},
       2,
       "registers-dir: cannot read the register file: it is a directory"},
      {"cache file missing", {"--cache", Path("none.bin")}, 1, "cannot read the cache file"},
      {"settings file a directory",
       {"--settings", Path("registers-dir")},
       1,
       "cannot read the settings file " + Path("registers-dir") +
           ": it is a directory, not a regular file"},
      {"settings nested 5000 deep",
       {"--settings", Path("deep.json")},
       1,
       "the settings file " + Path("deep.json") + " is not JSON: "},
      {"settings file a FIFO",
       {"--settings", Path("fifo.json")},
       1,
       "settings file " + Path("fifo.json") + ": it is a FIFO, not a regular file"},
      {"report settings a FIFO",
       {"--report-settings", Path("fifo.json")},
       1,
       "report settings " + Path("fifo.json") + ": it is a FIFO"},
      {"register file a FIFO",
       {"--registers", Path("fifo.registers")},
       2,
       "fifo.registers: cannot read the register file: it is a FIFO"},
      {"cache file a directory",
       {"--cache", Path("registers-dir")},
       1,
       "cannot read the cache file " + Path("registers-dir") + ": it is a directory"},
      {"cache file a FIFO", {"--cache", Path("fifo.bin")}, 1, "it is a FIFO, not a regular file"},
      {"module log a FIFO nobody reads",
       {"--module-log", Path("fifo.log")},
       1,
       "cannot write the module log " + Path("fifo.log") + ": "},
      {"settings file larger than the bound",
       {"--settings", Path("huge.json")},
       1,
       "cannot read the settings file " + Path("huge.json") + ": it is larger than 4 MiB"},
      {"INI settings file larger than the bound",
       {"--workdir", Path("huge-ini"), "--serial", Path("unit0")},
       1,
       "the INI settings file ./ini/morla.ini is larger than 4 MiB; the module is not given it"},
      {"trace on a full disk",
       {"--trace", "/dev/full"},
       1,
       "cannot write the trace /dev/full: No space left on device (calls written before: 0)",
       true,
       false},
      {"module log on a full disk",
       {"--module-log", "/dev/full"},
       1,
       "cannot write the module log /dev/full: No space left on device",
       true,
       false},
      {"temperature set point past the usual range",
       {"set", "temperature", "99"},
       2,
       "set temperature '99': outside the usual 10 to 40 °C (--force writes it)"},
      {"humidity set point below the usual range",
       {"set", "humidity", "5"},
       2,
       "set humidity '5': outside the usual 10 to 90 % (--force writes it)"},
      {"negative set point, which the unit would read back as 6533.6",
       {"--force", "set", "humidity", "-20"},
       2,
       "set humidity '-20': the register holds 0 to 3276.7 %"},
      {"set point past the register's top",
       {"--force", "set", "temperature", "3276.8"},
       2,
       "the register holds 0 to 3276.7 °C"},
      {"set point finer than the register's scale",
       {"set", "temperature", "23.55"},
       2,
       "set temperature '23.55': the register holds steps of 0.1 °C"},
      {"set point that is no number",
       {"set", "temperature", "warm"},
       2,
       "set temperature 'warm': expects a decimal number such as 23.5"},
      {"set point in another notation",
       {"set", "humidity", "4.5e1"},
       2,
       "expects a decimal number"},
      {"member name that is no UTF-8",
       {"get",
        "a\xff\xfe"
        "b\xc3"},
       2,
       "action word 2 ('a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD') is not valid UTF-8"},
      {"TCP host name that does not resolve",
       {"--tcp", "nohost.invalid:502"},
       1,
       "cannot connect to nohost.invalid:502: cannot resolve the name nohost.invalid: "},
      {"option without its value", {"--rounds"}, 2, "--rounds needs a value", false},
      {"rounds not a number",
       {"--rounds", "x"},
       2,
       "--rounds expects a number from 0 up, got 'x'",
       false},
      {"value cut to a readable length",
       {"--parity", long_value},
       2,
       "--parity expects N, E or O, got '" + long_value.substr(0, 80) + "…' (100000 bytes)"},
      {"history not a database",
       {"--history", Path("not-a-database")},
       1,
       "not-a-database: file is not a database"},
      {"history of another program",
       {"--history", Path("foreign.db")},
       1,
       "foreign.db: not a device history (it holds the tables readings)",
       true,
       false},
      {"history of a newer program",
       {"--history", Path("newer.db")},
       1,
       "newer.db: made by a newer program (table version 4; this one knows 3)",
       true,
       false},
      {"history in a missing directory",
       {"--history", Path("none/h.db")},
       1,
       "cannot open the history"},
      {"trace in a missing directory", {"--trace", Path("none/t")}, 1, "cannot write the trace"},
      {"no such module", {"--module", Path("none.so")}, 1, "cannot load the module"},
      {"serial port that cannot be opened",
       {"--serial", Path("no-such-port")},
       1,
       "cannot open serial port"},
      {"TCP port nobody listens on",
       {"--tcp", "127.0.0.1:1", "--timeout-ms", "300"},
       1,
       "cannot connect to 127.0.0.1:1"},
      {"unknown option", {"--colour"}, 2, "unknown option '--colour'"},
      {"empty value before a word like a flag",
       {"--module=", "--tcp", "-hco"},
       2,
       "'--module=' gives no value"},
      {"unknown action", {"poll"}, 2, "unknown action 'poll'"},
      {"command without its code", {"cmd"}, 2, "'cmd' needs an argument", false},
      {"command code not a number", {"cmd", "x"}, 2, "cmd expects a number", false},
      {"input to a command that takes none", {"cmd", "801:x"}, 2, "cmd 801 takes no input"},
      {"16-bit value out of range", {"cmd", "206:1024,70000"}, 2, "cmd input expects"},
      {"16-bit value missing", {"cmd", "206:1024,,1"}, 2, "cmd input expects", false},
      {"negative wait", {"sleep", "-1"}, 2, "sleep expects seconds, got '-1'"},
      {"wait not a number", {"sleep", "nan"}, 2, "sleep expects seconds, got 'nan'"},
      {"negative data id", {"--data-id", "-1"}, 2, "--data-id expects a number from 0"},
      {"slave address 0", {"--slave", "0"}, 2, "--slave expects a number from 1 to 247"},
      {"timeout of 0", {"--timeout-ms", "0"}, 2, "--timeout-ms expects a number from 1"},
      {"retries beyond 10", {"--retries", "11"}, 2, "--retries expects a number from 0 to 10"},
      {"unknown parity", {"--parity", "X"}, 2, "--parity expects N, E or O"},
      {"rounds and actions", {"--rounds", "2"}, 2, "--rounds polls without actions"},
      {"resume without a history", {"--resume"}, 2, "--resume needs --history", true, false},
      {"history kept without a history",
       {"--history-keep", "30"},
       2,
       "--history-keep needs --history",
       true,
       false},
      {"history kept for no day",
       {"--history", Path("h.db"), "--history-keep", "0"},
       2,
       "--history-keep expects a number from 1 to 36500"},
      {"resume and a cache",
       {"--resume", "--cache", Path("none.bin")},
       2,
       "give --resume or --cache, not both"},
      {"registers for a serial unit",
       {"--serial", Path("unit0"), "--registers", Path("none.registers")},
       2,
       "--registers, --fault, --empty and --model belong to --simulate"},
      {"TCP without a port takes Modbus's 502", {"--tcp", "127.0.0.1"}, 1, "127.0.0.1:502"},
      {"TCP with an empty port", {"--tcp", "127.0.0.1:"}, 2, "--tcp port expects a number"},
      {"two links", {"--simulate", "--tcp", "127.0.0.1:502"}, 2, "at most one of"},
      {"unknown fault", {"--simulate", "--fault", "melt"}, 2, "unknown fault 'melt'"},
      {"fault without its number", {"--simulate", "--fault", "drop"}, 2, "expected drop:N"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--module-log", Path("module.log")};
    if (c.history) args.insert(args.end(), {"--history", history});
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.round) args.push_back("round");
    const ToolRun run = RunTool("MORLA_HOST", args);
    ExpectRefusal(run, "morla-host", c.status, c.error, c.name);
    EXPECT_LT(run.err.size(), 400u) << c.name;
    EXPECT_THAT(run.out, Not(HasSubstr("round 1"))) << c.name << ": " << run.out;
    const std::vector<HistoryRow> after = HistoryRows(history);
    ASSERT_EQ(after.size(), before.size()) << c.name;
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].record, before[i].record) << c.name << ": row " << i;
    }
  }
  EXPECT_EQ(ReadAll(Path("not-a-database")), not_a_database) << "a file that is no history";
}

TEST_F(CliToolTest, SimulatorRefusesUnusableArgumentsWithOneLine) {
  dir_.Write("a-file", "");
  const Refusal cases[] = {
      {"no line", {}, 2, "give exactly one of --serial, --tcp and --pty"},
      {"two lines", {"--tcp", "0", "--pty", Path("link")}, 2, "give exactly one of"},
      {"argument that is no option", {"--tcp", "0", "extra"}, 2, "unexpected argument 'extra'"},
      {"unknown option", {"--tcp", "0", "--colour"}, 2, "unknown option '--colour'"},
      {"option without its value", {"--tcp"}, 2, "--tcp: 1 required [HOST:]PORT missing"},
      {"register file missing",
       {"--tcp", "0", "--registers", Path("none.registers")},
       2,
       "none.registers: cannot read the register file"},
      {"CRC fault over TCP",
       {"--tcp", "0", "--fault", FaultArgument(FaultKind::kDamagedCrc)},
       2,
       "fault 'crc' needs an RTU line, not --tcp"},
      {"every with 0", {"--tcp", "0", "--fault", "every:0"}, 2, "expected every:N with N from 1"},
      {"fault with an argument it does not take",
       {"--tcp", "0", "--fault", "garbage:3"},
       2,
       "fault 'garbage' takes no argument"},
      {"slave address 248", {"--tcp", "0", "--slave", "248"}, 2, "--slave expects 1 to 247"},
      {"TCP port out of range", {"--tcp", "65536"}, 2, "--tcp expects [HOST:]PORT"},
      {"data bits 9", {"--serial", Path("none"), "--data-bits", "9"}, 2, "--data-bits expects"},
      {"pty link over a file",
       {"--pty", Path("a-file")},
       1,
       "exists and is not a symbolic link; not replacing it"},
      {"serial port missing", {"--serial", Path("none")}, 1, "cannot open serial port"},
  };
  for (const Refusal& c : cases) {
    const ToolRun run = RunTool("MORLA_SIM", c.args);
    ExpectRefusal(run, "morla-sim", c);
    EXPECT_THAT(run.out, Not(HasSubstr("listening"))) << c.name << ": " << run.out;
  }
  EXPECT_EQ(ReadAll(Path("a-file")), "") << "the file stays as it was";
}

TEST_F(CliToolTest, RefusedSettingsLoseNothingInTheHistory) {
  const std::string history = Path("h.db");
  const std::vector<std::string> unit = Unit(Line::kPty, {});
  ASSERT_EQ(Host(unit, {"--history", history, "round", "round"}).status, 0);
  const std::vector<HistoryRow> before = HistoryRows(history);
  ASSERT_EQ(before.size(), 2u);
  dir_.Write("bad.json", "{ not json");
  dir_.Write("bad-ini/ini/morla.ini", "[AI]\n");  // no [ALARM] section
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--settings", Path("bad.json")},
        std::vector<std::string>{"--workdir", Path("bad-ini"), "--resume"}}) {
    std::vector<std::string> args = refused;
    args.insert(args.end(), {"--history", history, "round"});
    const ToolRun run = Host(unit, args);
    EXPECT_EQ(run.status, 1) << refused[0] << ": " << run.err;
    const std::vector<HistoryRow> after = HistoryRows(history);
    ASSERT_EQ(after.size(), before.size()) << refused[0];
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].record, before[i].record) << refused[0] << ": row " << i;
    }
  }
}

TEST_F(CliToolTest, SimulatorHelpListsEveryFaultTriggerAndRefusesBadOnes) {
  const ToolRun help = RunTool("MORLA_SIM", {"--help"});
  ASSERT_EQ(help.status, 0);
  for (const morla_tools::FaultTrigger& t : morla_tools::kFaultTriggers) {
    EXPECT_THAT(help.out, HasSubstr(t.help)) << t.name;
    // The smallest accepted number is accepted, one below it is not.
    morla_tools::Faults faults;
    std::string error;
    EXPECT_TRUE(morla_tools::ParseFault(FaultArgument(t.kind, t.min), &faults, &error))
        << t.name << ": " << error;
    if (t.argument != nullptr) {
      EXPECT_FALSE(morla_tools::ParseFault(std::string(t.name) + ":" + std::to_string(t.max + 1),
                                           &faults, &error))
          << t.name;
      const ToolRun refused =
          RunTool("MORLA_SIM", {"--tcp", "0", "--fault", std::string(t.name) + ":x"});
      EXPECT_EQ(refused.status, 2) << t.name << ": " << refused.err;
      EXPECT_EQ(CountOf(refused.err, "\n"), 1) << t.name << ": " << refused.err;
    }
  }
}

}  // namespace
}  // namespace morla_test
