// The bench host over a faulty serial line: one broken exchange fails its round or its write alone,
// and a line that vanishes is opened again.
//
// Every process a test needs is started by the test and stopped by its own pid; TCP ports are
// picked by the system (port 0) and read back from the simulator's first line.
#include <gmock/gmock.h>
#include <json/value.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tests/fake_host.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using morla_tools::FaultArgument;
using morla_tools::FaultKind;
using ::testing::HasSubstr;

// The simulator's arguments: the register file, then one --fault for each trigger.
std::vector<std::string> UnitArgs(const std::string& registers,
                                  const std::vector<std::string>& faults) {
  std::vector<std::string> args = {"--registers", registers};
  for (const std::string& fault : faults) args.insert(args.end(), {"--fault", fault});
  return args;
}

// ---------------------------------------------------------------------------------------------
// Faults on the serial line: one broken exchange, then the rounds go on

class LineFaultsToolTest : public ToolsTest {};

// Each round fault hits the fifth read of the second round (the block of register 287), after two
// writes have changed register 256 (in the second block, read before the fault) and register 768
// (in the seventh, not read). The host reports the round on one line, hands over no record for it
// and keeps the document of the first round; the third round is complete. The same exchanges with
// the device in this process show its image: the new 256, the old 768.
TEST_F(LineFaultsToolTest, FaultsOfOneReadFailThatRoundAloneOverRtu) {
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
    const std::vector<std::string> sim_args = UnitArgs(registers, c.faults);
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const std::string history = Path("history-" + std::to_string(runs_));
    const ToolRun run = Host(
        Unit(Line::kPty, sim_args),
        {"--timeout-ms", "300", "--retries", "0", "--trace", trace, "--history", history, "round",
         "cmd", "206:256,300", "cmd", "206:768,250", "round", "cmd", "801", "round", "cmd", "801"});
    // The failed round makes the run end with status 3.
    ASSERT_EQ(run.status, 3) << c.name << ": " << run.err;
    // The reason, then the host's time of the failure and what to check.
    const std::vector<std::string> failed = LinesStarting(run.out, "round 2 failed: ");
    ASSERT_EQ(failed.size(), 1u) << c.name << ":\n" << run.out;
    EXPECT_EQ(
        failed[0].rfind(
            std::string("round 2 failed: read of 287 (79 registers): ") + c.reason + " (at ", 0),
        0u)
        << c.name << ": " << failed[0];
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

    morla_tools::LibmodbusLink link(nullptr);
    std::string error;
    ASSERT_TRUE(LinkToUnit(sim_args, &link, &error)) << c.name << ": " << error;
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
      EXPECT_EQ(morla::RegisterWord(device.data_, 256, 256), 300)
          << c.name << ": read before the fault";
      EXPECT_EQ(morla::RegisterWord(device.data_, 768, 768), 235)
          << c.name << ": not read in the broken round";
      EXPECT_EQ(recorder.sent.size(), 1u) << c.name;
      EXPECT_EQ(round(), SPModbus::Outcome::kEnded) << c.name;
      EXPECT_EQ(morla::RegisterWord(device.data_, 768, 768), 250) << c.name << ": the next round";
      EXPECT_EQ(recorder.sent.size(), 2u) << c.name;
      EXPECT_EQ(recorder.histories.size(), 2u) << c.name;
    });
    device.InstallModbusLink(nullptr);
    device.InstallHostServices(nullptr);
  }
}

// A write whose exchange fails or whose echo is wrong is judged on its own; the round after it is
// complete either way.
TEST_F(LineFaultsToolTest, FaultsOfAWriteLeaveTheNextRoundCompleteOverRtu) {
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
    const std::vector<std::string> sim_args = UnitArgs(registers, c.faults);
    const std::string trace = Path("trace-" + std::to_string(runs_));
    const std::string history = Path("history-" + std::to_string(runs_));
    const ToolRun run =
        Host(Unit(Line::kPty, sim_args),
             {"--timeout-ms", "300", "--retries", "0", "--trace", trace, "--history", history,
              "round", "cmd", c.command, "cmd", "0", "round", "cmd", "801"});
    // A write that is not confirmed makes the run end with status 4.
    ASSERT_EQ(run.status, c.result == 1 ? 0 : 4) << c.name << ": " << run.err;
    const std::vector<std::string> failures = LinesStarting(run.out, "command ");
    EXPECT_EQ(CountOf(run.out, "exchange failed: "), c.failure == nullptr ? 0 : 1)
        << c.name << ": " << run.out;
    if (c.failure != nullptr) {
      EXPECT_THAT(run.out, HasSubstr(std::string("\n") + c.failure + "\n"))
          << c.name << ": " << run.out;
    }
    EXPECT_THAT(run.out,
                HasSubstr("command 0 result 0 length 4\noutput " + std::to_string(c.result) + "\n"))
        << c.name << ": " << run.out;
    EXPECT_EQ(LinesStarting(run.out, "round 2 at ").size(), 1u) << c.name << ": " << run.out;
    EXPECT_EQ(CountOf(run.out, "round 2 failed"), 0) << c.name;
    EXPECT_EQ(LastDocument(run.out)[c.member], c.read_back) << c.name;
    EXPECT_EQ(CheckRecordsSaved(trace, history, c.name).size(), 2u) << c.name;
  }
}

// A request that got no answer, or a damaged one, is sent again after the line's silence: a unit
// that answers 4 of 5 requests completes every round, and the end counts the requests sent
// again. On a real line (the pseudo-terminal) two retries are the default; a simulated unit gets
// none unless asked.
TEST_F(LineFaultsToolTest, RetriesCarryEveryRoundOverLostFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> link;
    std::vector<std::string> retries;
  };
  const std::string drop = FaultArgument(FaultKind::kDrop, 5);
  const Case cases[] = {
      {"simulated unit on a bus, --retries 2",
       {"--simulate", "--unit", "1", "--unit", "3:fault=" + drop},
       {"--retries", "2"}},
      {"serial line, the default", Unit(Line::kPty, {"--slave", "3", "--fault", drop}), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--timeout-ms", "100", "--rounds", "3", "--interval", "0"};
    if (c.link.front() != "--simulate") args.insert(args.end(), {"--slave", "3"});
    args.insert(args.end(), c.retries.begin(), c.retries.end());
    const ToolRun lines = Host(c.link, args);
    EXPECT_EQ(lines.status, 0) << c.name << ": " << lines.out << lines.err;
    EXPECT_EQ(CountOf(lines.out, " failed: "), 0) << c.name << ": " << lines.out;
    // 45 reads, every fifth request lost: at least 9 sent again.
    EXPECT_THAT(lines.out, testing::ContainsRegex("all 3 rounds completed; [1-9][0-9] requests "
                                                  "sent again\n"))
        << c.name << ": " << lines.out;
    args.push_back("--json");
    const ToolRun json = Host(c.link, args);
    const Json::Value end = ParseJson(Lines(json.out).back());
    ASSERT_EQ(end["type"], "total") << json.out;
    const Json::Value& counts = end["units"][end["units"].size() - 1];
    EXPECT_EQ(counts["unit"], 3) << json.out;
    EXPECT_GE(counts["retries"].asInt(), 9) << c.name << ": " << json.out;
    EXPECT_EQ(counts["failed_rounds"].asInt(), 0) << c.name;
    // The end says how the requests went: every one lost a timeout, the rest answered, each
    // answer in a latency bucket.
    const Json::Value& bus = counts["bus"];
    EXPECT_GE(bus["requests"]["timeout"].asInt(), 9) << c.name << ": " << json.out;
    EXPECT_GE(bus["requests"]["answered"].asInt(), 45) << c.name << ": " << json.out;
    long bucketed = 0;
    for (const Json::Value& n : bus["answers_by_latency_s"]) bucketed += n.asInt();
    EXPECT_EQ(bucketed, bus["requests"]["answered"].asInt()) << c.name << ": " << json.out;
    EXPECT_GT(bus["busy_s"].asDouble(), 0) << c.name;
  }
  // Without retries the same unit fails rounds, and the hint calls the link intermittent.
  const ToolRun unretried =
      Host({"--simulate", "--unit", "3:fault=" + drop}, {"--timeout-ms", "100", "round"});
  EXPECT_EQ(unretried.status, 3) << unretried.out;
  EXPECT_THAT(unretried.out, HasSubstr("slave 3 answered 4 of 5 requests: the link is "
                                       "intermittent; check the wiring and the line's "
                                       "termination, or raise --retries (now 0)"));
}

// The hint of a failed round tells a late unit from a silent, a damaged and a broken-off one;
// an exception and an answer from another slave are the unit's word and are not asked again.
TEST_F(LineFaultsToolTest, HintsTellHowTheUnitFailedItsRequests) {
  struct Case {
    const char* name;
    std::string fault;
    const char* hint;
    bool retried;
  };
  const Case cases[] = {
      {"answers after the timeout", FaultArgument(FaultKind::kDelay, 450),
       "slave 1 answered after the timeout of 300 ms: raise --timeout-ms", true},
      {"no answer at all", FaultArgument(FaultKind::kDrop, 1),
       "slave 1 did not answer: check the slave address", true},
      {"damaged CRC", FaultArgument(FaultKind::kDamagedCrc),
       "damaged answers: check the speed and parity (--baud, --parity), the wiring and the "
       "line's termination",
       true},
      {"truncated answer", FaultArgument(FaultKind::kTruncated),
       "answers broken off before their end: check the wiring", true},
      {"answer from another slave", FaultArgument(FaultKind::kOtherSlave),
       "the answer came from another slave address", false},
      {"exception", FaultArgument(FaultKind::kException, 1), "", false},
  };
  for (const Case& c : cases) {
    const ToolRun run = Host({"--simulate", "--fault", c.fault},
                             {"--timeout-ms", "300", "--retries", "1", "round"});
    EXPECT_EQ(run.status, 3) << c.name << ": " << run.out << run.err;
    const std::vector<std::string> failed = LinesStarting(run.out, "round 1 failed: ");
    ASSERT_EQ(failed.size(), 1u) << c.name << ": " << run.out;
    EXPECT_THAT(failed[0], HasSubstr(c.hint)) << c.name;
    EXPECT_EQ(run.out.find("1 of 1 round failed; 1 request sent again\n") != std::string::npos,
              c.retried)
        << c.name << ": " << run.out;
  }
}

// The simulator is stopped mid-run and, after the host has found the line gone, a new one takes
// over the same link name (the same TCP port): the host reports the rounds that fail, one line
// each, opens the line again and goes on.
TEST_F(LineFaultsToolTest, LineThatVanishesAndComesBackIsOpenedAgain) {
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
                                   "--trace", trace, "--history", history, "--module-log", "-"}),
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

}  // namespace
}  // namespace morla_test
