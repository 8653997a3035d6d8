// Alarm evaluation: the alarm pass, the threshold-rule check, the analog report filter, the
// threshold passes of a round and their locking against a concurrent document build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <boost/lexical_cast.hpp>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_pass.h"
#include "alarms/ao_report_check.h"
#include "alarms/threshold_map_check.h"
#include "alarms/threshold_passes.h"
#include "control/commands.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tests/fake_host.h"

// The C library keeps the search path of a look-up under LOCPATH for the rest of the process,
// freed or not: the leak checker is told that this allocation is the C library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace morla_test {
namespace {

using BoolCheckCall = RecordingHost::BoolCheckCall;

// One alarm report as the alarm pass makes it: level 2, the ID twice, the name twice.
struct AlarmReport {
  std::string id;
  std::string name;
  bool active;
  unsigned short sequence;
};

void ExpectAlarmReports(const std::vector<BoolCheckCall>& calls,
                        const std::vector<AlarmReport>& expected, const std::string& name) {
  ASSERT_EQ(calls.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string at = name + ", report " + std::to_string(i);
    EXPECT_EQ(calls[i].level, 2) << at;
    EXPECT_EQ(calls[i].text2, expected[i].id) << at;
    EXPECT_EQ(calls[i].text3, expected[i].id) << at;
    EXPECT_EQ(calls[i].text4, expected[i].name) << at;
    EXPECT_EQ(calls[i].text5, expected[i].name) << at;
    EXPECT_EQ(calls[i].state, expected[i].active) << at;
    EXPECT_EQ(calls[i].sequence, expected[i].sequence) << at;
  }
}

// ------------------------------------------------------------------------------------------
// Alarm pass

class AlarmPassTest : public DeviceTest {
 protected:
  // A full poll round; its "rvSize is" line is kept out of the test log.
  void Round() {
    CaptureStdout([&] { ASSERT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
  }
};

TEST_F(AlarmPassTest, ReportsConfiguredAlarmsInCatalogueOrder) {
  struct Case {
    const char* name;
    int mode;
    morla::TextMap alarm_ids;
    std::map<int, uint16_t> registers;
    std::vector<AlarmReport> expected;
  };
  const Case cases[] = {
      {"two alarms, numbered in catalogue order not map order",
       1,
       {{"烟感告警", "ID-SMOKE"}, {"回风高温告警", "ID-HOT"}},
       {{1354, 3}},
       {{"ID-HOT", "回风高温告警", false, 1}, {"ID-SMOKE", "烟感告警", true, 2}}},
      {"register 1494 comes after 1499 and 1500",
       1,
       {{"与上位机通信故障", "A1494"}, {"注水缓慢告警", "A1499"}, {"水位开关异常告警", "A1500"}},
       {{1494, 1}, {1500, 0xFFFF}},
       {{"A1499", "注水缓慢告警", false, 1},
        {"A1500", "水位开关异常告警", true, 2},
        {"A1494", "与上位机通信故障", true, 3}}},
      {"an empty ID is skipped without using a number",
       1,
       {{"回风高温告警", ""}, {"回风低温告警", "ID-COLD"}, {"烟感告警", "ID-SMOKE"}},
       {{1280, 1}, {1281, 1}},
       {{"ID-COLD", "回风低温告警", true, 1}, {"ID-SMOKE", "烟感告警", false, 2}}},
      {"keys that name no catalogue alarm are never reported",
       1,
       {{"回风温度", "X1"}, {"回风高温告警 ", "X2"}, {"喷雾模块故障", "ID-LAST"}},
       {{1567, 9}},
       {{"ID-LAST", "喷雾模块故障", true, 1}}},
      {"first and last alarm of each block",
       1,
       {{"回风高温告警", "B1F"},
        {"1#内外机通信故障(EVO)", "B1L"},
        {"2#回风湿感故障", "B2F"},
        {"1#系统外风机被盗告警", "B2L"},
        {"2#系统外风机被盗告警", "B3F"},
        {"喷雾模块故障", "B3L"}},
       {{1280, 0}, {1391, 1}, {1406, 2}, {1529, 0}, {1530, 0x8000}, {1567, 0}},
       {{"B1F", "回风高温告警", false, 1},
        {"B1L", "1#内外机通信故障(EVO)", true, 2},
        {"B2F", "2#回风湿感故障", true, 3},
        {"B2L", "1#系统外风机被盗告警", false, 4},
        {"B3F", "2#系统外风机被盗告警", true, 5},
        {"B3L", "喷雾模块故障", false, 6}}},
      {"an empty map reports nothing", 1, {}, {{1280, 1}}, {}},
      {"keyed alarm-ID mode runs no alarm pass", 3, {{"回风高温告警", "ID-HOT"}}, {{1280, 1}}, {}},
      {"threshold-rule mode runs no alarm pass", 5, {{"回风高温告警", "ID-HOT"}}, {{1280, 1}}, {}},
  };
  for (const Case& c : cases) {
    host.bool_checks.clear();
    SetRegisters(c.registers);
    device.b_mode_ = c.mode;
    device.alarmSignalIdMap_ = c.alarm_ids;
    Round();
    ExpectAlarmReports(host.bool_checks, c.expected, c.name);
    EXPECT_EQ(device.check_sequence_, 1 + c.expected.size()) << c.name;
  }
}

// Every catalogue alarm reads its own register: a fault in a block's snapshot offset or a row's
// register would report a neighbour's state.
TEST_F(AlarmPassTest, EveryCatalogueAlarmReadsItsOwnRegister) {
  std::vector<AlarmReport> expected;
  for (const morla::AlarmRow& row : morla::kAlarmCatalogue) {
    const std::string id = "A" + std::to_string(row.reg);
    device.alarmSignalIdMap_[row.name] = id;
    // Alternate states so a shift by one register shows; a word's high byte counts too.
    const bool active = row.order % 3 != 0;
    SetRegister(row.reg, active ? static_cast<uint16_t>(row.order % 2 ? 0x0100 : 1) : 0);
    expected.push_back({id, row.name, active, static_cast<unsigned short>(row.order)});
  }
  Round();
  ExpectAlarmReports(host.bool_checks, expected, "all alarms");

  // States, not transitions: the unchanged image is reported again in full the next round.
  host.bool_checks.clear();
  Round();
  ExpectAlarmReports(host.bool_checks, expected, "all alarms, second round");
}

// The pass keeps where it found each alarm's entry from round to round: whatever is done to the
// map between rounds (a value changed in place, entries added or erased, the map replaced by one
// of the same size and other names, swapped, moved into or cleared), the next round reports
// exactly the map's alarms, as a pass that finds the entries afresh does.
TEST_F(AlarmPassTest, RoundsFollowEveryChangeOfTheMap) {
  SetRegister(1280, 1);  // 回风高温告警 active, the rest normal
  morla::TextMap other = {{"回风低温告警", "OTHER-LOW"}, {"回风高湿告警", "OTHER-WET"}};
  using Change = std::function<void(morla::TextMap&)>;
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"value changed in place", [](morla::TextMap& m) { m["回风高温告警"] = "HOT-2"; }},
      {"value emptied", [](morla::TextMap& m) { m["回风高温告警"] = ""; }},
      {"entry added", [](morla::TextMap& m) { m["回风低湿告警"] = "DRY"; }},
      {"entry erased", [](morla::TextMap& m) { m.erase("回风低温告警"); }},
      {"replaced, same size, other names",
       [](morla::TextMap& m) {
         m = {{"回风高湿告警", "WET"}, {"回风低湿告警", "DRY"}};
       }},
      {"swapped with another map", [&](morla::TextMap& m) { m.swap(other); }},
      {"another map moved in", [&](morla::TextMap& m) { m = std::move(other); }},
      {"cleared", [](morla::TextMap& m) { m.clear(); }},
  };
  for (const Case& c : cases) {
    device.alarmSignalIdMap_ = {{"回风高温告警", "HOT"}, {"回风低温告警", "COLD"}};
    other = {{"回风低温告警", "OTHER-LOW"}, {"回风高湿告警", "OTHER-WET"}};
    Round();
    c.change(device.alarmSignalIdMap_);
    host.bool_checks.clear();
    Round();
    const std::vector<BoolCheckCall> cached = host.bool_checks;
    host.bool_checks.clear();
    morla::RunAlarmPass(device.data_, device.alarmSignalIdMap_, device);
    ASSERT_EQ(cached.size(), host.bool_checks.size()) << c.name;
    for (std::size_t i = 0; i < cached.size(); ++i) {
      EXPECT_EQ(cached[i].text2, host.bool_checks[i].text2) << c.name << ", report " << i;
      EXPECT_EQ(cached[i].text4, host.bool_checks[i].text4) << c.name << ", report " << i;
      EXPECT_EQ(cached[i].state, host.bool_checks[i].state) << c.name << ", report " << i;
    }
  }
}

TEST_F(AlarmPassTest, SequenceCounterWrapsAfter65535) {
  device.alarmSignalIdMap_ = {{"回风高温告警", "A"}, {"回风低温告警", "B"}, {"回风高湿告警", "C"}};
  device.check_sequence_ = 65534;
  morla::RunAlarmPass(device.data_, device.alarmSignalIdMap_, device);
  ExpectAlarmReports(host.bool_checks,
                     {{"A", "回风高温告警", false, 65534},
                      {"B", "回风低温告警", false, 65535},
                      {"C", "回风高湿告警", false, 0}},
                     "wrap");
  EXPECT_EQ(device.check_sequence_, 1);
}

// ------------------------------------------------------------------------------------------
// Value text and the threshold-rule check

TEST(ValueTextTest, FloatAsThresholdMessagesShowIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {"half", 28.5f, "28.5"},
      {"whole", 26.0f, "26"},
      {"nearest float to 27.3", 27.3f, "27.2999992"},
      {"nearest float to 0.1", 0.1f, "0.100000001"},
      {"negative", -12.25f, "-12.25"},
      {"zero", 0.0f, "0"},
      {"negative zero", -0.0f, "-0"},
      {"nine digits stay positional", 123456789.0f, "123456792"},
      {"exponent from 1e9", 1e9f, "1e+09"},
      {"positional down to 1e-4", 0.00025f, "0.000250000012"},
      {"exponent below 1e-4", 0.00001f, "9.99999975e-06"},
      {"largest finite", std::numeric_limits<float>::max(), "3.40282347e+38"},
      {"nan", nan, "nan"},
      {"nan with sign bit", std::copysign(nan, -1.0f), "-nan"},
      {"infinity", inf, "inf"},
      {"negative infinity", -inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(morla::ValueText(c.value), c.text) << c.name;
}

// A numeric locale whose decimal point is a comma, made once with localedef in a scratch folder;
// null when this machine cannot make one.
locale_t CommaLocale() {
  static const locale_t made = []() -> locale_t {
    char dir[] = "/tmp/morla-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr) return nullptr;
    const std::string source = std::string(dir) + "/comma.src";
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\n"
                             "grouping -1\nEND LC_NUMERIC\n";
    // Its warnings about the categories left out make localedef fail; the locale is made all the
    // same.
    const std::string command =
        "localedef -c -i " + source + " -f UTF-8 " + dir + "/comma >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return nullptr;
    setenv("LOCPATH", dir, 1);
    const locale_t comma = newlocale(LC_NUMERIC_MASK, "comma", nullptr);
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);  // loaded: the files are no longer needed
    return comma;
  }();
  return made;
}

// The calling thread's locale for the scope.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : before_(uselocale(locale)) {}
  ~ThreadLocale() { uselocale(before_); }

 private:
  locale_t before_;
};

// The message text must stay what Boost's lexical_cast gives, byte for byte: compared over every
// bit pattern of the low mantissa bits at exponents where the format changes (subnormals, the
// positional/exponent boundaries at 1e-4 and 1e9, the unit's value range), over random bit
// patterns, and over the special values.
TEST(ValueTextTest, SameTextAsLexicalCast) {
  auto same = [](uint32_t bits, const char* name) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    const std::string expected = boost::lexical_cast<std::string>(value);
    const std::string text = morla::ValueText(value);
    if (text == expected) return true;
    ADD_FAILURE() << name << ": bits 0x" << std::hex << bits << " give \"" << text
                  << "\", lexical_cast \"" << expected << "\"";
    return false;
  };
  struct Range {
    const char* name;
    uint32_t exponent;  // biased
  };
  const Range ranges[] = {
      {"subnormals", 0},   {"smallest normals", 1},   {"around 1e-5", 110},   {"around 1e-4", 113},
      {"below one", 126},  {"one to two", 127},       {"unit's values", 131}, {"around 1e8", 153},
      {"around 1e9", 156}, {"largest exponent", 254},
  };
  std::mt19937 random(20261218u);
  for (const Range& r : ranges) {
    // Every pattern of the low 14 mantissa bits, under four choices of the upper nine.
    const uint32_t uppers[] = {0u, 0x1ffu, static_cast<uint32_t>(random() & 0x1ffu),
                               static_cast<uint32_t>(random() & 0x1ffu)};
    for (uint32_t upper : uppers) {
      for (uint32_t low = 0; low < (1u << 14); ++low) {
        const uint32_t bits = r.exponent << 23 | upper << 14 | low;
        if (!same(bits, r.name) || !same(bits | 0x80000000u, r.name)) return;
      }
    }
  }
  for (int i = 0; i < 200000; ++i) {
    if (!same(static_cast<uint32_t>(random()), "random bit pattern")) return;
  }
  const uint32_t specials[] = {
      0x00000000u, 0x80000000u,  // zeros
      0x7f800000u, 0xff800000u,  // infinities
      0x7fc00000u, 0xffc00000u,  // quiet NaNs
      0x7f800001u, 0xffbfffffu,  // signalling NaNs
      0x7fffffffu, 0x00000001u,  // largest NaN payload, smallest subnormal
      0x007fffffu, 0x00800000u,  // largest subnormal, smallest normal
      0x7f7fffffu, 0xff7fffffu,  // largest finite
  };
  for (uint32_t bits : specials) same(bits, "special value");
}

class ThresholdMapTest : public DeviceTest {
 protected:
  static constexpr const char* kSignal = "1#回风温度";

  static morla::ThresholdEntry Rule(const std::string& id, float limit, float recover,
                                    int level = 3, bool raised = false) {
    morla::ThresholdEntry rule;
    rule.alarmId = id;
    rule.limitValue = limit;
    rule.recoverValue = recover;
    rule.raised = raised;
    rule.alarmLevel = level;
    return rule;
  }
};

// Hysteresis over successive rounds, with the exact value texts and messages.
TEST_F(ThresholdMapTest, HysteresisOverRounds) {
  struct Step {
    double value;
    bool raised;
    const char* value_text;
    const char* message;
  };
  struct Case {
    const char* name;
    bool upper;
    float limit, recover;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"upper rule 30 / 28",
       true,
       30,
       28,
       {{29, false, "29", ""},
        {30, true, "30", "当前值30高于阈值:30"},
        {29, true, "29", "当前值29高于阈值:30"},
        {28.5, true, "28.5", "当前值28.5高于阈值:30"},
        {28, false, "28", ""}}},
      {"lower rule 10 / 12",
       false,
       10,
       12,
       {{10.5, false, "10.5", ""},
        {10, true, "10", "当前值10低于阈值:10"},
        {11.5, true, "11.5", "当前值11.5低于阈值:10"},
        {12, false, "12", ""}}},
      {"upper rule raised again after clearing, values in float",
       true,
       27.3f,
       26,
       {{31.5, true, "31.5", "当前值31.5高于阈值:27.2999992"},
        {25.9, false, "25.8999996", ""},
        {27.3, true, "27.2999992", "当前值27.2999992高于阈值:27.2999992"}}},
      {"lower rule below zero",
       false,
       -5,
       -3,
       {{-4.9, false, "-4.9000001", ""},
        {-20, true, "-20", "当前值-20低于阈值:-5"},
        {-3.1, true, "-3.0999999", "当前值-3.0999999低于阈值:-5"},
        {-3, false, "-3", ""}}},
  };
  for (const Case& c : cases) {
    morla::ThresholdMap rules{{kSignal, Rule("RULE-1", c.limit, c.recover, 4)}};
    device.check_sequence_ = 77;  // the rule check numbers every call 1 regardless
    host.bool_checks.clear();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string at = std::string(c.name) + ", round " + std::to_string(i + 1);
      Json::Value document(Json::objectValue);
      document[kSignal] = step.value;
      morla::CheckSignalThresholdMap(document, rules, c.upper, device);
      if (host.bool_checks.size() != i + 1) {
        ADD_FAILURE() << at << ": " << host.bool_checks.size() << " host calls";
        break;
      }
      const BoolCheckCall& call = host.bool_checks.back();
      EXPECT_EQ(call.level, 4) << at;
      EXPECT_EQ(call.text2, kSignal) << at;
      EXPECT_EQ(call.text3, "RULE-1") << at;
      EXPECT_EQ(call.text4, step.value_text) << at;
      EXPECT_EQ(call.text5, step.message) << at;
      EXPECT_EQ(call.state, step.raised) << at;
      EXPECT_EQ(call.sequence, 1) << at;
      EXPECT_EQ(rules.at(kSignal).raised, step.raised) << at;
    }
  }
}

// NaN compares false both ways: it neither raises a clear rule nor clears a raised one.
TEST_F(ThresholdMapTest, NanKeepsTheState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    bool upper;
    bool raised;
    double value;
    const char* value_text;
    const char* message;
  };
  const Case cases[] = {
      {"upper, clear", true, false, nan, "nan", ""},
      {"upper, raised", true, true, nan, "nan", "当前值nan高于阈值:30"},
      {"lower, clear", false, false, nan, "nan", ""},
      {"lower, raised", false, true, -nan, "-nan", "当前值-nan低于阈值:30"},
  };
  for (const Case& c : cases) {
    host.bool_checks.clear();
    morla::ThresholdMap rules{{kSignal, Rule("R", 30, 28, 2, c.raised)}};
    Json::Value document(Json::objectValue);
    document[kSignal] = std::copysign(nan, c.value);
    morla::CheckSignalThresholdMap(document, rules, c.upper, device);
    if (host.bool_checks.size() != 1) {
      ADD_FAILURE() << c.name << ": " << host.bool_checks.size() << " host calls";
      continue;
    }
    EXPECT_EQ(host.bool_checks[0].state, c.raised) << c.name;
    EXPECT_EQ(host.bool_checks[0].text4, c.value_text) << c.name;
    EXPECT_EQ(host.bool_checks[0].text5, c.message) << c.name;
    EXPECT_EQ(rules.at(kSignal).raised, c.raised) << c.name;
  }
}

// A rule whose signal the document holds as anything but a number is skipped and keeps its state;
// the document is only read.
TEST_F(ThresholdMapTest, NonNumericMembersAreSkipped) {
  Json::Value document(Json::objectValue);
  document["内风机"] = "开";
  document["更新时间"] = "2024-05-01 08:00:00";
  document["回风高温告警"] = "告警";
  document["AlertArray"] = Json::Value(Json::arrayValue);
  document["空值"] = Json::Value();
  document["开关"] = true;
  document["1#回风温度"] = 31;  // an integer member is a number too
  const Json::Value before = document;

  for (const bool raised : {false, true}) {
    host.bool_checks.clear();
    morla::ThresholdMap rules;
    for (const char* name :
         {"内风机", "更新时间", "回风高温告警", "AlertArray", "空值", "开关", "缺少的信号"}) {
      rules[name] = Rule(std::string("R-") + name, 0, 0, 2, raised);
    }
    rules["1#回风温度"] = Rule("R-T", 30, 28);
    morla::CheckSignalThresholdMap(document, rules, true, device);
    const std::string at = raised ? "raised before" : "clear before";
    if (host.bool_checks.size() != 1) {
      ADD_FAILURE() << at << ": " << host.bool_checks.size() << " host calls";
      continue;
    }
    EXPECT_EQ(host.bool_checks[0].text2, "1#回风温度") << at;
    EXPECT_EQ(host.bool_checks[0].text5, "当前值31高于阈值:30") << at;
    for (const auto& [name, rule] : rules) {
      if (name != "1#回风温度") {
        EXPECT_EQ(rule.raised, raised) << at << ", " << name;
      }
    }
    EXPECT_EQ(document, before) << at;
  }
}

// ------------------------------------------------------------------------------------------
// Analog report filter

class ReportCheckTest : public DeviceTest {
 protected:
  static constexpr const char* kAlarmId = "140600281010";
  static constexpr const char* kSignalId = "140800280010";
  // A present-day time, a multiple of 128 seconds so single precision would hold it exactly.
  static constexpr std::time_t kNow = 1700000000;

  int Offer(float value, std::time_t now = kNow) {
    return morla::ReportValueIfDueAt(device.baoSettingMap_, kAlarmId, kSignalId, value, now,
                                     device);
  }

  static SMDVDevice::BAOSetting Absolute(float delta, float last) {
    SMDVDevice::BAOSetting s;
    s.absoluteEnabled = true;
    s.absoluteDelta = delta;
    s.lastReportValue = last;
    s.lastReportTime = kNow;
    return s;
  }
  static SMDVDevice::BAOSetting Percent(float delta, float last) {
    SMDVDevice::BAOSetting s;
    s.percentEnabled = true;
    s.percentDelta = delta;
    s.lastReportValue = last;
    s.lastReportTime = kNow;
    return s;
  }
  static SMDVDevice::BAOSetting Periodic(float minutes, uint32_t last_time) {
    SMDVDevice::BAOSetting s;
    s.periodicEnabled = true;
    s.periodMinutes = minutes;
    s.lastReportTime = last_time;
    return s;
  }
};

// Successive offers against one template: which are reported, and from which value the band is
// then measured.
TEST_F(ReportCheckTest, BandsAndPeriod) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Step {
    float value;
    std::time_t now;
    bool reported;
  };
  struct Case {
    const char* name;
    SMDVDevice::BAOSetting setting;
    std::vector<Step> offers;
  };
  SMDVDevice::BAOSetting both = Absolute(0.5f, 20);
  both.percentEnabled = true;
  both.percentDelta = 10;
  SMDVDevice::BAOSetting disabled = Absolute(0.5f, 20);
  disabled.absoluteEnabled = false;
  const Case cases[] = {
      {"absolute band 0.5 around 20",
       Absolute(0.5f, 20),
       {{20.4f, kNow, false},
        {19.6f, kNow, false},
        {20.5f, kNow, false},
        {20.6f, kNow, true},
        {21.0f, kNow, false},
        {20.1f, kNow, false},
        {20.0f, kNow, true}}},
      {"absolute band, slow drift adds up",
       Absolute(1, 10),
       {{10.6f, kNow, false}, {10.9f, kNow, false}, {11.2f, kNow, true}, {11.9f, kNow, false}}},
      {"percentage band 10 around 50, above",
       Percent(10, 50),
       {{45, kNow, false}, {55, kNow, false}, {50, kNow, false}, {55.5f, kNow, true}}},
      {"percentage band 10 around 50, below", Percent(10, 50), {{44.5f, kNow, true}}},
      {"percentage band around 0",
       Percent(10, 0),
       {{0, kNow, false}, {-0.0f, kNow, false}, {0.001f, kNow, true}}},
      {"percentage band around 0, below", Percent(10, 0), {{-0.001f, kNow, true}}},
      {"percentage band 10 around -5",
       Percent(10, -5),
       {{-5.5f, kNow, false},
        {-4.5f, kNow, false},
        {-5, kNow, false},
        {-4.4f, kNow, true},
        {-4.8f, kNow, false},
        {-4.9f, kNow, true}}},
      {"percentage band 10 around -5, below", Percent(10, -5), {{-5.6f, kNow, true}}},
      {"percentage band, crossing zero", Percent(50, -2), {{-1.5f, kNow, false}, {1, kNow, true}}},
      {"nan passes neither band", both, {{nan, kNow, false}, {-nan, kNow, false}}},
      {"nothing enabled", disabled, {{1000, kNow, false}, {-1000, kNow + 86400, false}}},
      {"period with no report yet", Periodic(5, 0), {{1, kNow, true}, {1, kNow + 1, false}}},
      {"period of one minute, exact seconds",
       Periodic(1, kNow),
       {{7, kNow + 59, false},
        {7, kNow + 60, false},
        {7, kNow + 61, true},
        {7, kNow + 121, false},
        {7, kNow + 122, true}}},
      {"period of half a minute",
       Periodic(0.5f, kNow),
       {{7, kNow + 30, false}, {7, kNow + 31, true}}},
      {"period of a day",
       Periodic(1440, kNow),
       {{7, kNow + 86400, false}, {7, kNow + 86401, true}}},
      {"clock set back", Periodic(1, kNow), {{7, kNow - 3600, false}, {7, kNow + 61, true}}},
  };
  for (const Case& c : cases) {
    device.baoSettingMap_.clear();
    device.baoSettingMap_[kAlarmId] = c.setting;
    host.reports.clear();
    float last_value = c.setting.lastReportValue;
    uint32_t last_time = c.setting.lastReportTime;
    for (std::size_t i = 0; i < c.offers.size(); ++i) {
      const Step& offer = c.offers[i];
      const std::string at = std::string(c.name) + ", offer " + std::to_string(i + 1);
      const std::size_t reports_before = host.reports.size();
      EXPECT_EQ(Offer(offer.value, offer.now), offer.reported ? 1 : 0) << at;
      if (host.reports.size() != reports_before + (offer.reported ? 1 : 0)) {
        ADD_FAILURE() << at << ": " << host.reports.size() - reports_before << " host reports";
        break;
      }
      if (offer.reported) {
        EXPECT_EQ(host.reports.back().signal_id, kSignalId) << at;
        EXPECT_EQ(host.reports.back().value, offer.value) << at;
        last_value = offer.value;
        last_time = static_cast<uint32_t>(offer.now);
      }
      const SMDVDevice::BAOSetting& own = device.baoSettingMap_.at(kSignalId);
      if (std::isnan(last_value)) {
        EXPECT_TRUE(std::isnan(own.lastReportValue)) << at;
      } else {
        EXPECT_EQ(own.lastReportValue, last_value) << at;
      }
      EXPECT_EQ(own.lastReportTime, last_time) << at;
    }
    // The template under the alarm ID never carries the signal's reports.
    const SMDVDevice::BAOSetting& tmpl = device.baoSettingMap_.at(kAlarmId);
    EXPECT_EQ(tmpl.lastReportTime, c.setting.lastReportTime) << c.name;
    EXPECT_EQ(tmpl.lastReportValue, c.setting.lastReportValue) << c.name;
  }
}

TEST_F(ReportCheckTest, TemplateIsCopiedOnceUnderTheSignalId) {
  SMDVDevice::BAOSetting tmpl = Absolute(0.5f, 20);
  tmpl.percentEnabled = true;
  tmpl.percentDelta = 7;
  tmpl.periodicEnabled = true;
  tmpl.periodMinutes = 15;
  device.baoSettingMap_[kAlarmId] = tmpl;

  EXPECT_EQ(Offer(20.2f), 0);
  ASSERT_EQ(device.baoSettingMap_.count(kSignalId), 1u);
  const SMDVDevice::BAOSetting& own = device.baoSettingMap_.at(kSignalId);
  EXPECT_TRUE(own.absoluteEnabled);
  EXPECT_EQ(own.absoluteDelta, 0.5f);
  EXPECT_TRUE(own.percentEnabled);
  EXPECT_EQ(own.percentDelta, 7);
  EXPECT_TRUE(own.periodicEnabled);
  EXPECT_EQ(own.periodMinutes, 15);
  EXPECT_EQ(own.lastReportTime, static_cast<uint32_t>(kNow));
  EXPECT_EQ(own.lastReportValue, 20);

  // Later changes to the template do not reach the signal's entry.
  device.baoSettingMap_[kAlarmId].absoluteDelta = 100;
  device.baoSettingMap_[kAlarmId].lastReportValue = 500;
  EXPECT_EQ(Offer(20.6f), 1);
  EXPECT_EQ(device.baoSettingMap_.size(), 2u);
  EXPECT_EQ(device.baoSettingMap_.at(kSignalId).lastReportValue, 20.6f);
  EXPECT_EQ(device.baoSettingMap_.at(kAlarmId).lastReportValue, 500);
}

TEST_F(ReportCheckTest, WithoutSettingsNothingIsReported) {
  struct Case {
    const char* name;
    std::map<std::string, SMDVDevice::BAOSetting> settings;
    int expected;
  };
  const Case cases[] = {
      {"empty map", {}, 0},
      {"entries for other signals only",
       {{"140600291010", Periodic(1, 0)}, {"140800290010", Periodic(1, 0)}},
       0},
      {"the signal's own entry, no template", {{kSignalId, Periodic(1, 0)}}, 1},
  };
  for (const Case& c : cases) {
    device.baoSettingMap_ = c.settings;
    host.reports.clear();
    EXPECT_EQ(Offer(42), c.expected) << c.name;
    EXPECT_EQ(host.reports.size(), static_cast<std::size_t>(c.expected)) << c.name;
    EXPECT_EQ(device.baoSettingMap_.size(), c.settings.size()) << c.name;
  }
}

// ------------------------------------------------------------------------------------------
// Threshold passes of a round

TEST(DerivedAlarmIdTest, FourthAndNinthCharacters) {
  struct Case {
    const char* signal_id;
    const char* alarm_id;
  };
  const Case cases[] = {
      {"140800280010", "140600281010"},
      {"150800310010", "150600311010"},
      {"123456789", "123656781"},
      {"12345678", ""},
      {"140", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morla::DerivedAlarmId(c.signal_id), c.alarm_id) << '"' << c.signal_id << '"';
  }
}

class ThresholdPassTest : public DeviceTest {
 protected:
  std::string Round() {
    return CaptureStdout([&] { ASSERT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
  }
};

// Configuration-file mode: each configured analog signal that the document holds as a number
// goes to the host's limit check and the report filter under its derived alarm ID; names the
// document lacks, non-numbers and malformed signal IDs are skipped without stopping the round.
TEST_F(ThresholdPassTest, AnalogPassInConfigurationFileMode) {
  SetRegister(256, 235);  // 1#回风温度 23.5
  SetRegister(279, 12);   // 加湿电流, unscaled
  SetRegister(512, 1);    // 内风机 on: a status text
  device.aiSignalMap_ = {
      {"1#回风温度", {"140800280010", "回风温度一"}},
      {"2#回风温度", {"1408002", "short ID"}},
      {"加湿电流", {"150800310010", "加湿电流"}},
      {"内风机", {"140800300010", "内风机"}},
      {"回风高温告警", {"140800320010", "alarm text"}},
      {"更新时间", {"140800330010", "update time"}},
      {"AlertArray", {"140800340010", "alert array"}},
      {"没有的信号", {"140800350010", "missing"}},
  };
  // Report templates under the derived IDs; only the first is due.
  SMDVDevice::BAOSetting due;
  due.periodicEnabled = true;
  due.periodMinutes = 1;
  device.baoSettingMap_["140600281010"] = due;
  SMDVDevice::BAOSetting quiet;
  quiet.absoluteEnabled = true;
  quiet.absoluteDelta = 100;
  quiet.lastReportValue = 12;
  device.baoSettingMap_["150600311010"] = quiet;

  const std::string out = Round();

  ASSERT_EQ(host.thresholds.size(), 2u);
  EXPECT_EQ(host.thresholds[0].id, "140600281010");
  EXPECT_EQ(host.thresholds[0].name, "回风温度一");
  EXPECT_EQ(host.thresholds[0].value, 23.5f);
  EXPECT_EQ(host.thresholds[0].flag, 1);
  EXPECT_EQ(host.thresholds[1].id, "150600311010");
  EXPECT_EQ(host.thresholds[1].name, "加湿电流");
  EXPECT_EQ(host.thresholds[1].value, 12.0f);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.reports[0].signal_id, "140800280010");
  EXPECT_EQ(host.reports[0].value, 23.5f);
  EXPECT_EQ(device.baoSettingMap_.count("140800280010"), 1u);
  EXPECT_EQ(device.baoSettingMap_.count("150800310010"), 1u);

  // The round went on to judge the limit checks and save the history.
  EXPECT_NE(out.find("rvSize is 2\n"), std::string::npos) << out;
  EXPECT_THAT(host.batches, ::testing::ElementsAre(2u));
  ASSERT_EQ(host.histories.size(), 1u);
  EXPECT_TRUE(device.rule_values_.empty());

  const std::vector<std::string> order = {
      "SendSP",         "CheckThreshold",        "CheckAOReport",
      "CheckThreshold", "DoBatchCheckThreshold", "SaveDeviceHistory"};
  std::vector<std::string> seen;
  for (const std::string& e : events) {
    if (std::find(order.begin(), order.end(), e) != order.end()) seen.push_back(e);
  }
  EXPECT_EQ(seen, order);

  // A configured name the document lacks is left in it as null; the skipped members are texts.
  ASSERT_TRUE(device.document_().isMember("没有的信号"));
  EXPECT_TRUE(device.document_()["没有的信号"].isNull());
  EXPECT_TRUE(device.document_()["内风机"].isString());
  EXPECT_FALSE(device.document_()["AlertArray"].isNumeric());
  EXPECT_TRUE(device.document_()["回风高温告警"].isString());
}

// Each report check reads the clock when it checks: a pass that outlasts a second stamps its later
// reports with the later time.
TEST_F(ThresholdPassTest, ReportCheckReadsTheClockForEachSignal) {
  SetRegister(256, 235);  // 1#回风温度
  SetRegister(279, 12);   // 加湿电流
  device.aiSignalMap_ = {
      {"1#回风温度", {"140800280010", "回风温度一"}},
      {"加湿电流", {"150800310010", "加湿电流"}},
  };
  SMDVDevice::BAOSetting due;  // never reported: due at once
  due.periodicEnabled = true;
  due.periodMinutes = 0;
  device.baoSettingMap_["140600281010"] = due;
  device.baoSettingMap_["150600311010"] = due;
  host.on_threshold = [&](const std::string& id) {
    if (id != "150600311010") return;
    // The first signal is reported by now; the second one's check starts a second later.
    const std::time_t first = device.baoSettingMap_.at("140800280010").lastReportTime;
    while (std::time(nullptr) <= first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  Round();
  ASSERT_EQ(host.reports.size(), 2u);
  EXPECT_GT(device.baoSettingMap_.at("150800310010").lastReportTime,
            device.baoSettingMap_.at("140800280010").lastReportTime);
}

// A host that set a decimal-comma numeric locale gets its comma, as from lexical_cast, in the
// value texts and in the rule pass's messages, also for a value whose text was kept from a round
// at the other locale.
TEST_F(ThresholdPassTest, ValueTextsFollowTheNumericLocale) {
  const locale_t comma = CommaLocale();
  if (comma == nullptr) GTEST_SKIP() << "localedef cannot make a locale here";
  {
    const ThreadLocale in_comma(comma);
    for (const float value : {27.3f, 28.5f, 26.0f, 0.00001f, -12.25f}) {
      EXPECT_EQ(morla::ValueText(value), boost::lexical_cast<std::string>(value)) << value;
    }
    EXPECT_EQ(morla::ValueText(27.3f), "27,2999992");
  }
  device.b_mode_ = morla::kRuleMode;
  SetRegister(256, 235);  // 1#回风温度 23.5
  morla::ThresholdEntry rule;
  rule.alarmId = "R";
  rule.limitValue = 20.5f;
  rule.recoverValue = 19;
  device.upThresholdMap_["1#回风温度"] = rule;
  struct Case {
    const char* name;
    bool comma;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"C locale", false, "23.5", "当前值23.5高于阈值:20.5"},
      {"comma locale", true, "23,5", "当前值23,5高于阈值:20,5"},
      {"C locale again", false, "23.5", "当前值23.5高于阈值:20.5"},
  };
  for (const Case& c : cases) {
    host.bool_checks.clear();
    {
      const ThreadLocale locale(c.comma ? comma : LC_GLOBAL_LOCALE);
      CaptureStdout([&] { ASSERT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
    }
    ASSERT_EQ(host.bool_checks.size(), 1u) << c.name;
    EXPECT_EQ(host.bool_checks[0].text4, c.text) << c.name;
    EXPECT_EQ(host.bool_checks[0].text5, c.message) << c.name;
  }
}

// Threshold-rule mode: the four rule maps in their order, each rule on its own state.
TEST_F(ThresholdPassTest, RulePassInThresholdRuleMode) {
  device.b_mode_ = 5;
  device.alarmSignalIdMap_ = {{"回风高温告警", "ID-HOT"}};  // not reported in this mode
  device.aiSignalMap_ = {{"1#回风温度", {"140800280010", "回风温度一"}}};
  SetRegister(256, 305);  // 30.5
  SetRegister(269, 150);  // 1#回风湿度 15
  SetRegister(1280, 1);
  device.upThresholdMap_ = {{"1#回风温度", {"UP", 30, 28, false, 2}}};
  device.up2ThresholdMap_ = {{"1#回风温度", {"UP2", 35, 33, false, 1}},
                             {"内风机", {"FAN", 0, 0, false, 1}}};
  device.lowThresholdMap_ = {{"1#回风湿度", {"LOW", 20, 25, false, 3}},
                             {"没有的信号", {"NONE", 0, 0, true, 3}}};
  device.low2ThresholdMap_ = {{"1#回风湿度", {"LOW2", 10, 12, false, 4}}};

  Round();
  struct Expected {
    int level;
    const char* signal;
    const char* id;
    const char* value;
    const char* message;
    bool state;
  };
  const Expected expected[] = {
      {2, "1#回风温度", "UP", "30.5", "当前值30.5高于阈值:30", true},
      {1, "1#回风温度", "UP2", "30.5", "", false},
      {3, "1#回风湿度", "LOW", "15", "当前值15低于阈值:20", true},
      {4, "1#回风湿度", "LOW2", "15", "", false},
  };
  ASSERT_EQ(host.bool_checks.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::string at = std::string("call ") + std::to_string(i) + " " + expected[i].id;
    EXPECT_EQ(host.bool_checks[i].level, expected[i].level) << at;
    EXPECT_EQ(host.bool_checks[i].text2, expected[i].signal) << at;
    EXPECT_EQ(host.bool_checks[i].text3, expected[i].id) << at;
    EXPECT_EQ(host.bool_checks[i].text4, expected[i].value) << at;
    EXPECT_EQ(host.bool_checks[i].text5, expected[i].message) << at;
    EXPECT_EQ(host.bool_checks[i].state, expected[i].state) << at;
    EXPECT_EQ(host.bool_checks[i].sequence, 1) << at;
  }
  EXPECT_TRUE(device.upThresholdMap_.at("1#回风温度").raised);
  EXPECT_FALSE(device.up2ThresholdMap_.at("1#回风温度").raised);
  EXPECT_TRUE(device.lowThresholdMap_.at("没有的信号").raised);
  EXPECT_FALSE(device.document_().isMember("没有的信号"));
  EXPECT_TRUE(host.thresholds.empty());
  EXPECT_TRUE(host.reports.empty());
  EXPECT_EQ(device.check_sequence_, 1);
}

// Every numeric signal of the catalogues reaches the host's limit check with the value its member
// holds, over rounds that change every value, both while only the device holds the document and
// after 803 handed it out.
TEST_F(ThresholdPassTest, AnalogPassChecksEveryNumericSignalWithItsMembersValue) {
  device.b_mode_ = morla::kFileMode;
  std::vector<const morla::NumericRow*> rows;
  for (const morla::NumericRow& row : morla::kAnalogSignals) rows.push_back(&row);
  for (const morla::NumericRow& row : morla::kStatusNumbers) rows.push_back(&row);
  device.aiSignalMap_.clear();
  for (const morla::NumericRow* row : rows) {
    device.aiSignalMap_[row->key] = {"140800280010", row->key};
  }
  for (int round = 0; round < 4; ++round) {
    const bool handed_out = round >= 2;
    const std::string at = std::string("round ") + std::to_string(round) +
                           (handed_out ? ", document handed out" : ", document held by the device");
    if (round == 2) HostsDocument();
    for (const morla::NumericRow* row : rows) {
      SetRegister(row->reg, static_cast<uint16_t>(row->reg * 7 + round * 1001));
    }
    host.thresholds.clear();
    Round();
    ASSERT_EQ(host.thresholds.size(), rows.size()) << at;
    for (const auto& check : host.thresholds) {
      const Json::Value& member = device.document_()[check.name];
      ASSERT_TRUE(member.isDouble()) << at << ": " << check.name;
      EXPECT_EQ(check.value, member.asFloat()) << at << ": " << check.name;
    }
  }
}

// The analog pass keeps each configured signal's place in the document from round to round:
// whatever is done to the map between rounds, the next round checks exactly the map's signals,
// each with its own value.
TEST_F(ThresholdPassTest, AnalogPassFollowsEveryChangeOfTheMap) {
  SetRegister(256, 235);  // 1#回风温度 23.5
  SetRegister(257, 246);  // 2#回风温度 24.6
  morla::AiSignalMap other = {{"2#回风温度", {"140800290010", "other"}}};
  using Change = std::function<void(morla::AiSignalMap&)>;
  struct Case {
    const char* name;
    Change change;
  };
  const Case cases[] = {
      {"signal ID changed in place",
       [](morla::AiSignalMap& m) { m["1#回风温度"].first = "1408009"; }},
      {"entry added",
       [](morla::AiSignalMap& m) {
         m["2#回风温度"] = {"140800290010", "added"};
       }},
      {"entry erased", [](morla::AiSignalMap& m) { m.erase("1#回风温度"); }},
      {"replaced, same size, another name",
       [](morla::AiSignalMap& m) {
         m = {{"2#回风温度", {"140800290010", "replaced"}}};
       }},
      {"swapped with another map", [&](morla::AiSignalMap& m) { m.swap(other); }},
      {"cleared", [](morla::AiSignalMap& m) { m.clear(); }},
  };
  for (const Case& c : cases) {
    device.b_mode_ = morla::kFileMode;
    device.aiSignalMap_ = {{"1#回风温度", {"140800280010", "回风温度一"}}};
    other = {{"2#回风温度", {"140800290010", "other"}}};
    Round();
    c.change(device.aiSignalMap_);
    host.thresholds.clear();
    Round();
    std::vector<RecordingHost::ThresholdCall> expected;
    for (const auto& [name, signal] : device.aiSignalMap_) {
      const Json::Value& member = device.document_()[name];
      const std::string id = morla::DerivedAlarmId(signal.first);
      if (member.isNumeric() && !id.empty()) {
        expected.push_back({id, signal.second, member.asFloat(), 1});
      }
    }
    ASSERT_EQ(host.thresholds.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(host.thresholds[i].id, expected[i].id) << c.name << ", check " << i;
      EXPECT_EQ(host.thresholds[i].name, expected[i].name) << c.name << ", check " << i;
      EXPECT_EQ(host.thresholds[i].value, expected[i].value) << c.name << ", check " << i;
    }
  }
}

// The host may change the document it holds through 803 between rounds: the next round's passes
// still read every catalogued member with that round's value, whatever the host did to it.
TEST_F(ThresholdPassTest, PassesReadTheRoundsValuesAfterTheHostChangedTheDocument) {
  struct Case {
    const char* name;
    void (*change)(Json::Value& document);
  };
  const Case cases[] = {
      {"member removed", [](Json::Value& d) { d.removeMember("1#回风温度"); }},
      {"member made a text", [](Json::Value& d) { d["1#回风温度"] = "host text"; }},
      {"members removed and added around it",
       [](Json::Value& d) {
         d.removeMember("1#回风湿度");
         d.removeMember("1#回风温度");
         d["1#回风温"] = 1;
         d["1#回风温度z"] = 2;
       }},
      {"document emptied", [](Json::Value& d) { d = Json::Value(Json::objectValue); }},
      {"document replaced by a copy", [](Json::Value& d) { d = Json::Value(d); }},
  };
  device.aiSignalMap_ = {{"1#回风温度", {"140800280010", "回风温度一"}}};
  device.upThresholdMap_ = {{"1#回风温度", {"UP", 30, 28, false, 2}}};
  uint16_t tenths = 200;
  for (const Case& c : cases) {
    for (int mode : {morla::kFileMode, morla::kRuleMode}) {
      device.b_mode_ = mode;
      SetRegister(256, tenths);
      Round();
      c.change(HostsDocument());
      host.thresholds.clear();
      host.bool_checks.clear();
      tenths += 7;
      SetRegister(256, tenths);
      Round();
      const float value = static_cast<float>(tenths) / 10;
      const std::string at = std::string(c.name) + ", mode " + std::to_string(mode);
      EXPECT_EQ(device.document_()["1#回风温度"], Json::Value(static_cast<double>(value))) << at;
      if (mode == morla::kFileMode) {
        ASSERT_EQ(host.thresholds.size(), 1u) << at;
        EXPECT_EQ(host.thresholds[0].value, value) << at;
      } else {
        ASSERT_EQ(host.bool_checks.size(), 1u) << at;
        EXPECT_EQ(host.bool_checks[0].text4, morla::ValueText(value)) << at;
      }
    }
  }
}

// Only modes 1 and 5 run a threshold pass; mode 5 with empty maps rebuilds the document and
// releases the mutex, mode 3 does not even rebuild the document.
TEST_F(ThresholdPassTest, ModesWithoutHostCalls) {
  struct Case {
    const char* name;
    int mode;
    bool document_built;
  };
  const Case cases[] = {
      {"threshold-rule mode, empty maps", 5, true},
      {"keyed alarm-ID mode", 3, false},
      {"unknown mode", 7, false},
  };
  for (const Case& c : cases) {
    ProbedMORLA fresh;
    fresh.InstallHostServices(&host);
    fresh.InstallModbusLink(&link);
    fresh.b_mode_ = c.mode;
    fresh.aiSignalMap_ = {{"1#回风温度", {"140800280010", "回风温度一"}}};
    fresh.alarmSignalIdMap_ = {{"回风高温告警", "ID-HOT"}};
    fresh.baoSettingMap_["140600281010"] = SMDVDevice::BAOSetting{};
    host.thresholds.clear();
    host.bool_checks.clear();
    host.reports.clear();
    host.histories.clear();
    fresh.RefreshStatus();
    const std::string out =
        CaptureStdout([&] { EXPECT_EQ(fresh.ServeRequests().kind, SPModbus::Outcome::kEnded); });
    EXPECT_TRUE(host.thresholds.empty()) << c.name;
    EXPECT_TRUE(host.bool_checks.empty()) << c.name;
    EXPECT_TRUE(host.reports.empty()) << c.name;
    EXPECT_EQ(fresh.baoSettingMap_.size(), 1u) << c.name;
    EXPECT_NE(out.find("rvSize is 0\n"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(host.histories.size(), 1u) << c.name;
    EXPECT_EQ(fresh.document_().isMember("1#回风温度"), c.document_built) << c.name;
    EXPECT_TRUE(fresh.documentMutex_.try_lock()) << c.name;
    fresh.documentMutex_.unlock();
    fresh.InstallHostServices(nullptr);
    fresh.InstallModbusLink(nullptr);
  }
}

// A control command may rebuild and hand out the document on another thread while rounds
// complete: the round's stamp, the passes' reads and the creating access must all be ordered by
// the document mutex. Run under ThreadSanitizer this stays silent.
TEST_F(ThresholdPassTest, DocumentHandedOutBetweenRoundsOnAnotherThread) {
  constexpr int kRounds = 16;
  SetRegister(256, 235);
  SetRegister(269, 150);
  // Fill the image once; the rounds below then complete on it without further polling.
  Round();
  device.upThresholdMap_ = {{"1#回风温度", {"UP", 20, 18, false, 2}}};

  // Each mode in turn; in mode 3 a round takes the mutex only for its stamp.
  for (const int mode : {1, 5, 3}) {
    const std::string at = "mode " + std::to_string(mode);
    const auto missing_name = [&](int round) {
      return "没有的信号" + std::to_string(mode) + "-" + std::to_string(round);
    };
    device.b_mode_ = mode;  // set before the command thread starts, as settings are
    host.thresholds.clear();
    host.bool_checks.clear();

    // The threads take turns, a round then a hand-out, through relaxed counters: those order
    // nothing for the race detector, so only the document mutex can order the two threads'
    // accesses, and a missing lock is reported whichever way the threads are scheduled.
    std::atomic<int> rounds_done{0};
    std::atomic<int> hand_outs_done{0};
    int handed_out = 0;
    CaptureStdout([&] {
      std::thread command([&] {
        std::vector<char> text(1 << 20);
        for (int i = 0; i < kRounds; ++i) {
          while (rounds_done.load(std::memory_order_relaxed) <= i) std::this_thread::yield();
          int length = 0;
          if (device.DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                                     static_cast<int>(text.size()), length) == 0 &&
              length > 0) {
            ++handed_out;
          }
          hand_outs_done.store(i + 1, std::memory_order_relaxed);
        }
      });
      for (int i = 0; i < kRounds; ++i) {
        while (hand_outs_done.load(std::memory_order_relaxed) < i) std::this_thread::yield();
        // Each analog pass meets a configured name the document lacks, so each adds a member.
        device.aiSignalMap_ = {{"1#回风温度", {"140800280010", "回风温度一"}},
                               {missing_name(i), {"140800350010", "missing"}}};
        device.RoundDone();
        rounds_done.store(i + 1, std::memory_order_relaxed);
      }
      command.join();
    });

    EXPECT_EQ(handed_out, kRounds) << at;
    EXPECT_EQ(host.thresholds.size(), mode == 1 ? kRounds : 0u) << at;
    for (const auto& call : host.thresholds) EXPECT_EQ(call.value, 23.5f) << at;
    EXPECT_EQ(host.bool_checks.size(), mode == 5 ? kRounds : 0u) << at;
    for (const auto& call : host.bool_checks) EXPECT_EQ(call.text5, "当前值23.5高于阈值:20") << at;
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(device.document_().isMember(missing_name(i)), mode == 1) << at << ", round " << i;
    }
  }
}

}  // namespace
}  // namespace morla_test
