// The bench host as a service engineer and a script use it: the named actions against their raw
// commands, the outputs (human lines, JSON Lines, the module's lines apart, the live view), the
// exit statuses and the poll period.
//
// Every process a test needs is started by the test and stopped by its own pid.
#include <gmock/gmock.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/morla_data.h"
#include "presentation/alarm_catalogue.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/outputs/round_view.h"
#include "tools/bench_host/session/bench_services.h"
#include "tools/common/cli_support.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using morla_tools::FaultArgument;
using morla_tools::FaultKind;

// The host's JSON lines, each parsed; a line that is no JSON object fails the test.
std::vector<Json::Value> JsonLines(const std::string& out, const std::string& name) {
  std::vector<Json::Value> objects;
  for (const std::string& line : Lines(out)) {
    const Json::Value value = ParseJson(line);
    EXPECT_TRUE(value.isObject() && value["type"].isString()) << name << ": " << line;
    objects.push_back(value);
  }
  return objects;
}

std::vector<Json::Value> OfType(const std::vector<Json::Value>& lines, const char* type) {
  std::vector<Json::Value> found;
  for (const Json::Value& line : lines) {
    if (line["type"] == type) found.push_back(line);
  }
  return found;
}

// `calls` with every record's round time blanked: two runs of the same actions poll at other
// seconds, and only what the host was asked to do is compared.
std::vector<Json::Value> WithoutRoundTimes(std::vector<Json::Value> calls) {
  constexpr std::size_t kRecordHex = 2 * sizeof(MORLA_Data_t);
  constexpr std::size_t kTimeHex = 2 * sizeof(ttime);
  for (Json::Value& call : calls) {
    for (Json::Value& arg : call["args"]) {
      if (!arg.isString() || arg.asString().size() != kRecordHex) continue;
      std::string hex = arg.asString();
      hex.replace(kRecordHex - kTimeHex, kTimeHex, std::string(kTimeHex, '.'));
      arg = hex;
    }
  }
  return calls;
}

// The summary's numbers as printf writes them: fields zero-padded and never cut, values rounded
// to one decimal from their exact binary value, ties to even.
TEST(RoundSummaryText, NumbersAreWrittenAsPrintfWritesThem) {
  struct TimeCase {
    ttime time;
    const char* text;
  };
  const TimeCase times[] = {
      {{2026, 12, 18, 7, 8, 9}, "2026-12-18 07:08:09"},
      {{0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
      {{65535, 255, 100, 24, 60, 61}, "65535-255-100 24:60:61"},
  };
  for (const TimeCase& c : times) {
    std::string record(morla::kRecordSize, '\0');
    std::memcpy(&record[offsetof(MORLA_Data_t, time)], &c.time, sizeof c.time);
    EXPECT_EQ(morla_tools::RecordTime(record), c.text);
  }
  EXPECT_EQ(morla_tools::RecordTime(std::string(morla::kRecordSize - 1, '\0')), "");

  struct NumberCase {
    double value;
    const char* text;
  };
  const NumberCase numbers[] = {
      {24.5, "24.5"},
      {0.25, "0.2"},
      {0.75, "0.8"},
      {0.35, "0.3"},
      {-0.05, "-0.1"},
      {-0.0, "-0.0"},
      {6553.5, "6553.5"},
      {1e20, "100000000000000000000.0"},
      {static_cast<float>(452) / 10.0f, "45.2"},
  };
  for (const NumberCase& c : numbers) EXPECT_EQ(morla_tools::Number(c.value), c.text) << c.value;
}

// A record's bytes read as its format says, whatever the machine: words low byte first, the year
// of its time likewise, then a byte per field; a record of another length decodes to nothing.
TEST(RecordValuesTest, WordsAndTimeAreReadLittleEndian) {
  std::string record(morla::kRecordSize, '\0');
  const auto put = [&record](const char* name, uint16_t word) {
    for (const morla_tools::RecordSignal& s : morla_tools::RecordSignals()) {
      if (std::string(s.name) != name) continue;
      record[static_cast<std::size_t>(s.offset)] = static_cast<char>(word & 0xFF);
      record[static_cast<std::size_t>(s.offset) + 1] = static_cast<char>(word >> 8);
      return;
    }
    FAIL() << name;
  };
  put("1#回风温度", 0x0102);  // 258: 25.8 °C
  put("系统开关机状态", 1);
  put(morla::kAlarmCatalogue[0].name, 0x0100);
  const unsigned char time[] = {0xEA, 0x07, 12, 19, 8, 5, 9};  // 2026-12-19 08:05:09
  std::memcpy(&record[1024], time, sizeof time);

  const morla_tools::RecordValues values = morla_tools::DecodeRecord(record);
  EXPECT_EQ(values.time, "2026-12-19 08:05:09");
  ASSERT_EQ(values.values.size(), morla_tools::RecordSignals().size());
  struct Case {
    const char* name;
    morla_tools::ValueKind kind;
    uint16_t word;
    double value;
    const char* text;
    const char* unit;
  };
  const Case cases[] = {
      {"1#回风温度", morla_tools::ValueKind::kNumber, 258, morla::ConvertWord(258, 10), "", "°C"},
      {"1#回风湿度", morla_tools::ValueKind::kNumber, 0, 0, "", "%RH"},
      {"系统开关机状态", morla_tools::ValueKind::kState, 1, 1, "开启", ""},
      {morla::kAlarmCatalogue[0].name, morla_tools::ValueKind::kAlarm, 0x0100, 1, "", ""},
      {morla::kAlarmCatalogue[1].name, morla_tools::ValueKind::kAlarm, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    const morla_tools::RecordValue* v = values.Find(c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->kind(), c.kind) << c.name;
    EXPECT_EQ(v->word, c.word) << c.name;
    EXPECT_EQ(v->value, c.value) << c.name;
    EXPECT_STREQ(v->text, c.text) << c.name;
    EXPECT_STREQ(v->unit(), c.unit) << c.name;
  }
  for (const std::size_t size : {std::size_t{0}, morla::kRecordSize - 1, morla::kRecordSize + 1}) {
    EXPECT_TRUE(morla_tools::DecodeRecord(std::string(size, '\x01')).empty()) << size;
  }
}

TEST(RoundSummaryText, RecordIsSummedUpInThreeLines) {
  std::string record(morla::kRecordSize, '\0');
  const auto set = [&record](int block, int reg, uint16_t word) {
    std::memcpy(&record[static_cast<std::size_t>(morla::RecordOffset(block, reg))], &word,
                sizeof word);
  };
  const ttime time{2026, 1, 2, 3, 4, 5};
  std::memcpy(&record[offsetof(MORLA_Data_t, time)], &time, sizeof time);
  set(256, 256, 253);    // return air 25.3 °C
  set(256, 269, 65535);  // 6553.5 %
  set(768, 786, 455);    // humidification set point 45.5 %
  set(512, 532, 1);      // the unit on
  set(1024, 1024, 7);    // supervision state without a text
  set(1280, morla::kAlarmCatalogue[0].reg, 1);
  set(1530, morla::kAlarmCatalogue[morla::kAlarmCount - 1].reg, 2);
  morla_tools::RoundCalls calls;
  calls.alarm_states = 196;
  calls.active_states = 2;
  calls.limit_checks = 15;
  calls.value_reports = 1;
  const std::string summary = morla_tools::RoundSummary(12, morla_tools::ViewOf(record), calls);
  // The record's time with the offset, as every time the host prints.
  EXPECT_TRUE(std::regex_search(
      summary, std::regex("^round 12 at 2026-01-02T03:04:05[+-]\\d\\d:\\d\\d: return air ")))
      << summary;
  EXPECT_EQ(summary.substr(summary.find(": return air ")),
            std::string(": return air 25.3 °C 6553.5 %, supply air "
                        "0 °C 0 %, set points 0 °C 45.5 %, unit 开启, supervision 无效值\n"
                        "round 12 alarms: ") +
                morla::kAlarmCatalogue[0].name + ", " +
                morla::kAlarmCatalogue[morla::kAlarmCount - 1].name +
                "\nround 12 reported: 196 alarm states (2 active), 15 limit checks, 1 value "
                "reports\n");
  // No alarm active.
  set(1280, morla::kAlarmCatalogue[0].reg, 0);
  set(1530, morla::kAlarmCatalogue[morla::kAlarmCount - 1].reg, 0);
  EXPECT_THAT(morla_tools::RoundSummary(1, morla_tools::ViewOf(record), calls),
              HasSubstr("\nround 1 alarms: none\n"));
}

class BenchHostToolTest : public ToolsTest {};

// Each named action makes exactly the calls its raw command makes, in the settings mode that
// decides the form of a start or stop input, and reports the write's outcome in one line.
TEST_F(BenchHostToolTest, NamedActionsMakeTheCallsOfTheirRawCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // --settings FILE, or none
    std::vector<std::string> named;
    std::vector<std::string> raw;
    const char* line;  // the named action's line, "" when it prints none of its own
  };
  WriteFile(Path("mode3.json"), R"({"appSetting": {"b_mode": "3"}})");
  const std::vector<std::string> mode3 = {"--settings", Path("mode3.json")};
  const Case cases[] = {
      {"start", {}, {"start"}, {"cmd", "320:140800280010"}, "start: write of 1024 = 21 confirmed"},
      {"stop", {}, {"stop"}, {"cmd", "320:140800300010"}, "stop: write of 1024 = 23 confirmed"},
      {"start in keyed-ID mode",
       mode3,
       {"start"},
       {"cmd", R"(320:{"signal_id":"140800280010"})"},
       "start: write of 1024 = 21 confirmed"},
      {"temperature set point",
       {},
       {"set", "temperature", "23.5"},
       {"cmd", R"(310:{"SetValue":"23.5","signal_id":"150800310010"})"},
       "set temperature 23.5: write of 768 = 235 confirmed"},
      {"humidity set point",
       {},
       {"set", "humidity", "40"},
       {"cmd", R"(310:{"SetValue":"40","signal_id":"150800340010"})"},
       "set humidity 40: write of 786 = 400 confirmed"},
      {"set point past its usual range, forced",
       {"--force"},
       {"set", "temperature", "45"},
       {"cmd", R"(310:{"SetValue":"45","signal_id":"150800310010"})"},
       "set temperature 45: write of 768 = 450 confirmed"},
      {"single register",
       {},
       {"write", "1354=1"},
       {"cmd", "206:1354,1"},
       "write 1354=1: write of 1354 = 1 confirmed"},
      {"several registers",
       {},
       {"write", "1280=0,5"},
       {"cmd", "210:1280,0,5"},
       "write 1280=0,5: write of 1280 = 0, 5 confirmed"},
      {"result",
       {},
       {"start", "result"},
       {"cmd", "320:140800280010", "cmd", "0"},
       "result: 1 (confirmed)"},
      // Before any round, document polls one first.
      {"document", {}, {"document"}, {"round", "cmd", "801"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<Json::Value>> traces;
    for (const std::vector<std::string>* words : {&c.named, &c.raw}) {
      const std::string trace = Path("trace-" + std::to_string(runs_));
      std::vector<std::string> args = c.settings;
      args.insert(args.end(), {"--trace", trace});
      args.insert(args.end(), words->begin(), words->end());
      const ToolRun run = Host(Unit(Line::kEmbedded, {}), args);
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.out << run.err;
      if (words == &c.named && c.line[0] != '\0') {
        EXPECT_THAT(run.out, HasSubstr(std::string("\n") + c.line + "\n"))
            << c.name << ": " << run.out;
      }
      traces.push_back(WithoutRoundTimes(TraceCalls(trace)));
    }
    if (c.line[0] != '\0') {
      EXPECT_FALSE(traces[0].empty()) << c.name;
    }
    EXPECT_EQ(traces[0], traces[1]) << c.name;
  }
}

// IDs and names that are no UTF-8 in the INI file reach the trace's limit checks with U+FFFD
// in place of each bad byte, so that every line of the trace is UTF-8 JSON.
TEST_F(BenchHostToolTest, TraceLinesAreUtf8WhateverTheFilesHold) {
  dir_.Write("bad-utf8/ini/morla.ini",
             "[AI]\n1#回风温度 = 1408\xff"
             "00010010,回风\xc3\n[ALARM]\n滤网堵塞告警 = 10\xfe"
             "01\n");
  const std::string trace = Path("utf8.trace");
  const ToolRun run =
      Host(Unit(Line::kEmbedded, {}), {"--workdir", Path("bad-utf8"), "--trace", trace, "round"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string text = ReadAll(trace);
  int lines = 0;
  for (const std::string& line : Lines(text)) {
    ++lines;
    EXPECT_TRUE(morla_tools::ValidUtf8(line)) << line;
  }
  EXPECT_GT(lines, 0);
  EXPECT_THAT(text, HasSubstr("\"10\xEF\xBF\xBD"
                              "01\""))
      << "the IDs are kept, their bad bytes replaced";
  EXPECT_THAT(text, HasSubstr("\"回风\xEF\xBF\xBD\""));
}

// A write the module refuses or does not send is said so in one line, counted, and the next
// result query does not pass for a write still waiting.
TEST_F(BenchHostToolTest, WritesNotSentOrNotConfirmedAreSaidSoAndCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> unit;
    std::vector<std::string> actions;
    std::vector<std::string> expected;  // whole lines, in order
  };
  const Case cases[] = {
      {"signal ID that writes nothing",
       {},
       {"cmd", R"(310:{"signal_id":"150800310099","SetValue":"20"})", "result"},
       {"command 310 result 0 length 0",
        "no write sent: cmd 310: the module knows no write for this input",
        "result: -1 (the last write command sent no write)",
        "1 of 1 write not sent or not confirmed"}},
      {"echo that does not confirm",
       {"--fault", FaultArgument(FaultKind::kEcho)},
       {"stop", "result"},
       {"stop: write of 1024 = 23 not confirmed: the unit's echo does not confirm it (result 3)",
        "result: 3 (not confirmed)", "1 of 1 write not sent or not confirmed"}},
  };
  for (const Case& c : cases) {
    const ToolRun run = Host(Unit(Line::kEmbedded, c.unit), c.actions);
    EXPECT_EQ(run.status, 4) << c.name << ": " << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    std::size_t at = 0;
    for (const std::string& line : c.expected) {
      while (at < lines.size() && lines[at] != line) ++at;
      EXPECT_LT(at, lines.size()) << c.name << ": '" << line << "' in\n" << run.out;
    }
    EXPECT_EQ(lines.back(), c.expected.back()) << c.name;
  }
}

// The exit status says whether everything asked was done; the last line says what was not.
TEST_F(BenchHostToolTest, ExitStatusTellsWhetherEveryRoundAndWriteWorked) {
  const std::string registers = Registers(kUnitRegisters);
  struct Case {
    const char* name;
    std::vector<std::string> host;  // options and actions after the link
    int status;
    const char* last;       // the last line
    const char* in_output;  // also somewhere in the output
  };
  const Case cases[] = {
      {"every round completed",
       {"--rounds", "2", "--interval", "0"},
       0,
       "all 2 rounds completed",
       "round 2 at "},
      {"unit at another slave address",
       {"--slave", "2", "--rounds", "2", "--interval", "0", "--timeout-ms", "200", "--retries",
        "0"},
       3,
       "2 of 2 rounds failed",
       "slave 2 did not answer: check the slave address (--slave or --unit), the speed and parity "
       "(--baud, --parity) and the wiring)"},
      {"writes and a round",
       {"round", "start", "set", "temperature", "22"},
       0,
       "the round completed; all 2 writes confirmed",
       "start: write of 1024 = 21 confirmed"},
      {"a member the document lacks",
       {"round", "get", "no such signal"},
       4,
       "the round completed; 1 member not found",
       "get no such signal: no such member in the data document"},
  };
  for (const Case& c : cases) {
    // A unit of its own at slave 1, so that --slave 2 misses it.
    const ToolRun run = Host(Unit(Line::kPty, {"--registers", registers}), c.host);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    EXPECT_EQ(lines.back(), c.last) << c.name << ": " << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.in_output)) << c.name << ": " << run.out;
  }
  // A failed round's line carries the host's time with its offset.
  const ToolRun failed = Host(Unit(Line::kPty, {"--registers", registers}),
                              {"--slave", "2", "--rounds", "1", "--timeout-ms", "200"});
  EXPECT_TRUE(std::regex_search(
      failed.out, std::regex("round 1 failed: read of 1 \\(1 register\\): Connection timed out "
                             "\\(at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d; ")))
      << failed.out;
}

// A member is found by its name or its register and shown with its unit; a name that is nearly
// right gets the one meant; `names` lists every member with its English gloss, and --names en
// puts the gloss beside a name. `document` before any round polls one first, as `get` does.
TEST_F(BenchHostToolTest, MembersAreFoundByNameOrRegisterWithTheirUnits) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // whole lines of the output
  };
  const Case cases[] = {
      {"by register, with the unit",
       {"get", "256", "get", "1280"},
       0,
       {"1#回风温度: 24.5 °C", "回风高温告警: 正常"}},
      {"a name without its number",
       {"get", "回风温度"},
       4,
       {"get 回风温度: no such member in the data document; did you mean 1#回风温度?"}},
      {"a name one character off",
       {"get", "温度设点"},
       4,
       {"get 温度设点: no such member in the data document; did you mean 温度设定点?"}},
      {"nothing near", {"get", "xyz"}, 4, {"get xyz: no such member in the data document"}},
      {"English glosses",
       {"--names", "en", "get", "加湿设定点"},
       0,
       {"加湿设定点 (humidification set-point): 45 %RH"}},
      {"English glosses in a round's lines",
       {"--names", "en", "round"},
       0,
       {"round 1 alarms: 滤网堵塞告警 (filter clogged alarm)"}},
      {"the list",
       {"names"},
       0,
       {"256   number °C   1#回风温度  return-air temperature 1",
        "1291  alarm  -    滤网压差传感器故障  filter differential pressure sensor fault"}},
      {"document before a round",
       {"document"},
       0,
       {"document: no round has completed yet; polling one first"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    for (const std::string& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
          << c.name << ": '" << line << "' in\n"
          << run.out;
    }
  }
  const ToolRun names = RunTool("MORLA_HOST", {"--simulate", "--json", "names"});
  EXPECT_EQ(CountOf(names.out, "\"type\":\"name\""), 87 + 43 + 24 + 196) << names.out;
  const ToolRun document = RunTool("MORLA_HOST", {"--simulate", "document"});
  EXPECT_THAT(document.out, Not(HasSubstr("empty until a round"))) << document.out;
  EXPECT_THAT(document.out, HasSubstr("\"温度设定点\" : 24")) << document.out;
}

// --signals chooses what a round shows, in the text line and in --json, by name or register, as
// a list or a file; a name that is none is refused with the one meant.
TEST_F(BenchHostToolTest, SignalsChooseWhatARoundShows) {
  WriteFile(Path("signals"), "# the return air\n1#回风温度  # first\n 1291\n");
  struct Case {
    const char* name;
    std::string signals;
  };
  const Case cases[] = {
      {"a list of names and registers", "1#回风温度,1291"},
      {"a file", Path("signals")},
  };
  for (const Case& c : cases) {
    const ToolRun text = RunTool("MORLA_HOST", {"--simulate", "--signals", c.signals, "round"});
    EXPECT_EQ(text.status, 0) << c.name << ": " << text.err;
    EXPECT_THAT(text.out,
                HasSubstr(": 1#回风温度 24.5 °C, 滤网压差传感器故障 正常 [simulated unit]\n"))
        << c.name << ": " << text.out;
    const ToolRun json =
        RunTool("MORLA_HOST", {"--simulate", "--json", "--signals", c.signals, "round"});
    const std::vector<Json::Value> lines = JsonLines(json.out, c.name);
    ASSERT_GT(lines.size(), 1u) << json.out;
    EXPECT_EQ(morla_tools::ToolJson(lines[1]["values"]), R"({"1#回风温度":24.5})") << c.name;
    EXPECT_EQ(morla_tools::ToolJson(lines[1]["states"]), R"({"滤网压差传感器故障":"正常"})")
        << c.name;
  }
  const ToolRun refused = RunTool("MORLA_HOST", {"--simulate", "--signals", "回风湿度", "round"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("--signals: no member '回风湿度' in the data document; did "
                                     "you mean 1#回风湿度?"));
}

// A reader that stops reading (`| head -2`) ends the run without a word, with the status of a
// failed output.
TEST_F(BenchHostToolTest, ClosedPipeEndsTheRunSilently) {
  const std::string status = Path("status");
  Child shell(
      {"bash", "-c", "\"$0\" --simulate names | head -2 >/dev/null; echo ${PIPESTATUS[0]} >\"$1\"",
       Env("MORLA_HOST"), status},
      Path("pipe.out"), Path("pipe.err"));
  ASSERT_EQ(shell.Wait(), 0) << shell.Err();
  EXPECT_EQ(ReadAll(status), "1\n");
  EXPECT_EQ(shell.Err(), "");
}

// Every object the tools print, of every kind, validates against the one schema in docs/schema:
// the host's rounds (completed and failed), commands, readings, notes, lists, ends and error,
// alone and on a bus, and the history's JSON Lines and outage listing of what the host saved.
TEST_F(BenchHostToolTest, EveryObjectTheToolsPrintFitsTheOneSchema) {
  const std::string history = Path("schema.db");
  const std::vector<std::vector<std::string>> runs = {
      {"--simulate",  "--json",   "--history",
       history,       "round",    "stop",
       "result",      "start",    "set",
       "temperature", "22",       "get",
       "温度设定点",  "get",      "回风温度",
       "get",         "1280",     "value",
       "温度设定点",  "commands", "names",
       "cmd",         "801",      "cmd",
       "803",         "cmd",      R"(310:{"signal_id":"150800310099","SetValue":"20"})"},
      // A silent unit's failed rounds and a write it does not answer.
      {"--simulate", "--json", "--history", history, "--unit", "1", "--unit", "2:fault=drop:1",
       "--timeout-ms", "100", "round", "round", "start"},
      {"--simulate", "--json", "--slave", "0"},
  };
  std::vector<std::string> files;
  for (const std::vector<std::string>& args : runs) {
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_NE(run.out, "") << run.err;
    files.push_back(Path("objects-" + std::to_string(files.size()) + ".jsonl"));
    WriteFile(files.back(), run.out);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--format", "jsonl"},
        std::vector<std::string>{"--outages", "--format", "jsonl"},
        std::vector<std::string>{"--writes", "--format", "jsonl"}}) {
    std::vector<std::string> words = {"--module", Env("MORLA_MODULE"), history};
    words.insert(words.end(), args.begin(), args.end());
    const ToolRun run = RunTool("MORLA_HISTORY", words);
    EXPECT_EQ(run.status, 0) << run.err;
    files.push_back(Path("objects-" + std::to_string(files.size()) + ".jsonl"));
    WriteFile(files.back(), run.out);
  }
  std::vector<std::string> args = {Env("MORLA_RESULT_SCHEMA")};
  args.insert(args.end(), files.begin(), files.end());
  Child validator(Python("validate_results.py", args), Path("valid.out"), Path("valid.err"));
  ASSERT_EQ(validator.Wait(), 0) << validator.Out() << validator.Err();
  EXPECT_EQ(validator.Out(),
            "action command end error get name note outage round total value write\n");
}

// With --json every line on standard output is one JSON object naming the link; the module's
// lines are not among them, and its numbers read as the unit's values do.
TEST_F(BenchHostToolTest, JsonOutputIsOneObjectALine) {
  const ToolRun run =
      RunTool("MORLA_HOST", {"--simulate", "--json", "round", "stop", "result", "get", "温度设定点",
                             "value", "温度设定点", "commands", "document", "get", "无此成员"});
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<Json::Value> lines = JsonLines(run.out, "json");
  std::vector<std::string> types;
  for (const Json::Value& line : lines) {
    types.push_back(line["type"].asString());
    EXPECT_EQ(line["link"], "simulated") << line;
  }
  const std::vector<std::string> expected = {
      "note",   "round",  "note",   "command", "command", "get", "value", "action",
      "action", "action", "action", "action",  "command", "get", "end",   "total"};
  EXPECT_EQ(types, expected) << run.out;
  if (types != expected) return;

  EXPECT_EQ(lines[0]["kind"], "link");
  EXPECT_EQ(lines[0]["text"], "simulated unit (--simulate)");
  const Json::Value& round = lines[1];
  EXPECT_EQ(round["ok"], true);
  EXPECT_TRUE(
      std::regex_match(round["time"].asString(),
                       std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
      << round["time"];
  EXPECT_EQ(round["values"]["1#回风温度"].asDouble(), 24.5);
  EXPECT_EQ(round["units"]["1#回风温度"], "°C");
  EXPECT_TRUE(round.isMember("since_start_s"));
  EXPECT_TRUE(round.isMember("duration_s"));
  EXPECT_EQ(round["unit"], 1);
  EXPECT_EQ(round["data_id"], 1);
  ASSERT_EQ(round["alarms"].size(), 1u) << round;
  EXPECT_EQ(round["alarms"][0]["name"], "滤网堵塞告警");
  EXPECT_EQ(round["alarms"][0]["since"], round["time"]);
  EXPECT_EQ(lines[2]["kind"], "hint");  // no INI settings file

  EXPECT_EQ(lines[3]["name"], "stop");
  EXPECT_EQ(lines[3]["code"], 320);
  EXPECT_EQ(lines[3]["outcome"], "confirmed");
  EXPECT_EQ(lines[3]["sent"], "write of 1024 = 23");
  EXPECT_EQ(lines[4]["value"], 1);
  EXPECT_EQ(lines[4]["outcome"], "confirmed");
  EXPECT_EQ(lines[5]["value"].asDouble(), 24.0);  // from the round before the stop
  EXPECT_EQ(lines[6]["answer"], "不支持变量");
  EXPECT_EQ(lines[9]["signal_id"], "150800310010");
  EXPECT_EQ(lines[9]["register"], 768);
  EXPECT_EQ(lines[9]["range"]["min"].asDouble(), 10.0);
  EXPECT_EQ(lines[9]["forced_range"]["max"].asDouble(), 3276.7);
  EXPECT_EQ(lines[11]["register_range"]["max"].asDouble(), 65535);
  EXPECT_EQ(lines[12]["document"]["监控开关机"], "开机");  // the last round's
  EXPECT_EQ(lines[13]["error"], "no such member in the data document");
  EXPECT_EQ(lines[14]["status"], 4);
  // A single unit ends as a bus does: its end, then the run's total listing it.
  Json::Value end = lines[14];
  Json::Value listed = lines[15]["units"][0];
  for (const char* key : {"link", "time"}) {
    end.removeMember(key);
    listed.removeMember(key);
  }
  EXPECT_EQ(listed, end);
  EXPECT_GT(lines[15]["module_lines"].asInt(), 0);
  // Numbers as the unit's single-precision values read: no float noise in the host's own
  // objects, the module's document as the module wrote it.
  EXPECT_THAT(run.out, HasSubstr("\"1#回风湿度\":45.2,")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\"scale\":0.1,")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\"1#回风湿度\":45.200000762939453")) << "the document";
}

// The raw set point command goes to the module as it is: the module's own answer, even to a value
// that the named action refuses.
TEST_F(BenchHostToolTest, RawSetPointCommandIsTheModules) {
  const ToolRun run = Host(Unit(Line::kEmbedded, {}),
                           {"cmd", R"(310:{"SetValue":"-20","signal_id":"150800340010"})", "round",
                            "get", "加湿设定点"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("write of 786 = 65336 confirmed")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\n加湿设定点: 6533.6 %RH\n")) << run.out;
}

// The first line of every run names what the host talks to, and a simulated unit's lines say so.
TEST_F(BenchHostToolTest, EveryRunNamesItsLink) {
  struct Case {
    const char* name;
    std::vector<std::string> link;
    const char* first;  // the first line's text
    const char* kind;
  };
  const std::vector<std::string> tcp = Unit(Line::kTcp, {});
  const std::vector<std::string> pty = Unit(Line::kPty, {});
  ASSERT_EQ(tcp.size(), 2u);
  ASSERT_EQ(pty.size(), 2u);
  const std::string tcp_first = "tcp " + tcp[1] + " unit 1";
  const std::string pty_first = "serial " + pty[1] + " 9600 8N1 slave 1";
  const Case cases[] = {
      {"no link option", {}, "simulated unit (no --serial or --tcp given)", "simulated"},
      {"the simulated unit asked for", {"--simulate"}, "simulated unit (--simulate)", "simulated"},
      {"a serial line", pty, pty_first.c_str(), "serial"},
      {"TCP", tcp, tcp_first.c_str(), "tcp"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.link;
    args.insert(args.end(), {"--rounds", "1"});
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << c.name << ": " << run.out;
    EXPECT_EQ(lines[0], std::string("link: ") + c.first) << c.name;
    const bool simulated = std::string(c.kind) == "simulated";
    EXPECT_EQ(lines[1].rfind("round 1 at ", 0), 0u) << c.name << ": " << lines[1];
    EXPECT_EQ(lines[1].find(" [simulated unit]") != std::string::npos, simulated)
        << c.name << ": " << lines[1];

    args.push_back("--json");
    const ToolRun json = RunTool("MORLA_HOST", args);
    const std::vector<Json::Value> objects = JsonLines(json.out, c.name);
    ASSERT_FALSE(objects.empty()) << c.name;
    EXPECT_EQ(objects[0]["text"], c.first) << c.name;
    for (const Json::Value& object : objects) EXPECT_EQ(object["link"], c.kind) << c.name;
  }
}

// Options may stand among and after the actions; an action keeps the words it takes even when
// they look like options, and -- ends the options.
TEST_F(BenchHostToolTest, OptionsStandWherePeoplePutThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
  };
  const Case cases[] = {
      {"an option after the action",
       {"get", "温度设定点", "--json"},
       0,
       R"("type":"get","unit":1,"units":{"温度设定点":"°C"},"value":24.0})"},
      {"an option between actions",
       {"get", "温度设定点", "-j", "value", "1#回风温度"},
       0,
       R"("type":"value")"},
      {"an option's value with =", {"commands", "--data-id=7"}, 0, "set humidity VALUE"},
      {"an action's argument that looks like an option",
       {"--force", "set", "humidity", "-20"},
       2,
       ""},
      {"-- ends the options",
       {"--", "get", "--json"},
       4,
       "get --json: no such member in the data document"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out)) << c.name;
  }
  // The negative value reached the set point check, not the option parser.
  const ToolRun negative = RunTool("MORLA_HOST", {"--force", "set", "humidity", "-20"});
  EXPECT_THAT(negative.err, HasSubstr("set humidity '-20': the register holds 0 to 3276.7 %"));
}

// Under --json a run that fails ends with one error object carrying the exit status, whatever
// stopped it; every line is valid UTF-8 even for arguments that are not.
TEST_F(BenchHostToolTest, FailuresUnderJsonEndWithAnErrorObject) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no unit at the port",
       {"--tcp", "127.0.0.1:1", "--timeout-ms", "300", "round"},
       1,
       "cannot connect to 127.0.0.1:1"},
      {"an unusable argument", {"--rounds", "x"}, 2, "--rounds expects a number"},
      {"a name that is no UTF-8",
       {"get",
        "a\xff\xfe"
        "b\xc3"},
       2,
       "is not valid UTF-8"},
      {"a set point that is no UTF-8", {"set", "temperature", "2\xff"}, 2, "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_TRUE(morla_tools::ValidUtf8(run.out)) << c.name << ": " << run.out;
    const std::vector<Json::Value> lines = JsonLines(run.out, c.name);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back()["type"], "error") << c.name;
    EXPECT_EQ(lines.back()["status"], c.status) << c.name;
    EXPECT_THAT(lines.back()["error"].asString(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(run.err, HasSubstr(c.error)) << c.name << ": the line on standard error stays";
  }
}

// Standard output that cannot be written ends the run with status 1 and one line saying so.
TEST_F(BenchHostToolTest, FullStandardOutputEndsTheRun) {
  for (const char* style : {"--rounds", "--json"}) {
    std::vector<std::string> args = {"--simulate", "--rounds", "2"};
    if (std::string(style) == "--json") args.push_back("--json");
    Child host(Tool("MORLA_HOST", args), "/dev/full", Path("full.err"));
    EXPECT_EQ(host.Wait(), 1) << style;
    EXPECT_EQ(host.Err(),
              "morla-host: cannot write standard output: No space left on device (lines written "
              "before: 0)\n")
        << style;
  }
}

// The module's lines go to standard error, a file, or among the host's lines, and never where
// they were not asked to.
TEST_F(BenchHostToolTest, ModuleLinesGoWhereTheyAreSent) {
  struct Case {
    const char* name;
    std::vector<std::string> option;
    bool out, err, file;
  };
  const std::string log = Path("module.log");
  const Case cases[] = {
      {"not shown by default", {}, false, false, false},
      {"standard error with -v", {"-v"}, false, true, false},
      {"among the host's lines", {"--module-log", "-"}, true, false, false},
      {"a file", {"--module-log", log}, false, false, true},
  };
  const std::string module_line = "MORLA::DeviceIoControl 320\n";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.insert(args.end(), {"start"});
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find(module_line) != std::string::npos, c.out) << c.name << ": " << run.out;
    EXPECT_EQ(run.err.find(module_line) != std::string::npos, c.err) << c.name << ": " << run.err;
    EXPECT_EQ(ReadAll(log).find(module_line) != std::string::npos, c.file) << c.name;
    EXPECT_THAT(run.out, HasSubstr("start: write of 1024 = 21 confirmed\n"))
        << c.name << ": " << run.out;
    // Lines not shown are counted, with where to find them.
    EXPECT_EQ(CountOf(run.out, "lines of the module not shown (-v shows them"), c.option.empty())
        << c.name << ": " << run.out;
  }
  // Among the host's lines the module's come in the order they happen.
  const ToolRun run = RunTool("MORLA_HOST", {"--simulate", "--module-log", "-", "start", "stop"});
  EXPECT_THAT(run.out, HasSubstr("MORLA::DeviceIoControl 320\nMORLA::DeviceIoControl 0\nstart: "))
      << run.out;
}

// --interval is measured from round start to round start: a round shorter than the period keeps
// the period, a longer one says so and the next starts at once.
TEST_F(BenchHostToolTest, IntervalIsAPeriodFromRoundStartToRoundStart) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool overruns;
  };
  const Case cases[] = {
      // One late answer per round: 0.3 s of a 1 s period.
      {"round shorter than the period",
       {"--fault", FaultArgument(FaultKind::kDelay, 300), "--fault",
        FaultArgument(FaultKind::kEvery, 15)},
       false},
      // Fifteen answers 100 ms late each: 1.5 s.
      {"round longer than the period", {"--fault", FaultArgument(FaultKind::kDelay, 100)}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--simulate", "--json", "--rounds", "3", "--interval", "1"};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    const ToolRun run = RunTool("MORLA_HOST", args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::vector<Json::Value> lines = JsonLines(run.out, c.name);
    const std::vector<Json::Value> rounds = OfType(lines, "round");
    ASSERT_EQ(rounds.size(), 3u) << c.name << ": " << run.out;
    std::size_t overruns = 0;
    for (const Json::Value& note : OfType(lines, "note")) {
      if (note["kind"] == "overrun") ++overruns;
    }
    EXPECT_EQ(overruns, c.overruns ? 2u : 0u) << c.name << ": " << run.out;
    for (std::size_t i = 1; i < rounds.size(); ++i) {
      const double gap =
          rounds[i]["since_start_s"].asDouble() - rounds[i - 1]["since_start_s"].asDouble();
      // A held period starts rounds one period apart; an overrun starts the next at once, one
      // round's length after the last.
      if (!c.overruns) {
        EXPECT_NEAR(gap, 1.0, 0.15) << c.name << ": round " << i + 1 << "\n" << run.out;
      } else {
        EXPECT_GT(gap, 1.0) << c.name << ": round " << i + 1 << "\n" << run.out;
      }
    }
  }
}

// The live view, in a real terminal: tmux runs the host on a unit the test can silence and the
// test reads the screen, resizes it and quits with q.
TEST_F(BenchHostToolTest, WatchKeepsItsScreenThroughSilenceAndResizeAndQuitsOnQ) {
  const std::vector<std::string> unit = Unit(Line::kPty, {});
  ASSERT_EQ(unit.size(), 2u);
  const std::string socket = Path("tmux.sock");
  const std::string done = Path("watch.done");
  std::string command;
  for (const std::string& word : Tool("MORLA_HOST", {"--serial", unit[1], "--watch", "--interval",
                                                     "0.3", "--timeout-ms", "200"})) {
    command += "'" + word + "' ";
  }
  command += "; echo $? > '" + done + "'; sleep 60";
  const auto tmux = [&](const std::vector<std::string>& args) { return Tmux(socket, args); };
  const auto screen_until = [&](const std::string& text) {
    std::string screen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      screen = tmux({"capture-pane", "-p"});
      if (screen.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  };
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", command});
  const pid_t server =
      static_cast<pid_t>(std::atol(tmux({"display-message", "-p", "#{pid}"}).c_str()));
  ASSERT_GT(server, 0);

  std::string screen = screen_until("round         2 at ");
  for (const char* text : {"morla-host    serial ", "unit          开启", "supervision   开机",
                           "set points    24 °C  45 %", "return air    24.5 °C  45.2 %",
                           "alarms        滤网堵塞告警", "rounds        "}) {
    EXPECT_THAT(screen, HasSubstr(text)) << text << " on\n" << screen;
  }
  EXPECT_EQ(CountOf(screen, "morla-host"), 1) << "redrawn, not scrolled:\n" << screen;

  // A unit that stops answering: the last good values stay, marked stale, the failures counted.
  units_[0]->Signal(SIGSTOP);
  screen = screen_until("in a row)");
  units_[0]->Signal(SIGCONT);
  for (const char* text : {"STALE         round ", "Connection timed", "(stale)",
                           "return air    24.5 °C  45.2 %", "in a row)"}) {
    EXPECT_THAT(screen, HasSubstr(text)) << text << " on\n" << screen;
  }

  // Redrawn for the new size: the key line moves to the new last line.
  tmux({"resize-window", "-t", "0", "-x", "60", "-y", "20"});
  screen = screen_until("q quits");
  std::vector<std::string> rows = Lines(tmux({"capture-pane", "-p"}));
  ASSERT_EQ(rows.size(), 20u) << screen;
  EXPECT_EQ(rows.back().substr(0, 7), "q quits") << screen;

  tmux({"send-keys", "-t", "0", "q"});
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadAll(done).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadAll(done), "0\n") << "q ends the run as done";
  // The view was on the alternate screen: what stays is the end of the run, which q ended as
  // done, with what it counted, and no signal.
  screen = tmux({"capture-pane", "-p"});
  EXPECT_TRUE(std::regex_search(screen, std::regex("\\d+ of \\d+ rounds failed"))) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("stopped by signal"))) << screen;
  EXPECT_THAT(screen, Not(HasSubstr("q quits"))) << screen;
  kill(server, SIGTERM);
}

}  // namespace
}  // namespace morla_test
