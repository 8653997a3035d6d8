// The simulated unit: register files laid over the running unit in both forms, start and stop
// written to the supervision register switching the running states, the model's rounds, the
// register listing, units described on the command line, and Modbus TCP frames that are not
// Modbus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tests/fake_host.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/common/signal_glosses.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/simulated_unit.h"
#include "tools/simulator/unit_model.h"

namespace morla_test {
namespace {

using morla_tools::RegisterValues;
using morla_tools::UnitModel;

RegisterValues Overlay(const std::string& text, RegisterValues values, std::string* error) {
  ScopedWorkDir dir;
  const std::string path = dir.path() + "/unit.registers";
  WriteFile(path, text);
  if (!morla_tools::ReadRegisterFile(path, &values, error)) return {};
  return values;
}

TEST(RegisterFile, IsLaidOverTheUnitAndTakesNamesInTheirUnits) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<int, uint16_t>> words;  // registers the file sets
  };
  const Case cases[] = {
      {"raw word", "256 = 301\n", {{256, 301}}},
      {"temperature in degrees", "1#回风温度=24.5\n", {{256, 245}}},
      {"whole degrees", "1#室外温度 = 31\n", {{264, 310}}},
      {"negative set point as the unit holds it", "温度设定点=-1.5\n", {{768, 65521}}},
      {"thousandths", "机组总能耗低地址=0.25\n", {{360, 250}}},
      {"hundredths", "1#泵进口压力=1.5\n", {{362, 150}}},
      {"unscaled", "1#冷凝压力=1900\n", {{283, 1900}}},
      {"state by its text", "系统开关机状态=关闭\n监控开关机=关机\n", {{532, 0}, {1024, 23}}},
      {"state by its word", "主电选择=1\n", {{2572, 1}}},
      {"alarm", "回风高温告警=1   # raised\n", {{1280, 1}}},
      {"comments and blank lines", "# unit\n\n  1#回风湿度=50 # after a blank\n", {{269, 500}}},
      {"byte-order mark and CRLF",
       "\xEF\xBB\xBF"
       "1#回风温度=24.5\r\n1#回风湿度=50\r\n",
       {{256, 245}, {269, 500}}},
  };
  const RegisterValues profile = morla_tools::BuiltInProfile();
  for (const Case& c : cases) {
    std::string error;
    const RegisterValues values = Overlay(c.text, profile, &error);
    ASSERT_EQ(error, "") << c.name;
    RegisterValues expected = profile;
    for (const auto& [reg, word] : c.words) expected[reg] = word;
    EXPECT_EQ(values, expected) << c.name << ": the file's registers, the running unit's others";
  }
  std::string error;
  EXPECT_EQ(Overlay("1#回风温度=24.5\n", {}, &error), (RegisterValues{{256, 245}}))
      << "over an empty unit only what the file says";
}

TEST(RegisterFile, WhatIsNoRegularFileIsRefusedWithoutOpeningIt) {
  ScopedWorkDir dir;
  const std::string fifo = dir.path() + "/unit.registers";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "a FIFO"}, {dir.path(), "a directory"}, {"/dev/zero", "a character device"}};
  for (const auto& [path, kind] : cases) {
    RegisterValues values = {{256, 245}};
    std::string error;
    EXPECT_FALSE(morla_tools::ReadRegisterFile(path, &values, &error)) << path;
    EXPECT_EQ(error,
              path + ": cannot read the register file: it is " + kind + ", not a regular file");
    EXPECT_EQ(values, (RegisterValues{{256, 245}})) << path << ": the values stay as they were";
  }
}

TEST(RegisterFile, ListingNamesEveryBlockAndEveryNamedRegisterWithItsScale) {
  const std::string listing = morla_tools::RegisterListing();
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    char line[64];
    std::snprintf(line, sizeof line, "\n  %-7d %-6d %d\n", b.first, b.count, b.first + b.count - 1);
    EXPECT_NE(listing.find(line), std::string::npos) << "block " << b.first;
  }
  const char* rows[] = {
      "\n  256       0.1    °C    1#回风温度\n",
      "\n  269       0.1    %RH   1#回风湿度\n",
      "\n  360       0.001  -     机组总能耗低地址\n",
      "\n  362       0.01   -     1#泵进口压力\n",
      "\n  283       1      -     1#冷凝压力\n",
      "\n  544       1      Hz    1#变频器运行频率\n",
      "\n  1800      1      h     机组运行时间\n",
      "\n  1024      1      -     监控开关机  (21 开机, 23 关机)\n",
      "\n  1280      1      -     回风高温告警  (alarm: 0 normal, else active)\n",
  };
  for (const char* row : rows) EXPECT_NE(listing.find(row), std::string::npos) << row;
  EXPECT_EQ(morla_tools::NamedRegisters().size(), 87u + 43u + 24u + 196u);
}

// The English glosses follow the named registers row for row, each a text of its own.
TEST(RegisterFile, EveryNamedRegisterHasItsGlossInTheSameOrder) {
  const std::vector<morla_tools::NamedRegister>& named = morla_tools::NamedRegisters();
  ASSERT_EQ(std::size(morla_tools::kSignalGlosses), named.size());
  std::set<std::string> glosses;
  for (std::size_t i = 0; i < named.size(); ++i) {
    const morla_tools::SignalGloss& row = morla_tools::kSignalGlosses[i];
    EXPECT_STREQ(row.name, named[i].name) << "row " << i;
    EXPECT_TRUE(glosses.insert(row.gloss).second) << row.name << ": " << row.gloss;
  }
  EXPECT_EQ(morla_tools::GlossOf("1#回风温度"), "return-air temperature 1");
  EXPECT_EQ(morla_tools::GlossOf("滤网堵塞告警"), "filter clogged alarm");
  EXPECT_EQ(morla_tools::GlossOf("无此成员"), "");
}

// The running states of the simulator, register by register.
std::vector<uint16_t> States(const UnitModel& unit) {
  std::vector<uint16_t> words;
  for (int reg : morla_tools::RunningStateRegisters()) words.push_back(unit.Register(reg));
  return words;
}

TEST(UnitModel, StopAndStartSwitchTheRunningStates) {
  const RegisterValues profile = morla_tools::BuiltInProfile();
  UnitModel unit(profile);
  const std::vector<uint16_t> running = States(unit);
  ASSERT_EQ(unit.Register(532), 1) << "the system runs";
  ASSERT_EQ(unit.Register(512), 1) << "the indoor fan runs";

  unit.SupervisionCommand(23);
  EXPECT_EQ(States(unit), std::vector<uint16_t>(running.size(), 0)) << "stopped: all off";
  EXPECT_EQ(unit.Register(256), profile.at(256)) << "a stop switches, it measures nothing";
  unit.SupervisionCommand(23);
  unit.SupervisionCommand(7);
  EXPECT_EQ(unit.Register(536), 0) << "neither another stop nor another word changes a thing";
  unit.SupervisionCommand(21);
  EXPECT_EQ(States(unit), running) << "started: as it was before the stop";

  // A unit that was stopped from the start comes up as the running unit.
  UnitModel stopped(RegisterValues{{1024, 23}});
  stopped.SupervisionCommand(21);
  EXPECT_EQ(States(stopped), running);
}

// Return air, cooling and humidity after each of `steps` model steps.
std::vector<std::vector<int>> Steps(UnitModel& unit, int steps) {
  std::vector<std::vector<int>> seen;
  for (int i = 0; i < steps; ++i) {
    unit.StepModel();
    seen.push_back({unit.Register(256), unit.Register(537), unit.Register(269)});
  }
  return seen;
}

TEST(UnitModel, ModelWorksTowardTheSetPointsWhileRunningAndDriftsWhileStopped) {
  const RegisterValues profile = morla_tools::BuiltInProfile();
  UnitModel unit(profile);
  UnitModel twin(profile);
  const std::vector<std::vector<int>> seen = Steps(unit, 60);
  EXPECT_EQ(Steps(twin, 60), seen) << "the same steps on every run";
  // Set point 24.0 with sensitivity 1.0: cooling takes the return air down to 23.0 and lets it
  // rise to 25.0, so both turns show in 60 rounds.
  int turns = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i][0], 229) << "round " << i;
    EXPECT_LE(seen[i][0], 251) << "round " << i;
    if (i > 0 && seen[i][1] != seen[i - 1][1]) ++turns;
  }
  EXPECT_GE(turns, 2);
  EXPECT_NE(seen.front()[2], seen.back()[2]) << "the humidity moves as well";

  // Another set point takes effect: the return air goes there.
  RegisterValues cooler = profile;
  cooler[768] = 200;
  UnitModel cold(cooler);
  const std::vector<std::vector<int>> toward = Steps(cold, 30);
  EXPECT_LE(toward.back()[0], 210);
  EXPECT_GE(toward.back()[0], 189);
  EXPECT_EQ(cold.Register(261), cold.Register(256) - (cold.Register(537) != 0 ? 63 : 10))
      << "supply air below the return air, more while cooling";

  // Stopped, the room warms toward the ambient and stays there.
  unit.SupervisionCommand(23);
  const std::vector<std::vector<int>> drift = Steps(unit, 80);
  for (std::size_t i = 1; i < drift.size(); ++i) {
    EXPECT_GE(drift[i][0], drift[i - 1][0]) << "round " << i;
    EXPECT_EQ(drift[i][1], 0) << "round " << i;
  }
  EXPECT_EQ(drift.back()[0], 320);
  EXPECT_EQ(unit.Register(261), unit.Register(256)) << "no cooling, supply air is return air";
}

TEST(SimulatedUnit, DescriptionsTakeWhatTheyDoNotSetFromTheDefaults) {
  ScopedWorkDir dir;
  WriteFile(dir.path() + "/a.registers", "256=301\n");
  WriteFile(dir.path() + "/b.registers", "256=199\n");
  morla_tools::SimulatedUnitDefaults defaults;
  defaults.registers = dir.path() + "/a.registers";
  defaults.model = true;
  std::string fault_error;
  ASSERT_TRUE(morla_tools::ParseFault("drop:3", &defaults.faults, &fault_error)) << fault_error;
  struct Case {
    const char* name;
    std::string text;
    uint16_t reg256;  // what the unit's register 256 holds
    uint16_t reg532;  // the system on/off state: 1 from the running unit, 0 from an empty one
    bool model;
    int drop_every;
    bool echo;
    const char* error;  // "" when it is taken
  };
  const Case cases[] = {
      {"all defaults", "2", 301, 1, true, 3, false, ""},
      {"own registers, model off", "2:registers=" + dir.path() + "/b.registers,model=off", 199, 1,
       false, 3, false, ""},
      {"empty unit", "2:empty=yes", 301, 0, true, 3, false, ""},
      {"own faults replace the defaults", "2:fault=echo,fault=every:2", 301, 1, true, 0, true, ""},
      {"model neither on nor off", "2:model=yes", 0, 0, false, 0, false,
       "--unit 2: model takes on or off, got 'yes'"},
      {"bad fault", "2:fault=melt", 0, 0, false, 0, false, "--unit 2: unknown fault 'melt'"},
      {"missing register file", "2:registers=" + dir.path() + "/none", 0, 0, false, 0, false,
       "/none: cannot read the register file"},
  };
  for (const Case& c : cases) {
    morla_tools::UnitDescription spec;
    std::string error;
    ASSERT_TRUE(
        morla_tools::ParseUnitDescription(c.text, morla_tools::SimulatedUnitKeys(), &spec, &error))
        << c.name << ": " << error;
    spec.origin = "--unit 2";
    morla_tools::SimulatedUnit unit;
    const bool made = morla_tools::MakeSimulatedUnit(spec, defaults, &unit, &error);
    if (*c.error != '\0') {
      EXPECT_FALSE(made) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      continue;
    }
    ASSERT_TRUE(made) << c.name << ": " << error;
    EXPECT_EQ(unit.slave, 2) << c.name;
    EXPECT_EQ(unit.values[256], c.reg256) << c.name;
    EXPECT_EQ(unit.values[532], c.reg532) << c.name;
    EXPECT_EQ(unit.model, c.model) << c.name;
    EXPECT_EQ(unit.faults.drop_every, c.drop_every) << c.name;
    EXPECT_EQ(unit.faults.wrong_echo, c.echo) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// End to end

class SimulatorToolTest : public ToolsTest {};

TEST_F(SimulatorToolTest, StopAndStartWrittenByTheHostSwitchTheUnit) {
  const std::string stop = "320:140800300010";
  const std::string start = "320:140800280010";
  for (Line line : {Line::kPty, Line::kEmbedded}) {
    const std::string name = line == Line::kPty ? "morla-sim" : "morla-host --simulate";
    const ToolRun run = Host(Unit(line, {}), {"round", "cmd", stop, "round", "cmd", "801", "cmd",
                                              start, "round", "cmd", "801"});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    const std::vector<std::string> rounds = LinesStarting(run.out, "round ");
    const auto summary = [&](int round) {
      for (const std::string& l : rounds) {
        if (l.rfind("round " + std::to_string(round) + " at ", 0) == 0) return l;
      }
      return std::string();
    };
    EXPECT_NE(summary(1).find("unit 开启, supervision 开机"), std::string::npos) << summary(1);
    EXPECT_NE(summary(2).find("unit 关闭, supervision 关机"), std::string::npos) << summary(2);
    EXPECT_NE(summary(3).find("unit 开启, supervision 开机"), std::string::npos) << summary(3);
    const std::vector<Json::Value> documents = Documents(run.out);
    ASSERT_EQ(documents.size(), 2u) << name;
    const char* kStates[] = {"系统开关机状态", "内风机", "1#压缩机", "制冷"};
    for (const char* state : kStates) {
      EXPECT_EQ(documents[0][state], Json::Value("关闭")) << name << ": stopped, " << state;
      EXPECT_EQ(documents[1][state], Json::Value("开启")) << name << ": started, " << state;
    }
    EXPECT_EQ(documents[0]["风机转速"], Json::Value(0.0)) << name;
  }
}

TEST_F(SimulatorToolTest, SimulatorListsItsRegisters) {
  const ToolRun run = RunTool("MORLA_SIM", {"--list-registers"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, morla_tools::RegisterListing());
  EXPECT_NE(run.out.find("give mbpoll -0"), std::string::npos);
}

// A raw Modbus TCP client: one connection, frames sent as given, answers read with a deadline.
class RawTcp {
 public:
  explicit RawTcp(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ADD_FAILURE() << "cannot connect to " << address;
    }
  }
  ~RawTcp() { close(fd_); }

  // The bytes that arrive within `ms` after sending `frame`.
  std::string Exchange(const std::string& frame, int ms = 300) {
    EXPECT_EQ(send(fd_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    std::string answer;
    pollfd ready{fd_, POLLIN, 0};
    while (poll(&ready, 1, ms) > 0) {
      char chunk[512];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
      ms = 50;  // the rest of an answer follows at once
    }
    return answer;
  }

 private:
  int fd_ = -1;
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text += static_cast<char>(b);
  return text;
}

TEST_F(SimulatorToolTest, SimulatorDropsFramesThatAreNotModbusTcpAndKeepsTheExceptionBit) {
  const std::vector<std::string> link = Unit(Line::kTcp, {});
  ASSERT_EQ(link.size(), 2u);
  RawTcp client(link[1]);
  // Transaction 0x0102, unit 1, read of register 1.
  const std::string read = Bytes({1, 2, 0, 0, 0, 6, 1, 3, 0, 1, 0, 1});
  struct Case {
    const char* name;
    std::string frame;
    std::string answer;  // "" for none
  };
  const Case cases[] = {
      {"a read", read, Bytes({1, 2, 0, 0, 0, 5, 1, 3, 2, 0, 105})},
      {"protocol id 7", Bytes({1, 2, 0, 7, 0, 6, 1, 3, 0, 1, 0, 1}), ""},
      {"length field 65535", Bytes({1, 2, 0, 0, 0xFF, 0xFF, 1, 3, 0, 1, 0, 1}), ""},
      {"length field one short", Bytes({1, 2, 0, 0, 0, 5, 1, 3, 0, 1, 0, 1}), ""},
      {"the connection still serves", read, Bytes({1, 2, 0, 0, 0, 5, 1, 3, 2, 0, 105})},
      {"function 0x83", Bytes({1, 2, 0, 0, 0, 2, 1, 0x83}), Bytes({1, 2, 0, 0, 0, 3, 1, 0x83, 1})},
      {"function 0x2B", Bytes({1, 2, 0, 0, 0, 2, 1, 0x2B}), Bytes({1, 2, 0, 0, 0, 3, 1, 0xAB, 1})},
      {"address outside the blocks", Bytes({1, 2, 0, 0, 0, 6, 1, 3, 0, 2, 0, 1}),
       Bytes({1, 2, 0, 0, 0, 3, 1, 0x83, 2})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.Exchange(c.frame), c.answer) << c.name;
  }
}

}  // namespace
}  // namespace morla_test
