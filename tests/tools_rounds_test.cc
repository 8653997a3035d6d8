// The bench host and the unit simulator, end to end: rounds and writes over real Modbus RTU on
// pseudo-terminals, Modbus TCP on 127.0.0.1 and the host's own simulated unit, independent pymodbus
// peers, the trace and the SQLite history.
//
// Every process a test needs is started by the test and stopped by its own pid; TCP ports are
// picked by the system (port 0) and read back from the simulator's first line.
#include <gmock/gmock.h>
#include <json/value.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/morla_data.h"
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

// ---------------------------------------------------------------------------------------------
// Rounds and commands over each line

class RoundsToolTest : public ToolsTest {};

TEST_F(RoundsToolTest, RoundOverEachLineGivesDocumentTraceAndHistory) {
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
        Host(Unit(c.line, {"--empty", "--registers", registers}),
             {"--data-id", "7", "--trace", trace, "--history", history, "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_THAT(run.out, HasSubstr("round 1 at ")) << c.name << ": " << run.out;
    EXPECT_THAT(run.out, HasSubstr("round 1 alarms: 回风高温告警")) << c.name;
    EXPECT_THAT(run.out, HasSubstr("rvSize is 0\n")) << c.name;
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

TEST_F(RoundsToolTest, WritesAreJudgedFromTheUnitsEcho) {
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
    // A write the echo does not confirm makes the run end with status 4.
    ASSERT_EQ(run.status, c.expected_result == 1 ? 0 : 4) << c.name << ": " << run.err;
    EXPECT_THAT(run.out, HasSubstr("output " + std::to_string(c.expected_result) + "\n"))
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

TEST_F(RoundsToolTest, FailedRoundsAreReportedAndTheNextRoundGoesOn) {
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
    const ToolRun run = Host(Unit(c.line, {"--registers", registers, "--fault", c.fault}),
                             {"--timeout-ms", "300", "--retries", "0", "--rounds", "3",
                              "--interval", "0", "--history", history});
    // A failed round makes the run end with status 3.
    ASSERT_EQ(run.status, c.saved_rounds == 3 ? 0 : 3) << c.name << ": " << run.err;
    std::size_t at = 0;
    for (const std::string& text : c.expected) {
      const std::size_t found = run.out.find(text, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": '" << text << "' in\n" << run.out;
      if (found != std::string::npos) at = found;
    }
    for (const std::string& text : c.absent) {
      EXPECT_THAT(run.out, Not(HasSubstr(text))) << c.name << ": " << text;
    }
    EXPECT_EQ(HistoryRows(history).size(), c.saved_rounds) << c.name;
  }
}

TEST_F(RoundsToolTest, ExamplesReportAlarmsAndCheckAnalogValuesInEachMode) {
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
    EXPECT_THAT(run.out, HasSubstr(c.log_line)) << c.name << ": " << run.out;
    const std::vector<Json::Value> calls = TraceCalls(trace);
    const std::vector<Json::Value> states = CallsNamed(calls, "CheckThresholdBool");
    EXPECT_EQ(states.size(), c.alarm_states) << c.name;
    std::size_t active = 0;
    for (const Json::Value& call : states) active += call["args"][5].asBool() ? 1 : 0;
    EXPECT_EQ(active, c.active_states) << c.name;
    EXPECT_EQ(CallsNamed(calls, "CheckThreshold").size(), c.limit_checks) << c.name;
    EXPECT_EQ(CallsNamed(calls, "CheckAOReport").size(), c.value_reports) << c.name;
    EXPECT_THAT(
        run.out,
        HasSubstr("round 1 reported: " + std::to_string(c.alarm_states) + " alarm states (" +
                  std::to_string(c.active_states) + " active), " + std::to_string(c.limit_checks) +
                  " limit checks, " + std::to_string(c.value_reports) + " value reports\n"))
        << c.name << ": " << run.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Independent peers

TEST_F(RoundsToolTest, PymodbusClientReadsEveryBlockFromTheSimulator) {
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
    const std::vector<std::string> link = Unit(c.line, {"--empty", "--registers", registers});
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

TEST_F(RoundsToolTest, HostAgainstPymodbusServerGivesTheSameDocumentAsAgainstTheSimulator) {
  const std::string registers = Registers(kUnitRegisters);
  Child server(Python("pymodbus_server.py", {registers}), Path("server.out"), Path("server.err"));
  ASSERT_TRUE(server.WaitForOutput("listening on tcp ")) << server.Err();
  const std::string out = server.Out();
  const std::size_t at = out.find("listening on tcp ") + 17;
  const std::string address = out.substr(at, out.find('\n', at) - at);

  const ToolRun against_peer = Host({"--tcp", address}, {"round", "cmd", "801"});
  const ToolRun against_sim =
      Host(Unit(Line::kTcp, {"--empty", "--registers", registers}), {"round", "cmd", "801"});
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

TEST_F(RoundsToolTest, HostKilledMidRunLeavesAReadableHistoryOfEveryReportedRound) {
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

TEST_F(RoundsToolTest, SavedRecordIsGivenBackAtStart) {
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
    EXPECT_THAT(run.out, HasSubstr(c.line)) << c.name << ": " << run.out;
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
// The host's own simulated unit

// --simulate runs the simulator on a second thread of the host. The other tests use a simulator
// process of their own, so that they also run where a user-mode emulator cannot run threads.
TEST_F(RoundsToolTest, SimulateRunsTheUnitInsideTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> unit;
    std::vector<std::string> actions;
    std::vector<std::string> expected;  // in order in the output
    const char* supervision;            // "监控开关机" in the last document, or nullptr
    int status;
  };
  const std::string registers = Registers(kUnitRegisters);
  const std::vector<std::string> start = {"round", "cmd", "320:140800280010", "cmd", "0", "round",
                                          "cmd",   "801"};
  const Case cases[] = {
      {"start confirmed from the echo",
       {"--registers", registers},
       start,
       {"round 1 at ", "round 1 alarms: 回风高温告警, 滤网堵塞告警, 烟感告警\n",
        "command 320 result 0", "output 1\n", "round 2 at "},
       "开机",
       0},
      {"start with a wrong echo",
       {"--registers", registers, "--fault", FaultArgument(FaultKind::kEcho)},
       start,
       {"round 1 at ", "output 3\n", "round 2 at "},
       "开机",
       4},
      {"a dropped answer fails one round",
       {"--fault", FaultArgument(FaultKind::kDrop, 16), "--timeout-ms", "300"},
       {"round", "round", "round"},
       {"round 1 at ", "round 2 failed: read of 1 (1 register): ", "round 3 at "},
       nullptr,
       3},
      {"the built-in running unit",
       {},
       {"round", "cmd", "801"},
       {"set points 24 °C 45 %, unit 开启, supervision 开机 [simulated unit]\n",
        "round 1 alarms: 滤网堵塞告警\n"},
       "开机",
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.unit.begin(), c.unit.end());
    args.insert(args.end(), c.actions.begin(), c.actions.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    ASSERT_EQ(run.status, c.status) << c.name << ": " << run.err;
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

}  // namespace
}  // namespace morla_test
