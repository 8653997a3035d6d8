// The bench host and the unit simulator, end to end: real Modbus RTU over pseudo-terminals and
// Modbus TCP on 127.0.0.1, the module loaded by the host, independent pymodbus peers, the trace,
// the SQLite history and the errors a user can make.
//
// Every process a test needs is started by the test and stopped by its own pid; TCP ports are
// picked by the system (port 0) and read back from the simulator's first line. The tools are
// found through MORLA_SIM and MORLA_HOST and started behind MORLA_EMULATOR when it is set.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/morla_data.h"
#include "tests/fake_host.h"
#include "tools/fault_triggers.h"
#include "tools/modbus_link.h"

extern char** environ;

namespace {

using morla_tools::FaultArgument;
using morla_tools::FaultKind;

// How long a tool may take before a test gives up on it; a guard against hangs, not a check.
constexpr auto kGuard = std::chrono::seconds(120);

std::string Env(const char* name, const char* fallback = nullptr) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] != '\0') return value;
  if (fallback != nullptr) return fallback;
  ADD_FAILURE() << name << " is not set; run the tests through ctest";
  return std::string();
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// One of our tools (MORLA_SIM, MORLA_HOST) with its arguments, behind the emulator of a cross
// build.
std::vector<std::string> Tool(const char* variable, const std::vector<std::string>& args) {
  std::vector<std::string> command = Words(Env("MORLA_EMULATOR", ""));
  command.push_back(Env(variable));
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> command = {Env("MORLA_PYTHON", "/usr/bin/python3"),
                                      Env("MORLA_E2E") + "/" + script};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A process started by a test, its output in files. Stopped by its pid when the test is done.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::string& out, const std::string& err)
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGTERM);
      if (!Reap(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        Reap(kGuard);
      }
    }
  }

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && status_ < 0; }
  void Signal(int signal) {
    if (running()) kill(pid_, signal);
  }

  // Waits for the process to end; its exit status, 128 + the signal that ended it, or -1 when it
  // outlived the guard (it is then killed).
  int Wait() {
    if (running() && !Reap(kGuard)) {
      kill(pid_, SIGKILL);
      Reap(kGuard);
      return -1;
    }
    return status_;
  }

  // Waits until the output holds `needle`; false when the process ended or the guard ran out.
  bool WaitForOutput(const std::string& needle) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (Out().find(needle) != std::string::npos) return true;
      if (!running() || Reap(std::chrono::milliseconds(0))) {
        return Out().find(needle) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until `done` holds for the output; false when the process ended first or the guard ran
  // out.
  template <typename Done>
  bool WaitUntil(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done(Out())) return true;
      if (!running() || Reap(std::chrono::milliseconds(0))) return done(Out());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  template <typename Duration>
  bool Reap(Duration limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (done < 0) {
        status_ = 255;
        return true;
      }
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The record's word of register `reg` in the block starting at `block`.
uint16_t RecordWord(const std::string& record, int block, int reg) {
  const int offset = morla::RecordOffset(block, reg);
  if (offset < 0 || record.size() < morla::kRecordSize) return 0xFFFF;
  return static_cast<uint16_t>(static_cast<unsigned char>(record[offset]) |
                               static_cast<unsigned char>(record[offset + 1]) << 8);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    return Json::Value();
  }
  return value;
}

// The document of the last "output {...}" line of a host's output.
Json::Value LastDocument(const std::string& out) {
  const std::size_t at = out.rfind("\noutput {");
  if (at == std::string::npos) return Json::Value();
  const std::size_t end = out.find('\n', at + 1);
  return ParseJson(out.substr(at + 8, end - at - 8));
}

std::vector<Json::Value> TraceCalls(const std::string& path) {
  std::vector<Json::Value> calls;
  std::istringstream lines(ReadAll(path));
  for (std::string line; std::getline(lines, line);) calls.push_back(ParseJson(line));
  return calls;
}

std::vector<Json::Value> CallsNamed(const std::vector<Json::Value>& calls, const char* name) {
  std::vector<Json::Value> named;
  for (const Json::Value& call : calls) {
    if (call["call"].asString() == name) named.push_back(call);
  }
  return named;
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

struct HistoryRow {
  long long data_id;
  std::string round_time;
  std::string record;
};

// The rows of a history database, opened read-only as any reader would; `integrity` gets the
// result of SQLite's integrity check.
std::vector<HistoryRow> HistoryRows(const std::string& path, std::string* integrity = nullptr) {
  std::vector<HistoryRow> rows;
  sqlite3* db = nullptr;
  // Opened for writing, as any reader of the history does: a host killed inside a transaction
  // leaves a journal that the next opener rolls back, which a read-only connection cannot do.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3 cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (integrity != nullptr &&
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    *integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(db, "SELECT data_id, round_time, record FROM device_history ORDER BY id",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, 2));
      rows.push_back({sqlite3_column_int64(stmt, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                      std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)))});
    }
  } else {
    ADD_FAILURE() << "no device_history table in " << path << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The unit as the register file of most tests describes it, with the document members that
// those registers feed.
// clang-format off
const std::map<int, uint16_t> kUnitRegisters = {
    {1, 12},      {256, 253},   {269, 452},   {287, 301},   {295, 17},    {359, 1},
    {360, 500},   {768, 235},   {786, 450},   {1024, 23},   {1280, 3},    {1354, 1},
    {1792, 65535}, {2560, 1},   {2561, 7},    {2572, 1},    {41169, 9},
};
// clang-format on

std::string RegisterFileText(const std::map<int, uint16_t>& registers) {
  std::string text = "# test unit\n\n";
  for (const auto& [reg, value] : registers) {
    text += std::to_string(reg) + " = " + std::to_string(value) + "   # register " +
            std::to_string(reg) + "\n";
  }
  return text;
}

void ExpectUnitDocument(const Json::Value& document, const std::string& name) {
  ASSERT_TRUE(document.isObject()) << name << ": no document";
  struct Member {
    const char* key;
    Json::Value value;
  };
  const Member members[] = {
      {"软件版本", 12.0},
      {"1#回风温度", 25.299999237060547},
      {"1#回风湿度", 45.20000076293945},
      {"1#冷凝温度", 30.100000381469727},
      {"冷热通道压差", 1.7000000476837158},
      {"机组总能耗高地址", 0.0010000000474974513},
      {"机组总能耗低地址", 0.5},
      {"温度设定点", 23.5},
      {"加湿设定点", 45.0},
      {"内风机运行时间", 65535.0},
      {"喷雾模块泵出口压力", 9.0},
      {"监控开关机", "关机"},
      {"S1开关/触头状态", "合闸"},
      {"S2开关/触头状态", "无效值"},
      {"主电选择", "S2"},
      {"回风高温告警", "告警"},
      {"烟感告警", "告警"},
      {"回风低温告警", "正常"},
  };
  for (const Member& m : members) {
    EXPECT_EQ(document[m.key], m.value) << name << ": " << m.key;
  }
  EXPECT_TRUE(document["AlertArray"]["回风高温告警"].asBool()) << name;
  EXPECT_FALSE(document["AlertArray"]["回风低温告警"].asBool()) << name;
  EXPECT_EQ(document.size(), 352u) << name;
}

// Blocks as "FIRST:COUNT,..." for the pymodbus reader.
std::string BlockList() {
  std::string list;
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    if (!list.empty()) list += ",";
    list += std::to_string(b.first) + ":" + std::to_string(b.count);
  }
  return list;
}

enum class Line { kPty, kTcp, kEmbedded };

class ToolsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes a register file and returns its path.
  std::string Registers(const std::map<int, uint16_t>& registers,
                        const std::string& name = "unit.registers") {
    WriteFile(Path(name), RegisterFileText(registers));
    return Path(name);
  }

  // Starts a simulated unit on `line` with `sim_args` (--registers, --fault) and returns the host
  // arguments that reach it; the embedded unit is the host's own --simulate.
  std::vector<std::string> Unit(Line line, const std::vector<std::string>& sim_args) {
    std::vector<std::string> args = sim_args;
    switch (line) {
      case Line::kEmbedded:
        args.insert(args.begin(), "--simulate");
        return args;
      case Line::kPty:
        args.insert(args.begin(), {"--pty", Path("unit" + std::to_string(units_.size()))});
        break;
      case Line::kTcp:
        args.insert(args.begin(), {"--tcp", "0"});
        break;
    }
    const std::string name = "sim" + std::to_string(units_.size());
    units_.push_back(
        std::make_unique<Child>(Tool("MORLA_SIM", args), Path(name + ".out"), Path(name + ".err")));
    Child& sim = *units_.back();
    if (!sim.WaitForOutput("listening on")) {
      ADD_FAILURE() << "the simulator did not start: " << sim.Err();
      return {};
    }
    const std::string out = sim.Out();
    if (line == Line::kPty) return {"--serial", args[1]};
    const std::size_t at = out.find("listening on tcp ") + 17;
    return {"--tcp", out.substr(at, out.find('\n', at) - at)};
  }

  // Runs a tool to its end.
  ToolRun RunTool(const char* tool, const std::vector<std::string>& args) {
    const std::string name = "run" + std::to_string(runs_++);
    Child child(Tool(tool, args), Path(name + ".out"), Path(name + ".err"));
    if (!child.started()) return {-1, "", "cannot start the tool"};
    const int status = child.Wait();
    return {status, child.Out(), child.Err()};
  }

  ToolRun Host(std::vector<std::string> link, const std::vector<std::string>& args) {
    link.insert(link.end(), args.begin(), args.end());
    return RunTool("MORLA_HOST", link);
  }

  morla_test::ScopedWorkDir dir_;
  std::vector<std::unique_ptr<Child>> units_;
  int runs_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Rounds and commands over each line

TEST_F(ToolsTest, RoundOverEachLineGivesDocumentTraceAndHistory) {
  struct Case {
    const char* name;
    Line line;
  };
  const Case cases[] = {
      {"RTU over a pseudo-terminal", Line::kPty},
      {"TCP on 127.0.0.1", Line::kTcp},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    const std::string trace = Path(std::string("trace-") + std::to_string(runs_));
    const std::string history = Path(std::string("history-") + std::to_string(runs_));
    const ToolRun run =
        Host(Unit(c.line, {"--registers", registers}),
             {"--data-id", "7", "--trace", trace, "--history", history, "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(run.out.find("round 1 at "), std::string::npos) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find("round 1 alarms: 回风高温告警"), std::string::npos) << c.name;
    EXPECT_NE(run.out.find("rvSize is 0\n"), std::string::npos) << c.name;
    ExpectUnitDocument(LastDocument(run.out), c.name);

    const std::vector<Json::Value> calls = TraceCalls(trace);
    const std::vector<Json::Value> reads = CallsNamed(calls, "modbus_read_registers");
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(morla::kBlockCount)) << c.name;
    for (int i = 0; i < morla::kBlockCount; ++i) {
      EXPECT_EQ(reads[i]["args"][0].asInt(), morla::kRegisterBlocks[i].first) << c.name;
      EXPECT_EQ(reads[i]["args"][1].asInt(), morla::kRegisterBlocks[i].count) << c.name;
    }
    const std::vector<Json::Value> sent = CallsNamed(calls, "SendSP");
    const std::vector<Json::Value> saved = CallsNamed(calls, "SaveDeviceHistory");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    ASSERT_EQ(saved.size(), 1u) << c.name;
    EXPECT_EQ(sent[0]["args"][0].asInt(), 5156) << c.name;
    EXPECT_EQ(sent[0]["args"][2].asInt(), 1031) << c.name;
    EXPECT_EQ(sent[0]["args"][3], Json::Value(false)) << c.name;
    const std::string hex = sent[0]["args"][1].asString();
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_EQ(saved[0]["args"][0].asString(), hex) << c.name;
    const std::string record = FromHex(hex);
    ASSERT_EQ(record.size(), morla::kRecordSize) << c.name;
    EXPECT_EQ(record.substr(0, 4), std::string("\x07\0\0\0", 4)) << c.name << ": data id";
    for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
      for (int reg = b.first; reg < b.first + b.count; ++reg) {
        const auto it = kUnitRegisters.find(reg);
        EXPECT_EQ(RecordWord(record, b.first, reg), it == kUnitRegisters.end() ? 0 : it->second)
            << c.name << ": register " << reg << " of block " << b.first;
      }
    }

    const std::vector<HistoryRow> rows = HistoryRows(history);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].data_id, 7) << c.name;
    EXPECT_EQ(rows[0].record, record) << c.name;
    EXPECT_EQ(rows[0].round_time.size(), 19u) << c.name << ": " << rows[0].round_time;
  }
}

TEST_F(ToolsTest, WritesAreJudgedFromTheUnitsEcho) {
  struct Case {
    const char* name;
    Line line;
    bool wrong_echo;
    std::string command;
    const char* member;  // read back in the round after the write
    Json::Value read_back;
    const char* trace_call;
    int expected_result;
  };
  const std::string setpoint = R"(310:{"signal_id":"150800310010","SetValue":"21.5"})";
  const Case cases[] = {
      {"start over RTU", Line::kPty, false, "320:140800280010", "监控开关机", "开机",
       "modbus_write_register", 1},
      {"start over TCP", Line::kTcp, false, "320:140800280010", "监控开关机", "开机",
       "modbus_write_register", 1},
      {"start with a wrong echo, RTU", Line::kPty, true, "320:140800280010", "监控开关机", "开机",
       "modbus_write_register", 3},
      {"start with a wrong echo, TCP", Line::kTcp, true, "320:140800280010", "监控开关机", "开机",
       "modbus_write_register", 3},
      {"set point over RTU", Line::kPty, false, setpoint, "温度设定点", 21.5,
       "modbus_write_register", 1},
      {"raw multiple write over TCP", Line::kTcp, false, "210:1280,0,5", "回风低温告警", "告警",
       "modbus_write_registers", 1},
      {"raw multiple write with a wrong echo", Line::kPty, true, "210:1280,0,5", "回风低温告警",
       "告警", "modbus_write_registers", 3},
      {"raw single write over RTU", Line::kPty, false, "206:1354,0", "烟感告警", "正常",
       "modbus_write_register", 1},
      // Exception 02: a failed exchange, never handed to the device, so the result stays -1.
      {"write outside the register blocks", Line::kTcp, false, "206:2000,1", "监控开关机", "关机",
       "modbus_write_register", -1},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    std::vector<std::string> sim_args = {"--registers", registers};
    if (c.wrong_echo) sim_args.insert(sim_args.end(), {"--fault", FaultArgument(FaultKind::kEcho)});
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const ToolRun run = Host(Unit(c.line, sim_args), {"--trace", trace, "round", "cmd", c.command,
                                                      "cmd", "0", "round", "cmd", "803"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(run.out.find("output " + std::to_string(c.expected_result) + "\n"), std::string::npos)
        << c.name << ": " << run.out;
    const bool failed = c.expected_result == -1;
    EXPECT_EQ(
        run.out.find("SPModbus get error\ncommand " + c.command.substr(0, 3) +
                     " exchange failed: write of 2000: Illegal data address (exception 02)") !=
            std::string::npos,
        failed)
        << c.name << ": " << run.out;
    EXPECT_EQ(LastDocument(run.out)[c.member], c.read_back) << c.name;
    const std::vector<Json::Value> calls = TraceCalls(trace);
    EXPECT_EQ(CallsNamed(calls, c.trace_call).size(), 1u) << c.name;
    EXPECT_FALSE(CallsNamed(calls, "OpenPort").empty()) << c.name;
  }
}

TEST_F(ToolsTest, FailedRoundsAreReportedAndTheNextRoundGoesOn) {
  struct Case {
    const char* name;
    Line line;
    std::string fault;
    std::vector<std::string> expected;  // in order in the output
    std::vector<std::string> absent;
    std::size_t saved_rounds;
  };
  // A round is 15 requests: dropping every 16th leaves the second round without its first answer.
  const Case cases[] = {
      {"every 16th request unanswered, RTU",
       Line::kPty,
       FaultArgument(FaultKind::kDrop, 16),
       {"round 1 at ",
        "SPModbus get error\nround 2 failed: read of 1 (1 register): ", "round 3 at "},
       {"round 1 failed", "round 3 failed"},
       2},
      {"every 16th request unanswered, TCP",
       Line::kTcp,
       FaultArgument(FaultKind::kDrop, 16),
       {"round 1 at ", "round 2 failed: read of 1 (1 register): ", "round 3 at "},
       {"round 1 failed", "round 3 failed"},
       2},
      {"answers later than the timeout",
       Line::kPty,
       FaultArgument(FaultKind::kDelay, 500),
       {"round 1 failed: read of 1 (1 register): Connection timed out", "round 3 failed: "},
       {"round 1 at ", "round 2 at ", "round 3 at "},
       0},
      {"answers late but within the timeout",
       Line::kTcp,
       FaultArgument(FaultKind::kDelay, 20),
       {"round 1 at ", "round 2 at ", "round 3 at "},
       {"failed"},
       3},
      {"exception on register 1024",
       Line::kPty,
       FaultArgument(FaultKind::kException, 1024),
       {"round 1 failed: read of 1024 (1 register): ", "(exception 04)",
        "round 2 failed: read of 1024"},
       {"round 1 at ", "round 3 at "},
       0},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    const std::string history = Path("history-" + std::to_string(runs_));
    const ToolRun run =
        Host(Unit(c.line, {"--registers", registers, "--fault", c.fault}),
             {"--timeout-ms", "300", "--rounds", "3", "--interval", "0", "--history", history});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    std::size_t at = 0;
    for (const std::string& text : c.expected) {
      const std::size_t found = run.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": '" << text << "' in\n" << run.out;
      if (found != std::string::npos) at = found;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(HistoryRows(history).size(), c.saved_rounds) << c.name;
  }
}

TEST_F(ToolsTest, ExamplesReportAlarmsAndCheckAnalogValuesInEachMode) {
  struct Case {
    const char* name;
    const char* settings;
    std::size_t alarm_states;  // CheckThresholdBool
    std::size_t active_states;
    std::size_t limit_checks;   // CheckThreshold
    std::size_t value_reports;  // CheckAOReport
    const char* log_line;
  };
  // The built-in unit: return air 24.5 °C and 45.2 %, the filter-clogged alarm active.
  const Case cases[] = {
      {"configuration-file mode", "settings-mode1.json", 196, 1, 15, 2,
       "alarmSignalIdMap_ 滤网堵塞告警 : 140300230010\n"},
      {"keyed alarm-ID mode", "settings-mode3.json", 0, 0, 0, 0,
       "velmar:return_air_temperature_1:0406001;140600011;1; level:0 value:0\n"},
      // Upper, second upper and lower rule of the temperature, upper and lower of the humidity;
      // 24.5 °C has reached the first upper limit of 24.
      {"threshold-rule mode", "settings-mode5.json", 5, 1, 0, 0, "InitSetting 1 b_mode_:5\n"},
  };
  const std::string examples = Env("MORLA_EXAMPLES");
  const std::vector<std::string> unit = Unit(Line::kPty, {});
  for (const Case& c : cases) {
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const ToolRun run = Host(
        unit, {"--workdir", examples, "--settings", examples + "/" + c.settings,
               "--report-settings", examples + "/report-settings.json", "--trace", trace, "round"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(run.out.find(c.log_line), std::string::npos) << c.name << ": " << run.out;
    const std::vector<Json::Value> calls = TraceCalls(trace);
    const std::vector<Json::Value> states = CallsNamed(calls, "CheckThresholdBool");
    EXPECT_EQ(states.size(), c.alarm_states) << c.name;
    std::size_t active = 0;
    for (const Json::Value& call : states) active += call["args"][5].asBool() ? 1 : 0;
    EXPECT_EQ(active, c.active_states) << c.name;
    EXPECT_EQ(CallsNamed(calls, "CheckThreshold").size(), c.limit_checks) << c.name;
    EXPECT_EQ(CallsNamed(calls, "CheckAOReport").size(), c.value_reports) << c.name;
    EXPECT_NE(run.out.find("round 1 reported: " + std::to_string(c.alarm_states) +
                           " alarm states (" + std::to_string(c.active_states) + " active), " +
                           std::to_string(c.limit_checks) + " limit checks, " +
                           std::to_string(c.value_reports) + " value reports\n"),
              std::string::npos)
        << c.name << ": " << run.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Independent peers

TEST_F(ToolsTest, PymodbusClientReadsEveryBlockFromTheSimulator) {
  struct Case {
    const char* name;
    Line line;
    const char* python_option;
  };
  const Case cases[] = {
      {"TCP", Line::kTcp, "--tcp"},
      {"RTU over a pseudo-terminal", Line::kPty, "--serial"},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    const std::vector<std::string> link = Unit(c.line, {"--registers", registers});
    ASSERT_EQ(link.size(), 2u) << c.name;
    Child reader(
        Python("pymodbus_read_blocks.py", {c.python_option, link[1], "--blocks", BlockList()}),
        Path("reader.out"), Path("reader.err"));
    ASSERT_EQ(reader.Wait(), 0) << c.name << ": " << reader.Err();
    std::istringstream lines(reader.Out());
    int read = 0;
    for (std::string line; std::getline(lines, line); ++read) {
      const int reg = std::stoi(line.substr(0, line.find('=')));
      const int value = std::stoi(line.substr(line.find('=') + 1));
      const auto it = kUnitRegisters.find(reg);
      EXPECT_EQ(value, it == kUnitRegisters.end() ? 0 : it->second)
          << c.name << ": register " << reg;
    }
    EXPECT_EQ(read, morla::kRegisterCount) << c.name;
  }
}

TEST_F(ToolsTest, HostAgainstPymodbusServerGivesTheSameDocumentAsAgainstTheSimulator) {
  const std::string registers = Registers(kUnitRegisters);
  Child server(Python("pymodbus_server.py", {registers}), Path("server.out"), Path("server.err"));
  ASSERT_TRUE(server.WaitForOutput("listening on tcp ")) << server.Err();
  const std::string out = server.Out();
  const std::size_t at = out.find("listening on tcp ") + 17;
  const std::string address = out.substr(at, out.find('\n', at) - at);

  const ToolRun against_peer = Host({"--tcp", address}, {"round", "cmd", "801"});
  const ToolRun against_sim =
      Host(Unit(Line::kTcp, {"--registers", registers}), {"round", "cmd", "801"});
  ASSERT_EQ(against_peer.status, 0) << against_peer.err;
  ASSERT_EQ(against_sim.status, 0) << against_sim.err;
  Json::Value peer = LastDocument(against_peer.out);
  Json::Value sim = LastDocument(against_sim.out);
  ExpectUnitDocument(peer, "pymodbus server");
  // The rounds ran at different moments; everything else must agree.
  peer.removeMember("更新时间");
  sim.removeMember("更新时间");
  EXPECT_EQ(peer, sim);
}

// ---------------------------------------------------------------------------------------------
// History

TEST_F(ToolsTest, HostKilledMidRunLeavesAReadableHistoryOfEveryReportedRound) {
  std::vector<std::string> args = Unit(Line::kPty, {});
  args.insert(args.end(), {"--interval", "0", "--history", Path("h.db")});
  Child host(Tool("MORLA_HOST", args), Path("host.out"), Path("host.err"));
  ASSERT_TRUE(host.WaitForOutput("round 8 at ")) << host.Err();
  host.Signal(SIGKILL);
  EXPECT_EQ(host.Wait(), 128 + SIGKILL);
  const int reported = CountOf(host.Out(), " alarms: ");

  std::string integrity;
  const std::vector<HistoryRow> rows = HistoryRows(Path("h.db"), &integrity);
  EXPECT_EQ(integrity, "ok");
  // Every round reported was saved first; a round killed after its save may not be reported.
  EXPECT_GE(static_cast<int>(rows.size()), reported);
  EXPECT_LE(static_cast<int>(rows.size()), reported + 1);
  for (const HistoryRow& row : rows) {
    EXPECT_EQ(row.data_id, 1);
    EXPECT_EQ(row.record.size(), morla::kRecordSize);
    EXPECT_EQ(RecordWord(row.record, 768, 768), 240) << "the built-in set point";
  }
}

TEST_F(ToolsTest, SavedRecordIsGivenBackAtStart) {
  const std::string history = Path("h.db");
  const ToolRun first = Host(Unit(Line::kPty, {"--registers", Registers(kUnitRegisters)}),
                             {"--history", history, "--data-id", "9", "round"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(HistoryRows(history).size(), 1u);
  const std::string saved = HistoryRows(history)[0].record;
  WriteFile(Path("record.bin"), saved);
  WriteFile(Path("short.bin"), saved.substr(0, saved.size() - 1));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* line;
    bool restored;
  };
  const Case cases[] = {
      {"--resume",
       {"--history", history, "--resume"},
       "resume: newest saved record of data id 9 given back, LoadFromCache result 1",
       true},
      {"--cache with a whole record",
       {"--cache", Path("record.bin")},
       "cache: 1031 bytes given back, LoadFromCache result 1",
       true},
      {"--cache with a short record",
       {"--cache", Path("short.bin")},
       "cache: 1030 bytes given back, LoadFromCache result 0",
       false},
  };
  // The unit now serves other values, so the document shows where its values came from.
  const std::vector<std::string> other_unit =
      Unit(Line::kPty, {"--registers", Registers({{256, 111}}, "other.registers")});
  for (const Case& c : cases) {
    const std::string trace = Path("trace-" + std::to_string(runs_));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-id", "9", "--trace", trace, "cmd", "801"});
    const ToolRun run = Host(other_unit, args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << ": " << run.out;
    const std::vector<Json::Value> sent = CallsNamed(TraceCalls(trace), "SendSP");
    if (c.restored) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      const std::string record = FromHex(sent[0]["args"][1].asString());
      EXPECT_EQ(record.substr(0, 1024), saved.substr(0, 1024)) << c.name;
      EXPECT_EQ(LastDocument(run.out)["1#回风温度"], Json::Value(25.299999237060547)) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
  // The resumed record was handed over again, so it was saved again.
  EXPECT_EQ(HistoryRows(history).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Errors a user can make

TEST_F(ToolsTest, MalformedRegisterFilesAreRefusedWithFileAndLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // after "FILE:"
  };
  const Case cases[] = {
      {"value too large", "256=1\n256=70000\n", "2: value 70000 is outside 0..65535"},
      {"register outside the blocks", "# unit\n9999=1\n", "2: register 9999 is not in any"},
      {"register in a gap between blocks", "281=5\n", "1: register 281 is not in any"},
      {"no equals sign", "256\n", "1: expected register=value, got '256'"},
      {"register not a number", "abc=1\n", "1: register 'abc' is not a decimal number"},
      {"negative value", "256=-1\n", "1: value '-1' is not a decimal number"},
      {"hexadecimal value", "\n\n256=0x10\n", "3: value '0x10' is not a decimal number"},
      {"missing value", "256=\n", "1: value '' is not a decimal number"},
      {"value with more digits than any number", "256=99999999999999999999\n",
       "1: value 99999999999999999999 is outside 0..65535"},
      {"control bytes", "\x01\x02=5\n", "1: register '\x01\x02' is not a decimal number"},
  };
  for (const Case& c : cases) {
    const std::string file = Path("bad.registers");
    WriteFile(file, c.text);
    const ToolRun sim = RunTool("MORLA_SIM", {"--tcp", "0", "--registers", file});
    const ToolRun host = Host({"--simulate", "--registers", file}, {"round"});
    for (const ToolRun& run : {sim, host}) {
      EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
      EXPECT_NE(run.err.find(file + ":" + c.error), std::string::npos) << c.name << ": " << run.err;
      EXPECT_EQ(CountOf(run.err, "\n"), 1) << c.name << ": " << run.err;
    }
    EXPECT_EQ(host.out.find("round 1"), std::string::npos) << c.name;
  }
}

// Each refusal is one line on standard error with its exit status, before any round, and the
// history that the run was given keeps every row it had.
TEST_F(ToolsTest, BadFilesAndArgumentsEndWithOneLineAndTheirStatus) {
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
  const std::string not_a_database = "these bytes are not a database\n";
  dir_.Write("not-a-database", not_a_database);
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
    const char* error;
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
       "registers-dir: read error"},
      {"cache file missing", {"--cache", Path("none.bin")}, 1, "cannot read the cache file"},
      {"history not a database",
       {"--history", Path("not-a-database")},
       1,
       "not-a-database: file is not a database"},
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
      {"unknown option", {"--colour"}, 2, "unknown or incomplete option '--colour'"},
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
      {"unknown parity", {"--parity", "X"}, 2, "--parity expects N, E or O"},
      {"rounds and actions", {"--rounds", "2"}, 2, "--rounds polls without actions"},
      {"resume without a history", {"--resume"}, 2, "--resume needs --history", true, false},
      {"resume and a cache",
       {"--resume", "--cache", Path("none.bin")},
       2,
       "give --resume or --cache, not both"},
      {"registers for a serial unit",
       {"--serial", Path("unit0"), "--registers", Path("none.registers")},
       2,
       "--registers and --fault belong to --simulate"},
      {"TCP without a port", {"--tcp", "localhost"}, 2, "--tcp expects HOST:PORT"},
      {"two links", {"--simulate", "--tcp", "127.0.0.1:502"}, 2, "at most one of"},
      {"unknown fault", {"--simulate", "--fault", "melt"}, 2, "unknown fault 'melt'"},
      {"fault without its number", {"--simulate", "--fault", "drop"}, 2, "expected drop:N"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    if (c.history) args = {"--history", history};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.round) args.push_back("round");
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("morla-host: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(CountOf(run.err, "\n"), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("round 1"), std::string::npos) << c.name << ": " << run.out;
    const std::vector<HistoryRow> after = HistoryRows(history);
    ASSERT_EQ(after.size(), before.size()) << c.name;
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].record, before[i].record) << c.name << ": row " << i;
    }
  }
  EXPECT_EQ(ReadAll(Path("not-a-database")), not_a_database) << "a file that is no history";
}

TEST_F(ToolsTest, SimulatorRefusesUnusableArgumentsWithOneLine) {
  dir_.Write("a-file", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no line", {}, 2, "give exactly one of --serial, --tcp and --pty"},
      {"two lines", {"--tcp", "0", "--pty", Path("link")}, 2, "give exactly one of"},
      {"argument that is no option", {"--tcp", "0", "extra"}, 2, "unexpected argument 'extra'"},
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
  for (const Case& c : cases) {
    const ToolRun run = RunTool("MORLA_SIM", c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("morla-sim: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(CountOf(run.err, "\n"), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << c.name << ": " << run.out;
  }
  EXPECT_EQ(ReadAll(Path("a-file")), "") << "the file stays as it was";
}

TEST_F(ToolsTest, RefusedSettingsLoseNothingInTheHistory) {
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

TEST_F(ToolsTest, SimulatorHelpListsEveryFaultTriggerAndRefusesBadOnes) {
  const ToolRun help = RunTool("MORLA_SIM", {"--help"});
  ASSERT_EQ(help.status, 0);
  for (const morla_tools::FaultTrigger& t : morla_tools::kFaultTriggers) {
    EXPECT_NE(help.out.find(t.help), std::string::npos) << t.name;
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

// ---------------------------------------------------------------------------------------------
// Faults on the serial line: one broken exchange, then the rounds go on

// The lines of `out` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The documents of every "output {...}" line of a host's output, in order.
std::vector<Json::Value> Documents(const std::string& out) {
  std::vector<Json::Value> documents;
  for (const std::string& line : LinesStarting(out, "output {")) {
    documents.push_back(ParseJson(line.substr(7)));
  }
  return documents;
}

// The records a run handed over, as the trace shows them; each must also be a row of the
// history, in the same order, and nothing else may be.
std::vector<std::string> CheckRecordsSaved(const std::string& trace, const std::string& history,
                                           const std::string& name) {
  std::vector<std::string> records;
  const std::vector<Json::Value> calls = TraceCalls(trace);
  for (const Json::Value& call : CallsNamed(calls, "SendSP")) {
    records.push_back(FromHex(call["args"][1].asString()));
  }
  const std::vector<Json::Value> saved = CallsNamed(calls, "SaveDeviceHistory");
  EXPECT_EQ(saved.size(), records.size()) << name << ": every record handed over is saved";
  const std::vector<HistoryRow> rows = HistoryRows(history);
  EXPECT_EQ(rows.size(), records.size()) << name;
  for (std::size_t i = 0; i < rows.size() && i < records.size(); ++i) {
    EXPECT_EQ(rows[i].record, records[i]) << name << ": history row " << i;
  }
  return records;
}

// The word of register `reg` in the image of `device`.
uint16_t ImageRegister(const morla_test::ProbedMORLA& device, int reg) {
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    if (reg < b.first || reg >= b.first + b.count) continue;
    uint16_t word;
    std::memcpy(
        &word,
        reinterpret_cast<const unsigned char*>(&device.data_) + morla::RecordOffset(b.first, reg),
        sizeof word);
    return word;
  }
  return 0xFFFF;
}

// Each round fault hits the fifth read of the second round (the block of register 287), after two
// writes have changed register 256 (in the second block, read before the fault) and register 768
// (in the seventh, not read). The host reports the round on one line, hands over no record for it
// and keeps the document of the first round; the third round is complete. The same exchanges with
// the device in this process show its image: the new 256, the old 768.
TEST_F(ToolsTest, FaultsOfOneReadFailThatRoundAloneOverRtu) {
  // Round 1 is requests 1 to 15, the writes 16 and 17; the second round's fifth read is 22.
  const std::string every = FaultArgument(FaultKind::kEvery, 22);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    const char* reason;  // after "round 2 failed: read of 287 (79 registers): "
  };
  const Case cases[] = {
      {"no answer", {FaultArgument(FaultKind::kDrop, 22)}, "Connection timed out"},
      // Later than the 300 ms timeout, but before the link's wait of one more timeout is over.
      {"answer later than the timeout",
       {FaultArgument(FaultKind::kDelay, 450), every},
       "Connection timed out"},
      {"exception 04",
       {FaultArgument(FaultKind::kException, 287), every},
       "Slave device or server failure (exception 04)"},
      {"damaged CRC", {FaultArgument(FaultKind::kDamagedCrc), every}, "Invalid CRC"},
      {"truncated answer", {FaultArgument(FaultKind::kTruncated), every}, "Connection timed out"},
      {"noise before the answer", {FaultArgument(FaultKind::kGarbage), every}, "Invalid CRC"},
      {"answer from another slave",
       {FaultArgument(FaultKind::kOtherSlave), every},
       "Response not from requested slave"},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    std::vector<std::string> sim_args = {"--registers", registers};
    for (const std::string& fault : c.faults) sim_args.insert(sim_args.end(), {"--fault", fault});
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const std::string history = Path("history-" + std::to_string(runs_));
    const ToolRun run =
        Host(Unit(Line::kPty, sim_args),
             {"--timeout-ms", "300", "--trace", trace, "--history", history, "round", "cmd",
              "206:256,300", "cmd", "206:768,250", "round", "cmd", "801", "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(LinesStarting(run.out, "round 2 failed: "),
              std::vector<std::string>{std::string("round 2 failed: read of 287 (79 registers): ") +
                                       c.reason})
        << c.name << ":\n"
        << run.out;
    EXPECT_EQ(LinesStarting(run.out, "round 1 at ").size(), 1u) << c.name << ": " << run.out;
    EXPECT_EQ(LinesStarting(run.out, "round 3 at ").size(), 1u) << c.name << ": " << run.out;
    EXPECT_EQ(CountOf(run.out, " failed: "), 1) << c.name << ": " << run.out;

    // The document is that of the last complete round.
    const std::vector<Json::Value> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 2u) << c.name;
    EXPECT_EQ(documents[0]["1#回风温度"], Json::Value(25.299999237060547)) << c.name;
    EXPECT_EQ(documents[0]["温度设定点"], Json::Value(23.5)) << c.name;
    EXPECT_EQ(documents[1]["1#回风温度"], Json::Value(30.0)) << c.name << ": the next round";
    EXPECT_EQ(documents[1]["温度设定点"], Json::Value(25.0)) << c.name << ": the next round";

    const std::vector<std::string> records = CheckRecordsSaved(trace, history, c.name);
    ASSERT_EQ(records.size(), 2u) << c.name << ": rounds 1 and 3 only";
    EXPECT_EQ(RecordWord(records[0], 768, 768), 235) << c.name;
    EXPECT_EQ(RecordWord(records[1], 256, 256), 300) << c.name;
    EXPECT_EQ(RecordWord(records[1], 768, 768), 250) << c.name;

    const std::vector<std::string> unit = Unit(Line::kPty, sim_args);
    ASSERT_EQ(unit.size(), 2u) << c.name;
    morla_tools::LinkSettings settings;
    settings.device = unit[1];
    settings.timeout_ms = 300;
    morla_tools::LibmodbusLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.Open(settings, &error)) << c.name << ": " << error;
    std::vector<std::string> events;
    morla_test::RecordingHost recorder(&events);
    morla_test::ProbedMORLA device;
    device.InstallHostServices(&recorder);
    device.InstallModbusLink(&link);
    morla_test::CaptureStdout([&] {
      const auto round = [&] {
        device.RefreshStatus();
        return device.ServeRequests().kind;
      };
      const auto write = [&](int reg, int value) {
        unsigned char input[] = {
            static_cast<unsigned char>(reg), static_cast<unsigned char>(reg >> 8),
            static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
        int length = 0;
        device.DeviceIoControl(206, input, sizeof input, nullptr, 0, length);
        return device.ServeRequests().kind;
      };
      EXPECT_EQ(round(), SPModbus::Outcome::kEnded) << c.name;
      EXPECT_EQ(write(256, 300), SPModbus::Outcome::kEnded) << c.name;
      EXPECT_EQ(write(768, 250), SPModbus::Outcome::kEnded) << c.name;
      EXPECT_EQ(round(), SPModbus::Outcome::kFailed) << c.name;
      EXPECT_EQ(ImageRegister(device, 256), 300) << c.name << ": read before the fault";
      EXPECT_EQ(ImageRegister(device, 768), 235) << c.name << ": not read in the broken round";
      EXPECT_EQ(recorder.sent.size(), 1u) << c.name;
      EXPECT_EQ(round(), SPModbus::Outcome::kEnded) << c.name;
      EXPECT_EQ(ImageRegister(device, 768), 250) << c.name << ": the next round";
      EXPECT_EQ(recorder.sent.size(), 2u) << c.name;
      EXPECT_EQ(recorder.histories.size(), 2u) << c.name;
    });
    device.InstallModbusLink(nullptr);
    device.InstallHostServices(nullptr);
  }
}

// A write whose exchange fails or whose echo is wrong is judged on its own; the round after it is
// complete either way.
TEST_F(ToolsTest, FaultsOfAWriteLeaveTheNextRoundCompleteOverRtu) {
  // Round 1 is requests 1 to 15; the write is request 16.
  const std::string every = FaultArgument(FaultKind::kEvery, 16);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::string command;
    const char* failure;  // the "command ... exchange failed: " line, or nullptr
    int result;           // of the query after the write
    const char* member;   // read back by the next round
    Json::Value read_back;
  };
  const std::string set_point = "206:768,250";
  const Case cases[] = {
      {"exception 02 on a single write",
       {},
       "206:2000,1",
       "command 206 exchange failed: write of 2000: Illegal data address (exception 02)",
       -1,
       "温度设定点",
       23.5},
      {"exception 02 on a multiple write",
       {},
       "210:1405,1,2",
       "command 210 exchange failed: write of 1405 (2 registers): Illegal data address "
       "(exception 02)",
       -1,
       "温度设定点",
       23.5},
      {"wrong echo on a single write",
       {FaultArgument(FaultKind::kEcho)},
       set_point,
       nullptr,
       3,
       "温度设定点",
       25.0},
      {"wrong echo on a multiple write",
       {FaultArgument(FaultKind::kEcho)},
       "210:1280,0,5",
       nullptr,
       3,
       "回风低温告警",
       "告警"},
      // Dropped before the unit stores it.
      {"no answer to a write",
       {FaultArgument(FaultKind::kDrop, 16)},
       set_point,
       "command 206 exchange failed: write of 768: Connection timed out",
       -1,
       "温度设定点",
       23.5},
      {"damaged CRC on a write",
       {FaultArgument(FaultKind::kDamagedCrc), every},
       set_point,
       "command 206 exchange failed: write of 768: Invalid CRC",
       -1,
       "温度设定点",
       25.0},
      {"write answered by another slave",
       {FaultArgument(FaultKind::kOtherSlave), every},
       set_point,
       "command 206 exchange failed: write of 768: answer from another slave",
       -1,
       "温度设定点",
       25.0},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    std::vector<std::string> sim_args = {"--registers", registers};
    for (const std::string& fault : c.faults) sim_args.insert(sim_args.end(), {"--fault", fault});
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const std::string history = Path("history-" + std::to_string(runs_));
    const ToolRun run = Host(Unit(Line::kPty, sim_args),
                             {"--timeout-ms", "300", "--trace", trace, "--history", history,
                              "round", "cmd", c.command, "cmd", "0", "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::vector<std::string> failures = LinesStarting(run.out, "command ");
    EXPECT_EQ(CountOf(run.out, "exchange failed: "), c.failure == nullptr ? 0 : 1)
        << c.name << ": " << run.out;
    if (c.failure != nullptr) {
      EXPECT_NE(run.out.find(std::string("\n") + c.failure + "\n"), std::string::npos)
          << c.name << ": " << run.out;
    }
    EXPECT_NE(
        run.out.find("command 0 result 0 length 4\noutput " + std::to_string(c.result) + "\n"),
        std::string::npos)
        << c.name << ": " << run.out;
    EXPECT_EQ(LinesStarting(run.out, "round 2 at ").size(), 1u) << c.name << ": " << run.out;
    EXPECT_EQ(CountOf(run.out, "round 2 failed"), 0) << c.name;
    EXPECT_EQ(LastDocument(run.out)[c.member], c.read_back) << c.name;
    EXPECT_EQ(CheckRecordsSaved(trace, history, c.name).size(), 2u) << c.name;
  }
}

// The simulator is stopped mid-run and, after the host has found the line gone, a new one takes
// over the same link name (the same TCP port): the host reports the rounds that fail, one line
// each, opens the line again and goes on.
TEST_F(ToolsTest, LineThatVanishesAndComesBackIsOpenedAgain) {
  struct Case {
    const char* name;
    Line line;
    const char* reopen;  // the failure while the line is gone, before the port's name
  };
  const Case cases[] = {
      {"serial device over a pseudo-terminal", Line::kPty, ": cannot reopen serial port "},
      {"TCP connection", Line::kTcp, ": cannot reconnect to "},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    const std::string run = std::to_string(runs_++);
    std::vector<std::string> link = Unit(c.line, {"--registers", registers});
    ASSERT_EQ(link.size(), 2u) << c.name;
    const std::string trace = Path("trace-" + run);
    const std::string history = Path("history-" + run);
    Child host(Tool("MORLA_HOST", {link[0], link[1], "--timeout-ms", "200", "--interval", "0.1",
                                   "--trace", trace, "--history", history}),
               Path("host-" + run + ".out"), Path("host-" + run + ".err"));
    ASSERT_TRUE(host.WaitForOutput("round 2 at ")) << c.name << ": " << host.Err();
    units_.back()->Signal(SIGTERM);
    EXPECT_EQ(units_.back()->Wait(), 0) << c.name;
    ASSERT_TRUE(host.WaitForOutput(c.reopen + link[1] + ": ")) << c.name << ": " << host.Out();
    const std::vector<std::string> again =
        c.line == Line::kPty
            ? std::vector<std::string>{"--pty", link[1]}
            : std::vector<std::string>{"--tcp", link[1].substr(link[1].rfind(':') + 1)};
    Child second(Tool("MORLA_SIM", {again[0], again[1], "--registers", registers}),
                 Path("sim-again-" + run + ".out"), Path("sim-again-" + run + ".err"));
    ASSERT_TRUE(second.WaitForOutput("listening on")) << c.name << ": " << second.Err();
    const auto complete_after_failure = [](const std::string& out) {
      const std::size_t failed = out.find(" failed: ");
      if (failed == std::string::npos) return false;
      const std::size_t next = out.find("\nround ", failed);
      return next != std::string::npos && out.find(" alarms: ", next) != std::string::npos &&
             out.find(" reported: ", out.find(" alarms: ", next)) != std::string::npos;
    };
    ASSERT_TRUE(host.WaitUntil(complete_after_failure)) << c.name << ": " << host.Out();
    host.Signal(SIGTERM);
    ASSERT_EQ(host.Wait(), 0) << c.name << ": " << host.Err();

    // Every round is either complete or failed on one line of its own, in order.
    const std::string out = host.Out();
    long expected = 1;
    long complete = 0;
    for (const std::string& line : LinesStarting(out, "round ")) {
      if (line.find(" alarms: ") != std::string::npos ||
          line.find(" reported: ") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(line.rfind("round " + std::to_string(expected) + " ", 0), 0u)
          << c.name << ": " << line << "\n"
          << out;
      const bool failed = line.find(" failed: ") != std::string::npos;
      EXPECT_TRUE(failed || line.find(" at ") != std::string::npos) << c.name << ": " << line;
      if (!failed) ++complete;
      ++expected;
    }
    EXPECT_GE(complete, 3) << c.name << ": " << out;
    EXPECT_EQ(CountOf(host.Err(), "\n"), 0) << c.name << ": " << host.Err();
    // Only complete rounds hand over a record; a stop lets the round under way finish.
    EXPECT_EQ(CheckRecordsSaved(trace, history, c.name).size(), static_cast<std::size_t>(complete))
        << c.name;
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The host's own simulated unit

// --simulate runs the simulator on a second thread of the host. The other tests use a simulator
// process of their own, so that they also run where a user-mode emulator cannot run threads.
TEST_F(ToolsTest, SimulateRunsTheUnitInsideTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> unit;
    std::vector<std::string> actions;
    std::vector<std::string> expected;  // in order in the output
    const char* supervision;            // "监控开关机" in the last document, or nullptr
  };
  const std::string registers = Registers(kUnitRegisters);
  const std::vector<std::string> start = {"round", "cmd", "320:140800280010", "cmd", "0", "round",
                                          "cmd",   "801"};
  const Case cases[] = {
      {"start confirmed from the echo",
       {"--registers", registers},
       start,
       {"round 1 at ", "round 1 alarms: 回风高温告警, 烟感告警\n", "command 320 result 0",
        "output 1\n", "round 2 at "},
       "开机"},
      {"start with a wrong echo",
       {"--registers", registers, "--fault", FaultArgument(FaultKind::kEcho)},
       start,
       {"round 1 at ", "output 3\n", "round 2 at "},
       "开机"},
      {"a dropped answer fails one round",
       {"--fault", FaultArgument(FaultKind::kDrop, 16), "--timeout-ms", "300"},
       {"round", "round", "round"},
       {"round 1 at ", "round 2 failed: read of 1 (1 register): ", "round 3 at "},
       nullptr},
      {"the built-in running unit",
       {},
       {"round", "cmd", "801"},
       {"set points 24.0 °C 45.0 %, unit 开启, supervision 开机\n",
        "round 1 alarms: 滤网堵塞告警\n"},
       "开机"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.unit.begin(), c.unit.end());
    args.insert(args.end(), c.actions.begin(), c.actions.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    std::size_t at = 0;
    for (const std::string& text : c.expected) {
      const std::size_t found = run.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": '" << text << "' in\n" << run.out;
      if (found != std::string::npos) at = found;
    }
    if (c.supervision != nullptr) {
      EXPECT_EQ(LastDocument(run.out)["监控开关机"], Json::Value(c.supervision)) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The link in this process, against a simulator process on a pseudo-terminal: what the device is
// handed as the answer.

TEST_F(ToolsTest, LinkHandsTheDeviceTheEchoAsTheUnitSentIt) {
  struct Case {
    const char* name;
    std::vector<std::string> unit;
    ModbusRequest request;
    bool ok;
    std::vector<unsigned short> response;  // leading values
    const char* error;
  };
  const std::vector<std::string> wrong_echo = {"--fault", FaultArgument(FaultKind::kEcho)};
  const ModbusRequest read_set_points{ModbusRequest::kReadHolding, 768, 2, {}};
  const ModbusRequest start{ModbusRequest::kWriteSingle, 1024, 1, {21}};
  const ModbusRequest rules{ModbusRequest::kWriteMultiple, 1280, 3, {0, 1, 2}};
  const Case cases[] = {
      {"read", {}, read_set_points, true, {240, 10}, ""},
      {"single write", {}, start, true, {21}, ""},
      {"single write, wrong echo", wrong_echo, start, true, {22}, ""},
      {"multiple write", {}, rules, true, {16, 3}, ""},
      {"multiple write, wrong echo", wrong_echo, rules, true, {16, 4}, ""},
      {"write outside the blocks",
       {},
       {ModbusRequest::kWriteSingle, 2000, 1, {1}},
       false,
       {},
       "write of 2000: Illegal data address (exception 02)"},
      {"read with an exception",
       {"--fault", FaultArgument(FaultKind::kException, 1024)},
       {ModbusRequest::kReadHolding, 1024, 1, {}},
       false,
       {},
       "read of 1024 (1 register): Slave device or server failure (exception 04)"},
      {"write without an answer",
       {"--fault", FaultArgument(FaultKind::kDrop, 1)},
       start,
       false,
       {},
       "write of 1024: Connection timed out"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> unit = Unit(Line::kPty, c.unit);
    ASSERT_EQ(unit.size(), 2u) << c.name;
    morla_tools::LinkSettings settings;
    settings.device = unit[1];
    settings.timeout_ms = 300;
    morla_tools::LibmodbusLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.Open(settings, &error)) << c.name << ": " << error;
    unsigned short response[ModbusLink::kResponseCapacity] = {};
    EXPECT_EQ(link.Transact(c.request, response, &error), c.ok) << c.name << ": " << error;
    for (std::size_t i = 0; i < c.response.size(); ++i) {
      EXPECT_EQ(response[i], c.response[i]) << c.name << ": value " << i;
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    units_.back()->Signal(SIGTERM);
    EXPECT_EQ(units_.back()->Wait(), 0) << c.name << ": the simulator stops on SIGTERM";
  }
}

}  // namespace
