// The bench host with several units on one line: a device per unit, rounds in turn, per-unit
// output, history rows and counts, actions scoped to one unit, the serial line's silence between
// frames, and the refusals of the units' descriptions and the serial options.
#include <gmock/gmock.h>
#include <json/value.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/simulator/embedded_unit.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The JSON objects of a host's output with --json.
std::vector<Json::Value> JsonLines(const std::string& out) {
  std::vector<Json::Value> objects;
  for (const std::string& line : Lines(out)) {
    if (!line.empty() && line[0] == '{') objects.push_back(ParseJson(line));
  }
  return objects;
}

// A unit's JSON objects with what differs from run to run left out: times and durations, and the
// unit and data id, which differ between the bus and the unit alone.
std::vector<Json::Value> UnitObjects(const std::vector<Json::Value>& objects, int unit) {
  std::vector<Json::Value> kept;
  for (Json::Value object : objects) {
    if (object["type"] == "total") continue;
    if (object.isMember("unit") && object["unit"].asInt() != unit) continue;
    for (const char* key :
         {"time", "since_start_s", "duration_s", "record_time", "unit", "data_id"}) {
      object.removeMember(key);
    }
    for (Json::Value& alarm : object["alarms"]) alarm.removeMember("since");
    // The line's timing differs from run to run; the requests' outcomes do not.
    if (object.isMember("bus")) {
      for (const char* key : {"answers_by_latency_s", "latency_sum_s", "busy_s"}) {
        object["bus"].removeMember(key);
      }
    }
    if (object["alarms"].isNull()) object.removeMember("alarms");
    if (object.isMember("document")) {
      // The document's update time, and with it the text's length.
      object["document"].removeMember("更新时间");
      object.removeMember("entry_length");
    }
    kept.push_back(object);
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Several units on one line, end to end

class BusToolTest : public ToolsTest {
 protected:
  // The register file of unit `slave`: the test unit with its own return air (register 256)
  // and humidity set point (register 769).
  std::string TestRegisters(int slave) {
    std::map<int, uint16_t> registers = kUnitRegisters;
    registers[256] = static_cast<uint16_t>(240 + 10 * slave);
    registers[769] = static_cast<uint16_t>(400 + 10 * slave);
    return Registers(registers, "unit" + std::to_string(slave) + ".registers");
  }

  // Unit `slave`'s settings: modes 1, 3, 5, then 1 again.
  static std::string Settings(int slave) {
    static const char* const kModes[] = {"1", "3", "5", "1"};
    return Env("MORLA_EXAMPLES") + "/settings-mode" + kModes[(slave - 1) % 4] + ".json";
  }

  // The room the host runs in: the examples' INI settings file for every device, and one of its
  // own, with two analog signals and two alarms, for the device of data id 104.
  std::string Room() {
    const std::string ini = ReadAll(Env("MORLA_EXAMPLES") + "/ini/morla.ini");
    dir_.Write("room/ini/morla.ini", ini);
    dir_.Write("room/ini/104.ini",
               "[AI]\n1#回风温度 = 140100010010,回风温度1\n1#回风湿度 = 140100050010,回风湿度1\n"
               "[ALARM]\n回风高温告警 = 140300010010\n滤网压差传感器故障 = 140300120010\n");
    return Path("room");
  }

  // The host's run with the simulated units `slaves` on its line, each described in full.
  ToolRun OnSimulatedLine(const std::vector<int>& slaves, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--simulate", "--workdir", Room()};
    for (int slave : slaves) {
      std::string unit = std::to_string(slave) + ":data-id=" + std::to_string(100 + slave) +
                         ",settings=" + Settings(slave) + ",registers=" + TestRegisters(slave);
      if (slave == 3) unit += ",fault=echo";
      all.insert(all.end(), {"--unit", unit});
    }
    all.insert(all.end(), args.begin(), args.end());
    return Host(all, {});
  }
};

// Two and four devices, in settings modes 1, 3, 5 and 1, on one line: each unit's rounds,
// alarm and limit reports, writes, write results and documents are exactly those of a run of
// that unit alone, and its history rows are its own records under its data id. Unit 3 answers
// writes with a wrong echo, and only its writes go unconfirmed; unit 4 (mode 1 as unit 1) has an
// INI settings file of its own data id, and only it reports what that file names.
TEST_F(BusToolTest, DevicesOnOneLineKeepApartAsEachAlone) {
  const std::vector<std::string> actions = {"round",  "set",   "temperature", "22.5",
                                            "result", "round", "document"};
  struct Case {
    const char* name;
    std::vector<int> slaves;
  };
  const Case cases[] = {{"two units", {1, 3}}, {"four units", {1, 2, 3, 4}}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "--history", Path(std::string(c.name) + ".db")};
    args.insert(args.end(), actions.begin(), actions.end());
    const ToolRun bus = OnSimulatedLine(c.slaves, args);
    EXPECT_EQ(bus.status, 4) << c.name << ": " << bus.err;
    const std::vector<Json::Value> objects = JsonLines(bus.out);
    for (int slave : c.slaves) {
      std::vector<std::string> alone_args = {
          "--simulate", "--workdir",           Room(),        "--json",
          "--slave",    std::to_string(slave), "--data-id",   std::to_string(100 + slave),
          "--settings", Settings(slave),       "--registers", TestRegisters(slave)};
      if (slave == 3) alone_args.insert(alone_args.end(), {"--fault", "echo"});
      alone_args.insert(alone_args.end(), actions.begin(), actions.end());
      const ToolRun alone = Host(alone_args, {});
      EXPECT_EQ(alone.status, slave == 3 ? 4 : 0) << c.name << " unit " << slave;
      const std::vector<Json::Value> expected = UnitObjects(JsonLines(alone.out), slave);
      const std::vector<Json::Value> got = UnitObjects(objects, slave);
      ASSERT_EQ(got.size(), expected.size()) << c.name << " unit " << slave << ": " << bus.out;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << c.name << " unit " << slave << " object " << i << ":\n"
                                       << got[i].toStyledString() << "\nalone:\n"
                                       << expected[i].toStyledString();
      }
    }
    if (c.slaves.size() == 4) {
      // Modes 1 and 1: unit 1 checks the examples' analog signals, unit 4 its own two.
      int limit_checks[5] = {};
      for (const Json::Value& object : objects) {
        if (object["type"] == "round" && object["ok"].asBool()) {
          limit_checks[object["unit"].asInt()] = object["reported"]["limit_checks"].asInt();
        }
      }
      EXPECT_EQ(limit_checks[4], 2) << c.name;
      EXPECT_GT(limit_checks[1], 2) << c.name;
    }
    std::map<unsigned, int> rows;
    for (const HistoryRow& row : HistoryRows(Path(std::string(c.name) + ".db"))) {
      ++rows[row.data_id];
      const int slave = static_cast<int>(row.data_id) - 100;
      EXPECT_EQ(RecordWord(row.record, 256, 256), 240 + 10 * slave)
          << c.name << " " << row.round_time;
    }
    for (int slave : c.slaves) {
      EXPECT_EQ(rows[100 + static_cast<unsigned>(slave)], 2) << c.name << " unit " << slave;
    }
  }
}

// Unit 1 answers, unit 2 (no unit has its slave address) never does: unit 1's rounds all
// complete between unit 2's timeouts, each round, record and history row is its own unit's
// under its data id, and the run ends with status 3 naming unit 2.
TEST_F(BusToolTest, SilentUnitFailsItsRoundsAloneAndIsNamedAtTheEnd) {
  struct Case {
    const char* name;
    Line line;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {"RTU lines", Line::kPty, {}},
      {"RTU json", Line::kPty, {"--json"}},
      {"TCP lines", Line::kTcp, {}},
  };
  const std::string registers = Registers(kUnitRegisters);
  for (const Case& c : cases) {
    const std::vector<std::string> link = Unit(c.line, {"--registers", registers});
    ASSERT_EQ(link.size(), 2u) << c.name;
    const std::string history = Path(std::string("history-") + c.name);
    std::vector<std::string> args = {
        "--unit", "1:data-id=11", "--unit", "2:data-id=12", "--rounds", "3",         "--interval",
        "0",      "--history",    history,  "--timeout-ms", "150",      "--retries", "0"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    const ToolRun run = Host(link, args);
    EXPECT_EQ(run.status, 3) << c.name << ": " << run.err;
    if (c.output.empty()) {
      EXPECT_EQ(LinesStarting(run.out, "unit 1: round ").size(), 3 * 3u) << c.name << run.out;
      EXPECT_EQ(LinesStarting(run.out, "unit 2: round ").size(), 3u) << c.name << run.out;
      for (const std::string& line : LinesStarting(run.out, "unit 2: round ")) {
        EXPECT_THAT(line, HasSubstr("failed: read of 1 (1 register): Connection timed out"))
            << c.name;
      }
      EXPECT_THAT(run.out, HasSubstr("\nunit 1: all 3 rounds completed\n")) << c.name;
      EXPECT_THAT(run.out, HasSubstr("\nunit 2: 3 of 3 rounds failed\n")) << c.name;
      EXPECT_THAT(run.out, HasSubstr("\n1 of 2 units not done: unit 2 (3 of 3 rounds failed)\n"))
          << c.name;
    } else {
      std::map<int, int> completed, failed;
      Json::Value total;
      for (const Json::Value& object : JsonLines(run.out)) {
        if (object["type"] == "total") {
          total = object;
          continue;
        }
        if (object["kind"] == "link") continue;  // the run's first line, naming its link
        // Every object of a unit names it and its data id.
        ASSERT_TRUE(object.isMember("unit")) << c.name << ": " << object.toStyledString();
        EXPECT_EQ(object["data_id"].asInt(), 10 + object["unit"].asInt()) << c.name;
        if (object["type"] == "round") {
          (object["ok"].asBool() ? completed : failed)[object["unit"].asInt()]++;
        }
      }
      EXPECT_EQ(completed, (std::map<int, int>{{1, 3}})) << c.name;
      EXPECT_EQ(failed, (std::map<int, int>{{2, 3}})) << c.name;
      EXPECT_EQ(total["status"].asInt(), 3) << c.name;
      ASSERT_EQ(total["units"].size(), 2u) << c.name;
      EXPECT_EQ(total["units"][1]["unit"].asInt(), 2) << c.name;
      EXPECT_EQ(total["units"][1]["failed_rounds"].asInt(), 3) << c.name;
      EXPECT_EQ(total["units"][0]["failed_rounds"].asInt(), 0) << c.name;
    }
    const std::vector<HistoryRow> rows = HistoryRows(history);
    ASSERT_EQ(rows.size(), 3u) << c.name;
    for (const HistoryRow& row : rows) EXPECT_EQ(row.data_id, 11u) << c.name;
  }
}

// A faulty unit between two sound ones on the simulated line: its rounds or its write fail, the
// others' rounds and writes all complete in the same run (the unit answering as the next slave
// address included), and its closing line and the run's count its failures.
TEST_F(BusToolTest, FaultyUnitFailsAloneAndIsCountedAtTheEnd) {
  struct Case {
    const char* name;
    const char* fault;
    const char* counted;  // unit 2's closing line
    int status;
  };
  const Case cases[] = {
      {"every second request dropped", "drop:2", "2 of 2 rounds failed; the write confirmed", 3},
      {"answers as the next slave", "other-slave",
       "2 of 2 rounds failed; 1 of 1 write not sent or not confirmed", 3},
      {"damaged answers", "crc", "2 of 2 rounds failed; 1 of 1 write not sent or not confirmed", 3},
      {"wrong echo", "echo", "all 2 rounds completed; 1 of 1 write not sent or not confirmed", 4},
  };
  for (const Case& c : cases) {
    const ToolRun run =
        Host({"--simulate", "--unit", "1", "--unit", std::string("2:fault=") + c.fault, "--unit",
              "3", "--timeout-ms", "100"},
             {"round", "round", "start"});
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    for (const char* sound : {"1", "3"}) {
      EXPECT_THAT(run.out, HasSubstr("\nunit " + std::string(sound) +
                                     ": all 2 rounds completed; the write confirmed\n"))
          << c.name << ": " << run.out;
    }
    EXPECT_THAT(run.out, HasSubstr("\nunit 2: " + std::string(c.counted) + "\n")) << c.name;
    EXPECT_THAT(run.out,
                HasSubstr("\n1 of 3 units not done: unit 2 (" + std::string(c.counted) + ")\n"))
        << c.name;
  }
}

// Actions after "unit SLAVE" are that unit's alone, and a write is judged by that unit's answer:
// the start of unit 1 is confirmed from its echo, the start of unit 2 (silent) is not, and each
// unit's result query gives its own write's result (unit 2's still awaits its echo).
TEST_F(BusToolTest, ActionsAfterAUnitAreThatUnitsAndEachWriteIsJudgedByItsUnit) {
  const std::vector<std::string> link =
      Unit(Line::kTcp, {"--registers", Registers(kUnitRegisters)});
  ASSERT_EQ(link.size(), 2u);
  const std::string trace = Path("trace");
  const ToolRun run =
      Host(link, {"--unit", "1", "--unit", "2", "--timeout-ms", "150", "--json", "--trace", trace,
                  "round", "unit", "1", "start", "result", "unit", "2", "start", "result"});
  EXPECT_EQ(run.status, 3) << run.err;
  std::vector<std::string> seen;
  for (const Json::Value& object : JsonLines(run.out)) {
    const std::string type = object["type"].asString();
    if (type == "note" || type == "total" || type == "end") continue;
    std::string what = "unit " + object["unit"].asString() + " " + type;
    if (type == "round") what += object["ok"].asBool() ? " ok" : " failed";
    if (object.isMember("outcome")) what += " " + object["outcome"].asString();
    seen.push_back(what);
  }
  const std::vector<std::string> expected = {
      "unit 1 round ok",
      "unit 2 round failed",
      "unit 1 command confirmed",
      "unit 1 command confirmed",
      "unit 2 command unit not answering",
      "unit 2 command pending",
  };
  EXPECT_EQ(seen, expected) << run.out;
  // The trace names whose turn each call was: a round's 15 reads of unit 1, the read unit 2 did
  // not answer, then each unit's start.
  std::vector<std::string> calls;
  for (const Json::Value& call : TraceCalls(trace)) {
    const std::string name = call["call"].asString();
    if (name.rfind("modbus_", 0) == 0) calls.push_back(call["unit"].asString() + " " + name);
  }
  std::vector<std::string> expected_calls(15, "1 modbus_read_registers");
  expected_calls.insert(expected_calls.end(), {"2 modbus_read_registers", "1 modbus_write_register",
                                               "2 modbus_write_register"});
  EXPECT_EQ(calls, expected_calls);
}

// The live view of a bus in a real terminal (tmux): the host runs the line's units with --watch
// and the test drives it with keys and reads the screen.
class LiveViewOnTmux {
 public:
  using Tmuxing = std::function<std::string(const std::vector<std::string>&)>;
  // `tmux` runs tmux on the test's own server.
  LiveViewOnTmux(Tmuxing tmux, const std::vector<std::string>& command, int width, int height)
      : tmux_(std::move(tmux)) {
    std::string line;
    for (const std::string& word : command) line += "'" + word + "' ";
    Tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width), "-y",
          std::to_string(height), line + "; sleep 60"});
    server_ = static_cast<pid_t>(std::atol(Tmux({"display-message", "-p", "#{pid}"}).c_str()));
  }
  ~LiveViewOnTmux() {
    if (server_ > 0) kill(server_, SIGTERM);
  }
  bool running() const { return server_ > 0; }
  std::string Tmux(const std::vector<std::string>& args) { return tmux_(args); }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  std::string Screen() { return Tmux({"capture-pane", "-p"}); }
  // The screen once it shows `text`, or as it is after 60 s.
  std::string ScreenWith(const std::string& text) {
    std::string screen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

 private:
  Tmuxing tmux_;
  pid_t server_ = 0;
};

// The slave addresses of the table's rows on `screen`.
std::vector<int> TableUnits(const std::string& screen) {
  static const std::regex row("^ +(\\d+)  (waiting|online|stale|offline) ");
  std::vector<int> units;
  for (const std::string& line : Lines(screen)) {
    std::smatch match;
    if (std::regex_search(line, match, row)) units.push_back(std::stoi(match[1]));
  }
  return units;
}

// Each unit's row in the table and its detail on Enter: an answering unit's values (with their
// English glosses under --names en), a silent unit marked stale and counted, its failure.
TEST_F(BusToolTest, WatchShowsEachUnitsRowAndDetail) {
  LiveViewOnTmux view(
      [this](const auto& args) { return Tmux(Path("tmux.sock"), args); },
      Tool("MORLA_HOST", {"--unit", "1", "--unit", "2:fault=drop:1", "--watch", "--interval", "0.3",
                          "--timeout-ms", "100", "--names", "en"}),
      100, 50);
  ASSERT_TRUE(view.running());
  std::string screen = view.ScreenWith("    2  offline");
  EXPECT_THAT(screen, HasSubstr("    1  online ")) << screen;
  EXPECT_THAT(screen, HasSubstr("(2 units)")) << screen;

  view.Keys({"Enter"});
  screen = view.ScreenWith("unit 1        rounds ");
  EXPECT_THAT(screen, HasSubstr("failed 0")) << screen;
  EXPECT_THAT(screen, HasSubstr("return air    24.5 °C  45.2 %")) << screen;
  EXPECT_THAT(screen, HasSubstr("滤网堵塞告警 (filter clogged alarm)")) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("STALE"))) << screen;

  view.Keys({"Down"});
  screen = view.ScreenWith("in a row)");
  EXPECT_THAT(screen, HasSubstr("unit 2        rounds ")) << screen;
  EXPECT_THAT(screen, HasSubstr("STALE         round ")) << screen;
  EXPECT_THAT(screen, HasSubstr("none completed yet")) << screen;
  view.Keys({"q"});
  // Quitting is the run's end, which names the unit that never answered.
  screen = view.ScreenWith("polled");
  EXPECT_THAT(screen, HasSubstr("all 2 units polled; rounds failed on unit 2 (")) << screen;
}

// A bus of 6 and of 32 units in a 120x40 terminal, and of 32 in one of 20 rows: every unit's row
// reached by scrolling, the key line always on the screen, and a set point typed in for the last
// unit, confirmed, written and confirmed from the unit's echo.
TEST_F(BusToolTest, LiveViewOfABusScrollsAndSetsAPointFromTheKeys) {
  struct Case {
    int units;
    int height;
  };
  for (const Case c : {Case{6, 40}, Case{32, 40}, Case{32, 20}}) {
    SCOPED_TRACE(std::to_string(c.units) + " units, " + std::to_string(c.height) + " rows");
    std::vector<std::string> args = {"--watch", "--interval", "1"};
    for (int unit = 1; unit <= c.units; ++unit) {
      args.insert(args.end(), {"--unit", std::to_string(unit)});
    }
    const std::string socket =
        Path("tmux" + std::to_string(c.units) + "x" + std::to_string(c.height) + ".sock");
    LiveViewOnTmux view([&](const auto& args) { return Tmux(socket, args); },
                        Tool("MORLA_HOST", args), 120, c.height);
    ASSERT_TRUE(view.running());
    std::string screen = view.ScreenWith("    1  online ");
    std::set<int> seen;
    const auto take = [&] {
      const std::vector<std::string> rows = Lines(screen);
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.height)) << screen;
      if (!rows.empty()) {
        EXPECT_EQ(rows.back().substr(0, 7), "q quits") << screen;
      }
      bool news = false;
      for (int unit : TableUnits(screen)) news = seen.insert(unit).second || news;
      return news;
    };
    take();
    if (c.height - 5 < c.units) {
      EXPECT_EQ(seen.count(c.units), 0u) << "the last row needs scrolling to:\n" << screen;
    }
    // PgDn until no new row comes: each page's rows once the keys' thread has drawn them.
    for (bool news = true; news;) {
      view.Keys({"NPage"});
      news = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!news && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = view.Screen();
        news = take();
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.units)) << screen;
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), c.units);

    // The last unit selected (End), a temperature set point typed, confirmed with y.
    view.Keys({"End", "t", "2", "3", ".", "5", "Enter"});
    const std::string unit = "unit " + std::to_string(c.units) + ": ";
    screen = view.ScreenWith("y confirms");
    EXPECT_THAT(screen, HasSubstr(unit + "set temperature 23.5?")) << screen;
    view.Keys({"y"});
    screen = view.ScreenWith("write of 768 = 235 confirmed");
    EXPECT_THAT(screen, HasSubstr(unit + "set temperature 23.5: write of 768 = 235 confirmed"))
        << screen;
    view.Keys({"q"});
  }
}

TEST_F(BusToolTest, RefusesBadUnitsAndSerialOptions) {
  WriteFile(Path("units.txt"), "# the room's units\n1:data-id=4\n\n2:colour=red\n");
  WriteFile(Path("twice.txt"), "3\n3:data-id=9\n");
  const std::string twice = "slave address 3 given twice (" + Path("twice.txt") + ":2)";
  const std::string bad_line = Path("units.txt") + ":4: unknown key 'colour'";
  const std::string fitted_line = Path("units.txt") + ":2: no signal is called '1:data-id=4'";
  const Refusal cases[] = {
      {"unknown unit in the actions",
       {"--unit", "1", "--unit", "2", "unit", "3", "round"},
       2,
       "unit 3: no such unit on the line (units 1, 2)"},
      {"unit action without units", {"unit", "1", "round"}, 2, "'unit 1' needs the units"},
      {"a slave address twice",
       {"--unit", "1", "--unit", "1:data-id=5", "round"},
       2,
       "slave address 1 given twice (--unit 1:data-id=5)"},
      {"a slave address twice in a file",
       {"--units", Path("twice.txt"), "round"},
       2,
       twice.c_str()},
      {"a bad line of a units file", {"--units", Path("units.txt"), "round"}, 2, bad_line.c_str()},
      {"a data id twice",
       {"--unit", "1:data-id=5", "--unit", "2:data-id=5", "round"},
       2,
       "data id 5 given twice"},
      {"a bad slave address",
       {"--unit", "248", "round"},
       2,
       "--unit '248': slave address '248' is not 1 to 247"},
      {"--slave beside --unit",
       {"--slave", "2", "--unit", "1", "round"},
       2,
       "give --slave and --data-id, or --unit and --units, not both"},
      {"simulated keys without --simulate",
       {"--tcp", "127.0.0.1:1", "--unit", "1:registers=unit.txt", "round"},
       2,
       "--unit 1:registers=unit.txt: registers= belongs to --simulate"},
      {"a fitted file naming no signal",
       {"--unit", "1:fitted=" + Path("units.txt"), "round"},
       2,
       fitted_line.c_str()},
      {"bad data bits",
       {"--data-bits", "9", "round"},
       2,
       "--data-bits expects a number from 5 to 8, got '9'"},
      {"bad stop bits",
       {"--stop-bits", "3", "round"},
       2,
       "--stop-bits expects a number from 1 to 2, got '3'"},
      {"bad RTS mode", {"--rts", "sideways", "round"}, 2, "--rts expects up or down"},
      {"RTS over TCP",
       {"--tcp", "127.0.0.1:1", "--rts", "up", "round"},
       2,
       "--rs485, --rts and --rts-delay belong to a serial line"},
      {"RS-485 on a pseudo-terminal", {"--rs485", "round"}, 1, "refuses RS-485 mode"},
  };
  for (const Refusal& c : cases) {
    const ToolRun run = RunTool("MORLA_HOST", c.args);
    ExpectRefusal(run, "morla-host", c);
  }
}

// ---------------------------------------------------------------------------------------------
// The serial line's timing, in process

// Collects the simulated unit's log lines with the time each was written.
class TimedLog {
 public:
  TimedLog() {
    const cookie_io_functions_t functions = {nullptr, &TimedLog::Write, nullptr, nullptr};
    file_ = fopencookie(this, "w", functions);
    setvbuf(file_, nullptr, _IOLBF, 0);
  }
  ~TimedLog() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // The lines so far with their times.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    TimedLog& log = *static_cast<TimedLog*>(cookie);
    std::lock_guard<std::mutex> lock(log.mutex_);
    log.lines_.emplace_back(std::chrono::steady_clock::now(), std::string(data, size));
    return static_cast<ssize_t>(size);
  }
  std::FILE* file_;
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
};

class BusLineTest : public ::testing::Test {};

// The silence between frames the link keeps, from the line's settings.
TEST_F(BusLineTest, FrameSilenceAndDefaultTimeoutFollowTheLine) {
  struct Case {
    const char* name;
    int baud;
    char parity;
    int stop_bits;
    long silence_us;  // 3.5 characters of 1 + 8 + parity + stop bits, rounded up
    int timeout_ms;   // twice the 253-byte answer where that is longer than 1000 ms
  };
  const Case cases[] = {
      {"1200 8N1", 1200, 'N', 1, 29167, 4218},  {"1200 8E1", 1200, 'E', 1, 32084, 4640},
      {"9600 8N1", 9600, 'N', 1, 3646, 1000},   {"9600 8E1", 9600, 'E', 1, 4011, 1000},
      {"9600 8N2", 9600, 'N', 2, 4011, 1000},   {"19200 8E1", 19200, 'E', 1, 2006, 1000},
      {"38400 8E1", 38400, 'E', 1, 1750, 1000}, {"115200 8N1", 115200, 'N', 1, 1750, 1000},
  };
  for (const Case& c : cases) {
    morla_tools::LinkSettings settings;
    settings.baud = c.baud;
    settings.parity = c.parity;
    settings.stop_bits = c.stop_bits;
    EXPECT_EQ(morla_tools::FrameSilence(settings).count(), c.silence_us) << c.name;
    EXPECT_EQ(morla_tools::DefaultTimeoutMs(settings), c.timeout_ms) << c.name;
  }
  morla_tools::LinkSettings tcp;
  tcp.kind = morla_tools::LinkSettings::kTcp;
  tcp.baud = 1200;
  EXPECT_EQ(morla_tools::DefaultTimeoutMs(tcp), 1000) << "TCP";
}

// A round's requests, each written only after the line has been silent for 3.5 characters
// since the unit's answer went out, measured at the unit's end of the line.
TEST_F(BusLineTest, EachRequestFollowsTheAnswerOnlyAfterTheSilence) {
  TimedLog log;
  morla_tools::EmbeddedUnit unit(morla_tools::BuiltInProfile(), 1, morla_tools::Faults(),
                                 log.file());
  std::string error;
  ASSERT_TRUE(unit.Open(&error)) << error;
  unit.StartServing("test");
  morla_tools::LinkSettings settings;
  settings.device = unit.device();
  settings.baud = 9600;
  settings.timeout_ms = 500;
  morla_tools::LibmodbusLink link(nullptr);
  ASSERT_TRUE(link.Open(settings, &error)) << error;
  for (int i = 0; i < 6; ++i) {
    ModbusRequest request;
    request.kind = ModbusRequest::kReadHolding;
    request.address = 256;
    request.count = 25;
    unsigned short response[ModbusLink::kResponseCapacity];
    ASSERT_TRUE(link.Transact(request, response, &error)) << error;
  }
  unit.Stop();
  const auto silence = morla_tools::FrameSilence(settings);
  std::chrono::steady_clock::time_point answered{};
  int gaps = 0;
  for (const auto& [when, line] : log.Lines()) {
    if (line.find("-> answered") != std::string::npos) answered = when;
    if (line.rfind("request ", 0) == 0 && answered.time_since_epoch().count() != 0) {
      EXPECT_GE(when - answered, silence) << "before " << line;
      ++gaps;
    }
  }
  EXPECT_EQ(gaps, 5);
}

}  // namespace
}  // namespace morla_test
