// The bench host feeding a monitoring stack: the metrics exposition and the MQTT messages built
// in this process, then morla-host against a simulator process, scraped by a real Prometheus
// server and publishing to a real Mosquitto broker (with a password file and TLS), each started
// by the test on a free loopback port in its own directory and stopped by its pid.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/morla_data.h"
#include "tests/support/work_dir.h"
#include "tests/tool_output.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/metrics_families.h"
#include "tools/bench_host/outputs/mqtt_discovery.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/bench_host/outputs/state_message.h"
#include "tools/bench_host/outputs/unit_signals.h"
#include "tools/common/fitted_signals.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"
#include "tools/common/unit_registers.h"

namespace morla_test {
namespace {

using morla_tools::UnitHealth;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A record holding `registers` (the others 0), as a round hands it over.
std::string RecordOf(const std::map<int, uint16_t>& registers) {
  std::string record(morla::kRecordSize, '\0');
  for (const morla_tools::UnitSignal& signal : morla_tools::UnitSignals()) {
    const auto found = registers.find(signal.reg);
    if (found == registers.end()) continue;
    record[signal.offset] = static_cast<char>(found->second & 0xFF);
    record[signal.offset + 1] = static_cast<char>(found->second >> 8);
  }
  return record;
}

// The line of `text` that starts with `series` followed by a space, without it; "" when none.
std::string SampleOf(const std::string& text, const std::string& series) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// In this process: what the exposition and the MQTT messages say about a unit.

TEST(MetricsExpositionTest, SeriesCarryTheUnitTheSignalAndItsValue) {
  UnitHealth unit;
  unit.unit = 3;
  unit.data_id = 7;
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.started = 1797600000;
  round.duration = 0.25;
  round.record = record;
  round.link.requests[static_cast<std::size_t>(morla_tools::RequestOutcome::kAnswered)] = 5;
  round.link.requests[static_cast<std::size_t>(morla_tools::RequestOutcome::kCrc)] = 2;
  round.link.retries = 2;
  round.link.latency[0] = 3;  // up to 10 ms
  round.link.latency[3] = 2;  // above 50 ms, up to 100 ms
  round.link.latency_sum_s = 0.25;
  round.link.busy_s = 1.5;
  unit.Count(round);
  // Writes count by where they came from.
  for (const auto& [write, source] : {std::pair{morla_tools::WriteOutcome::kConfirmed, "cli"},
                                      std::pair{morla_tools::WriteOutcome::kNotSent, "http"}}) {
    morla_tools::CommandResult command;
    command.write = write;
    command.requester.source = source;
    unit.Count(command);
  }
  const std::string text = morla_tools::Exposition({unit});

  const std::string labels = R"(unit="3",data_id="7")";
  struct Case {
    const char* series;
    const char* value;
  };
  const Case cases[] = {
      {R"(morla_up{unit="3",data_id="7"})", "1"},
      {R"(morla_rounds_total{unit="3",data_id="7"})", "1"},
      {R"(morla_rounds_failed_total{unit="3",data_id="7"})", "0"},
      {R"(morla_round_duration_seconds{unit="3",data_id="7"})", "0.25"},
      {R"(morla_round_timestamp_seconds{unit="3",data_id="7"})", "1797600000"},
      {R"(morla_writes_total{unit="3",data_id="7",source="cli",outcome="confirmed"})", "1"},
      {R"(morla_writes_total{unit="3",data_id="7",source="http",outcome="not_sent"})", "1"},
      {R"(morla_writes_total{unit="3",data_id="7",source="mqtt",outcome="not_sent"})", "0"},
      {R"(morla_writes_total{unit="3",data_id="7",source="cli",outcome="not_sent"})", "0"},
      {R"(morla_unit_info{unit="3",data_id="7",software_version="12"})", "1"},
      {R"(morla_bus_requests_total{unit="3",data_id="7",outcome="answered"})", "5"},
      {R"(morla_bus_requests_total{unit="3",data_id="7",outcome="crc"})", "2"},
      {R"(morla_bus_requests_total{unit="3",data_id="7",outcome="other_slave"})", "0"},
      {R"(morla_bus_retries_total{unit="3",data_id="7"})", "2"},
      // The link counts per bucket; the histogram's buckets hold everything up to their bound.
      {R"(morla_bus_answer_latency_seconds_bucket{unit="3",data_id="7",le="0.01"})", "3"},
      {R"(morla_bus_answer_latency_seconds_bucket{unit="3",data_id="7",le="0.05"})", "3"},
      {R"(morla_bus_answer_latency_seconds_bucket{unit="3",data_id="7",le="0.1"})", "5"},
      {R"(morla_bus_answer_latency_seconds_bucket{unit="3",data_id="7",le="+Inf"})", "5"},
      {R"(morla_bus_answer_latency_seconds_sum{unit="3",data_id="7"})", "0.25"},
      {R"(morla_bus_answer_latency_seconds_count{unit="3",data_id="7"})", "5"},
      {R"(morla_bus_busy_seconds_total{unit="3",data_id="7"})", "1.5"},
      // The exact decimal of the word in the family's base unit, not a widened float.
      {R"(morla_temperature_celsius{unit="3",data_id="7",register="256",name="1#回风温度"})",
       "25.3"},
      {R"(morla_temperature_set_point_celsius{unit="3",data_id="7",register="768",name="温度设定点"})",
       "23.5"},
      {R"(morla_humidity_ratio{unit="3",data_id="7",register="269",name="1#回风湿度"})", "0.452"},
      {R"(morla_humidity_set_point_ratio{unit="3",data_id="7",register="786",name="加湿设定点"})",
       "0.450"},
      {R"(morla_pressure{unit="3",data_id="7",register="295",name="冷热通道压差"})", "1.7"},
      {R"(morla_pressure{unit="3",data_id="7",register="41169",name="喷雾模块泵出口压力"})", "9"},
      // 65535 h; both energy words as one count: (1 × 65536 + 500) / 1000 kWh × 3.6 MJ/kWh.
      {R"(morla_run_time_seconds_total{unit="3",data_id="7",register="1792",name="内风机运行时间"})",
       "235926000"},
      {R"(morla_run_time_seconds_total{unit="3",data_id="7",register="1793",name="1#电加热运行时间"})",
       "0"},
      {R"(morla_energy_joules_total{unit="3",data_id="7"})", "237729600"},
      {R"(morla_state{unit="3",data_id="7",register="1024",name="监控开关机",state="关机"})", "1"},
      {R"(morla_state{unit="3",data_id="7",register="1024",name="监控开关机",state="开机"})", "0"},
      {R"(morla_state{unit="3",data_id="7",register="2561",name="S2开关/触头状态",state="无效值"})",
       "1"},
      {R"(morla_alarm{unit="3",data_id="7",register="1280",name="回风高温告警"})", "1"},
      {R"(morla_alarm{unit="3",data_id="7",register="1281",name="回风低温告警"})", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SampleOf(text, c.series), c.value) << c.series;
  // Every numeric signal once, in its family; the energy words only as their one count.
  for (const morla_tools::UnitSignal& signal : morla_tools::UnitSignals()) {
    const int family = morla_tools::FamilyOf(signal);
    const std::string name = "name=\"" + std::string(signal.name) + "\"";
    if (signal.kind != morla_tools::SignalKind::kNumber) continue;
    const int expected =
        family >= 0 && morla_tools::kMetricFamilies[family].series == morla_tools::Series::kNumber;
    EXPECT_EQ(CountOf(text, name), expected) << signal.name;
    if (expected == 1) {
      EXPECT_EQ(CountOf(text, "\n" + std::string(morla_tools::kMetricFamilies[family].name) + "{" +
                                  labels + ",register=\"" + std::to_string(signal.reg) + "\"," +
                                  name + "} "),
                1)
          << signal.name;
    }
  }
  EXPECT_EQ(CountOf(text, "\nmorla_alarm{"), 196);
  EXPECT_EQ(CountOf(text, "# TYPE morla_alarm gauge\n"), 1);
  EXPECT_EQ(text.find("morla_mqtt"), std::string::npos) << "no publisher, no publisher families";
  EXPECT_THAT(text, HasSubstr("\nmorla_build_info{version=\""));
  EXPECT_EQ(CountOf(text, labels), CountOf(text, "\nmorla_") - 1) << "all but the build's";
}

TEST(MetricsExpositionTest, AFailedRoundLeavesTheHealthAndDropsTheSignals) {
  UnitHealth unit;
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record = record;
  unit.Count(round);
  round.outcome = morla_tools::RoundOutcome::kFailed;
  round.record.clear();
  round.reason = "read of 1 (1 register): Connection timed out";
  unit.Count(round);
  unit.has_mqtt = true;
  unit.mqtt = {false, 12, 5};
  const std::string text = morla_tools::Exposition({unit});
  EXPECT_EQ(SampleOf(text, R"(morla_up{unit="1",data_id="1"})"), "0");
  EXPECT_EQ(SampleOf(text, R"(morla_rounds_total{unit="1",data_id="1"})"), "2");
  EXPECT_EQ(SampleOf(text, R"(morla_rounds_failed_total{unit="1",data_id="1"})"), "1");
  EXPECT_EQ(SampleOf(text, R"(morla_mqtt_connected{unit="1",data_id="1"})"), "0");
  EXPECT_EQ(SampleOf(text, R"(morla_mqtt_messages_dropped_total{unit="1",data_id="1"})"), "5");
  EXPECT_EQ(text.find("morla_alarm{"), std::string::npos) << text;
  EXPECT_EQ(text.find("morla_temperature_celsius{"), std::string::npos) << text;
  EXPECT_EQ(text.find("morla_unit_info{"), std::string::npos) << text;
}

TEST(MetricsExpositionTest, NamesScalesAndLabelTexts) {
  struct QuantityCase {
    const char* name;
    morla_tools::Quantity quantity;
  };
  const QuantityCase quantities[] = {
      {"1#回风温度", morla_tools::Quantity::kCelsius},
      {"回风高温告警点", morla_tools::Quantity::kCelsius},
      {"风机温差设定点", morla_tools::Quantity::kCelsius},
      {"加热灵敏度", morla_tools::Quantity::kCelsius},
      {"3#外扩湿度", morla_tools::Quantity::kPercent},
      {"送风除湿设定点", morla_tools::Quantity::kPercent},
      {"出风低湿告警点", morla_tools::Quantity::kPercent},
      {"加湿电流", morla_tools::Quantity::kOther},  // a current, though it names humidifying
      {"滤网压差", morla_tools::Quantity::kOther},
      {"制冷运行时间", morla_tools::Quantity::kOther},
  };
  for (const QuantityCase& c : quantities) {
    EXPECT_EQ(morla_tools::QuantityOf(c.name), c.quantity) << c.name;
  }

  struct ScaleCase {
    uint16_t word;
    int divisor;
    const char* text;
  };
  const ScaleCase scales[] = {
      {245, 10, "24.5"}, {0, 10, "0.0"},        {5, 1000, "0.005"},
      {7, 0, "7"},       {65535, 10, "6553.5"}, {12345, 100, "123.45"},
  };
  for (const ScaleCase& c : scales) {
    std::string text;
    morla_tools::AppendScaled(&text, c.word, c.divisor);
    EXPECT_EQ(text, c.text) << c.word << " at " << c.divisor;
  }

  EXPECT_EQ(morla_tools::LabelValue("S1开关/触头状态"), "S1开关/触头状态");
  EXPECT_EQ(morla_tools::LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(MetricsExpositionTest, DecimalsInTheBaseUnit) {
  struct Case {
    uint64_t value;
    int exponent;
    const char* text;
  };
  const Case cases[] = {
      {253, -1, "25.3"},   {452, -3, "0.452"},
      {5, -3, "0.005"},    {0, -1, "0.0"},
      {7, 3, "7000"},      {0, 3, "0"},
      {65535, 0, "65535"}, {uint64_t{4294967295} * 3600, 0, "15461882262000"},
  };
  for (const Case& c : cases) {
    std::string text;
    morla_tools::AppendDecimal(&text, c.value, c.exponent);
    EXPECT_EQ(text, c.text) << c.value << "e" << c.exponent;
  }
}

// A family's name ends in the base unit of what its signals measure, by the one table of units by
// name (the same that morla-sim --list-registers shows); where the names give no unit, the family
// has no unit suffix and its HELP says so; counters, and only they, end in _total.
TEST(MetricsFamiliesTest, EachFamilyNamesTheUnitOfItsSignals) {
  using morla_tools::kMetricFamilies;
  std::set<int> used;
  for (const morla_tools::UnitSignal& signal : morla_tools::UnitSignals()) {
    const int index = morla_tools::FamilyOf(signal);
    if (signal.kind == morla_tools::SignalKind::kNumber && std::string(signal.name) == "软件版本") {
      EXPECT_EQ(index, -1) << "shown as morla_unit_info's label";
      continue;
    }
    ASSERT_GE(index, 0) << signal.name;
    used.insert(index);
    if (signal.kind != morla_tools::SignalKind::kNumber) continue;
    const morla_tools::MetricFamily& family = kMetricFamilies[index];
    const char* unit = family.series == morla_tools::Series::kEnergy
                           ? family.unit
                           : morla_tools::NumericUnitOf(signal.name);
    const std::string suffix = morla_tools::BaseUnitOf(unit).suffix;
    const std::string name = family.name;
    if (suffix.empty()) {
      EXPECT_THAT(family.help, HasSubstr("gives no unit")) << signal.name;
      for (const morla_tools::BaseUnit& base : morla_tools::kBaseUnits) {
        if (base.suffix[0] != '\0') {
          EXPECT_THAT(name, Not(EndsWith(base.suffix))) << signal.name;
        }
      }
    } else {
      EXPECT_THAT(name, EndsWith(suffix)) << signal.name << " in " << (unit ? unit : "-");
    }
    EXPECT_EQ(morla_tools::MeaningOf(signal.name) == morla_tools::Meaning::kSetPoint,
              name.find("_set_point") != std::string::npos)
        << signal.name;
  }
  for (int i = 0; i < morla_tools::kMetricFamilyCount; ++i) {
    const morla_tools::MetricFamily& family = kMetricFamilies[i];
    const std::string name = family.name;
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(std::string(family.type) == "counter", total) << name;
    if (family.series == morla_tools::Series::kNumber ||
        family.series == morla_tools::Series::kEnergy) {
      EXPECT_EQ(used.count(i), 1u) << name << " takes no signal";
    }
  }
}

// The site operator's table of families is the reference: the same names, types and order.
TEST(MetricsFamiliesTest, ReadmeListsEveryFamily) {
  std::vector<std::string> listed;
  for (const std::string& line : Lines(ReadAll(Env("MORLA_OPERATOR_DOC")))) {
    if (line.rfind("| `morla_", 0) != 0) continue;
    const std::size_t end = line.find('`', 3);
    const std::size_t type = line.find("| ", end);
    listed.push_back(line.substr(3, end - 3) + " " +
                     line.substr(type + 2, line.find(' ', type + 2) - type - 2));
  }
  std::vector<std::string> families;
  for (const morla_tools::MetricFamily& family : morla_tools::kMetricFamilies) {
    families.push_back(std::string(family.name) + " " + family.type);
  }
  EXPECT_EQ(listed, families);
}

TEST(FittedSignalsTest, AFileSaysWhatIsFittedOrWhatIsNot) {
  const morla_test::ScopedWorkDir dir("fitted", false);
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<const char*, bool>> has;
  };
  const Case cases[] = {
      {"only these",
       "# fitted\n1#回风温度\n  1#回风湿度  # the one humidity\n\n",
       {{"1#回风温度", true},
        {"1#回风湿度", true},
        {"2#回风温度", false},
        {"回风高温告警", false}}},
      {"all but these",
       "!1#外扩温度\n!18#外扩湿度\n",
       {{"1#外扩温度", false}, {"18#外扩湿度", false}, {"2#外扩温度", true}, {"内风机", true}}},
      {"empty: all", "# nothing left out\n", {{"1#外扩温度", true}}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/fitted.txt";
    WriteFile(path, c.text);
    morla_tools::FittedSignals fitted;
    std::string error;
    ASSERT_TRUE(morla_tools::ReadFittedSignals(path, &fitted, &error)) << c.name << ": " << error;
    for (const auto& [signal, has] : c.has) EXPECT_EQ(fitted.Has(signal), has) << c.name << signal;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"1#回风温度\n回风温度\n", "fitted.txt:2: no signal is called '回风温度'"},
      {"1#回风温度\n!2#回风温度\n", "fitted.txt:2: '!2#回风温度' in a list of fitted signals"},
      {"!1#回风温度\n2#回风温度\n", "fitted.txt:2: '2#回风温度' in a list of signals not fitted"},
      {"\n1#回风温度\n1#回风温度\n", "fitted.txt:3: '1#回风温度' given twice"},
  };
  for (const Bad& b : bad) {
    const std::string path = dir.path() + "/fitted.txt";
    WriteFile(path, b.text);
    morla_tools::FittedSignals fitted;
    std::string error;
    EXPECT_FALSE(morla_tools::ReadFittedSignals(path, &fitted, &error)) << b.text;
    EXPECT_THAT(error, HasSubstr(b.error));
    EXPECT_TRUE(fitted.all()) << "left as it was";
  }
  std::string error;
  morla_tools::FittedSignals fitted;
  EXPECT_FALSE(morla_tools::ReadFittedSignals(dir.path() + "/none.txt", &fitted, &error));
  EXPECT_EQ(error,
            "cannot read fitted file " + dir.path() + "/none.txt: No such file or directory");
}

TEST(MetricsExpositionTest, SignalsNotFittedHaveNoSeries) {
  const morla_test::ScopedWorkDir dir("fitted", false);
  WriteFile(dir.path() + "/fitted.txt",
            "!1#回风温度\n!机组总能耗低地址\n!回风高温告警\n!监控开关机\n");
  UnitHealth unit;
  std::string error;
  ASSERT_TRUE(morla_tools::ReadFittedSignals(dir.path() + "/fitted.txt", &unit.fitted, &error))
      << error;
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record = record;
  unit.Count(round);
  const std::string text = morla_tools::Exposition({unit});
  for (const char* gone :
       {"1#回风温度\"", "morla_energy_joules_total{", "回风高温告警\"", "监控开关机\""}) {
    EXPECT_THAT(text, Not(HasSubstr(gone)));
  }
  for (const char* kept : {"2#回风温度\"", "回风低温告警\"", "morla_unit_info{"}) {
    EXPECT_THAT(text, HasSubstr(kept));
  }
}

// Each unit's series are rebuilt alone and joined per family: one HELP and TYPE for each family,
// the units' series in unit order under it.
TEST(MetricsExpositionTest, PartsJoinEachFamilyOnce) {
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::ExpositionParts parts(3);
  for (int i = 0; i < 3; ++i) {
    UnitHealth unit;
    unit.unit = i + 1;
    unit.data_id = static_cast<unsigned>(i + 1);
    morla_tools::RoundResult round;
    if (i != 1) {
      round.outcome = morla_tools::RoundOutcome::kCompleted;
      round.record = record;
    }
    unit.Count(round);
    parts.Update(static_cast<std::size_t>(i), unit);
  }
  const std::string text = parts.Text();
  for (const morla_tools::MetricFamily& family : morla_tools::kMetricFamilies) {
    if (family.series == morla_tools::Series::kMqttConnected ||
        family.series == morla_tools::Series::kMqttPublished ||
        family.series == morla_tools::Series::kMqttDropped) {
      EXPECT_EQ(CountOf(text, std::string("# TYPE ") + family.name + " "), 0) << family.name;
      continue;
    }
    EXPECT_EQ(CountOf(text, std::string("# TYPE ") + family.name + " "), 1) << family.name;
  }
  const std::size_t first = text.find(R"(morla_alarm{unit="1")");
  const std::size_t third = text.find(R"(morla_alarm{unit="3")");
  EXPECT_LT(first, third);
  EXPECT_EQ(text.find(R"(morla_alarm{unit="2")"), std::string::npos) << "unit 2 is down";
  EXPECT_LT(text.find(R"(morla_up{unit="3")"), text.find("# TYPE morla_rounds_total "));

  // A unit updated after a scrape is rebuilt for the next one; the others stay as they were.
  UnitHealth second;
  second.unit = 2;
  second.data_id = 2;
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record = record;
  second.Count(round);
  parts.Update(1, second);
  const std::string next = parts.Text();
  EXPECT_NE(next.find(R"(morla_up{unit="2",data_id="2"} 1)"), std::string::npos) << next;
  EXPECT_NE(next.find(R"(morla_alarm{unit="2")"), std::string::npos);
  EXPECT_NE(next.find(R"(morla_up{unit="1",data_id="1"} 1)"), std::string::npos);
  EXPECT_EQ(parts.Text(), next) << "nothing updated between two scrapes";
}

TEST(MqttMessagesTest, StateHoldsTheRoundsSignalsOrWhyItFailed) {
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::RoundResult round;
  round.unit = 2;
  round.data_id = 9;
  round.number = 4;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record = record;
  round.values = morla_tools::DecodeRecord(record);
  round.alarms = {{"回风高温告警", 1766138400}};  // as the session keeps them, with their start
  const Json::Value state = ParseJson(morla_tools::StateMessage(round));
  EXPECT_EQ(state["unit"], 2);
  EXPECT_EQ(state["data_id"], 9);
  EXPECT_EQ(state["round"], 4);
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["values"]["1#回风温度"].asDouble(), 25.3);
  EXPECT_EQ(state["values"]["内风机运行时间"].asDouble(), 65535);
  EXPECT_EQ(state["states"]["监控开关机"], "关机");
  EXPECT_EQ(state["units"]["1#回风温度"], "°C");
  // Every number and state of the record; the active alarms with their start.
  EXPECT_EQ(state["values"].size() + state["states"].size(), 130u + 24u);
  std::set<std::string> active;
  for (const Json::Value& alarm : state["alarms"]) active.insert(alarm["name"].asString());
  EXPECT_EQ(active.count("回风高温告警"), 1u);
  EXPECT_EQ(active.count("回风低温告警"), 0u);
  EXPECT_TRUE(state["alarms"][0]["since"].isString());

  round.outcome = morla_tools::RoundOutcome::kFailed;
  round.record.clear();
  round.reason = "read of 1 (1 register): \"Connection\" timed out";
  const Json::Value failed = ParseJson(morla_tools::StateMessage(round));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["reason"], round.reason);
  EXPECT_FALSE(failed.isMember("values"));
}

// Rounds keep their units' health on the driving thread while scrapes rebuild on the server's:
// the last scrape after the last round holds that round.
TEST(MetricsExpositionTest, ScrapesDuringRoundsEndWithTheLastRound) {
  const std::string record = RecordOf(kUnitRegisters);
  morla_tools::ExpositionParts parts(2);
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done) EXPECT_NE(parts.Text().find("# TYPE morla_build_info"), std::string::npos);
  });
  UnitHealth units[2];
  for (int i = 0; i < 2; ++i) {
    units[i].unit = i + 1;
    units[i].data_id = static_cast<unsigned>(i + 1);
  }
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.record = record;
  constexpr int kRounds = 200;
  for (int n = 0; n < kRounds; ++n) {
    units[n % 2].Count(round);
    parts.Update(static_cast<std::size_t>(n % 2), units[n % 2]);
  }
  done = true;
  scraper.join();
  const std::string text = parts.Text();
  for (int i = 0; i < 2; ++i) {
    const std::string rounds = "morla_rounds_total{unit=\"" + std::to_string(i + 1) +
                               "\",data_id=\"" + std::to_string(i + 1) + "\"} " +
                               std::to_string(kRounds / 2) + "\n";
    EXPECT_NE(text.find(rounds), std::string::npos) << rounds;
  }
}

// A writer keeps each value's text from round to round: every message must still be the whole
// tree's text (members in order, numbers as the result schema writes them) with the values of
// its own round, after words changed and after a failed round between.
TEST(MqttMessagesTest, EachRoundsStateIsItsOwnRecordsWholeText) {
  const std::vector<morla_tools::RecordSignal>& signals = morla_tools::RecordSignals();
  auto first_of = [&](morla_tools::ValueKind kind, int divisor) {
    for (const morla_tools::RecordSignal& s : signals) {
      if (s.kind == kind && (kind != morla_tools::ValueKind::kNumber || s.divisor == divisor)) {
        return s;
      }
    }
    ADD_FAILURE() << "no such signal";
    return signals.front();
  };
  const morla_tools::RecordSignal tenths = first_of(morla_tools::ValueKind::kNumber, 10);
  const morla_tools::RecordSignal whole = first_of(morla_tools::ValueKind::kNumber, 0);
  const morla_tools::RecordSignal state = first_of(morla_tools::ValueKind::kState, 0);
  auto set_word = [](std::string* record, const morla_tools::RecordSignal& s, uint16_t word) {
    (*record)[s.offset] = static_cast<char>(word & 0xFF);
    (*record)[s.offset + 1] = static_cast<char>(word >> 8);
  };

  morla_tools::StateMessageWriter writer;
  morla_tools::RoundResult round;
  round.unit = 2;
  round.data_id = 9;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  std::string record = RecordOf(kUnitRegisters);
  const struct {
    const char* name;
    uint16_t tenths, whole, state;
    bool ok;
  } rounds[] = {
      {"first round", 253, 7, 0, true},        {"words changed", 65535, 0, 1, true},
      {"failed round", 0, 0, 0, false},        {"after the failed round", 12, 65535, 0, true},
      {"nothing changed", 12, 65535, 0, true},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.name);
    ++round.number;
    set_word(&record, tenths, r.tenths);
    set_word(&record, whole, r.whole);
    set_word(&record, state, r.state);
    round.outcome =
        r.ok ? morla_tools::RoundOutcome::kCompleted : morla_tools::RoundOutcome::kFailed;
    round.reason = r.ok ? "" : "read of 1 (1 register): timed out";
    round.record = r.ok ? record : std::string();
    round.values = morla_tools::DecodeRecord(round.record);
    const std::string text = writer.Message(round);
    const Json::Value message = ParseJson(text);
    EXPECT_EQ(morla_tools::ToolJson(message), text);
    EXPECT_EQ(message["round"], static_cast<Json::Int64>(round.number));
    if (!r.ok) {
      EXPECT_FALSE(message.isMember("values"));
      continue;
    }
    // Every member as the record gives it; a name given twice holds its last signal's.
    std::map<std::string, Json::Value> values, states;
    for (const morla_tools::RecordValue& v : round.values.values) {
      if (v.kind() == morla_tools::ValueKind::kNumber) {
        values[v.name()] = morla_tools::ReadableNumber(v.value);
      }
      if (v.kind() == morla_tools::ValueKind::kState) states[v.name()] = v.text;
    }
    EXPECT_EQ(message["values"].size(), values.size());
    for (const auto& [name, value] : values) EXPECT_EQ(message["values"][name], value) << name;
    EXPECT_EQ(message["states"].size(), states.size());
    for (const auto& [name, text] : states) EXPECT_EQ(message["states"][name], text) << name;
    EXPECT_EQ(message["values"][tenths.name].asDouble(), r.tenths / 10.0);
    EXPECT_EQ(message["units"][tenths.name], tenths.unit);
  }
}

TEST(MqttMessagesTest, DiscoveryDescribesEverySignalOnce) {
  morla_tools::DiscoveredUnit unit;
  unit.discovery = "homeassistant";
  unit.base = "site/9";
  unit.node = "bench";
  unit.data_id = 9;
  unit.sw_version = "105";
  const Json::Value message = ParseJson(morla_tools::DiscoveryMessage(unit));
  EXPECT_EQ(message["availability_topic"], "site/9/availability");
  const Json::Value& components = message["components"];
  std::set<std::string> names, ids;
  int alarms = 0;
  for (const std::string& key : components.getMemberNames()) {
    const Json::Value& value = components[key];
    names.insert(value["name"].asString());
    ids.insert(value["unique_id"].asString());
    EXPECT_EQ(value["state_topic"], "site/9/state") << key;
    if (value["platform"] == "binary_sensor") ++alarms;
    if (value["name"] == "1#回风温度") {
      EXPECT_EQ(value["unit_of_measurement"], "°C") << key;
      EXPECT_EQ(value["device_class"], "temperature") << key;
      EXPECT_THAT(value["value_template"].asString(), HasSubstr("['values']['1#回风温度']"));
    }
  }
  const Json::Value& state = components["state_512"];  // the first state, after the numbers
  EXPECT_EQ(state["device_class"], "enum");
  EXPECT_EQ(state["options"].size(), 3u);  // 关闭, 开启 and 无效值
  EXPECT_EQ(components.size(), 351u) << "350 signals and the energy counter of two of them";
  EXPECT_EQ(names.size(), 351u);
  EXPECT_EQ(ids.size(), 351u);
  EXPECT_EQ(alarms, 196);
}

// ---------------------------------------------------------------------------------------------
// End to end: the host against a simulator, with the real servers.

// A port nobody listens on now.
int FreePort() {
  int port = 0;
  const int fd = ListenOnLoopback(1, &port);
  if (fd >= 0) close(fd);
  return port;
}

// A connected socket to 127.0.0.1:`port`, or -1.
int Connect(int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The body of GET `path` from 127.0.0.1:`port`; "" when it cannot be had.
std::string HttpGet(int port, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return std::string();
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return std::string();
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  close(fd);
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// Polls `done` every 50 ms until it holds or the guard runs out.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The highest round number among the host's "round N at" lines.
long LastRound(const std::string& out) {
  long last = 0;
  for (const std::string& line : LinesStarting(out, "round ")) {
    if (line.find(" at ") != std::string::npos) last = std::max(last, std::atol(line.c_str() + 6));
  }
  return last;
}

// An HTTP server on a loopback port that answers every request 200 and keeps the body of each,
// as Alertmanager's webhook receivers do.
class WebhookReceiver {
 public:
  WebhookReceiver() : fd_(ListenOnLoopback(1, &port_)), thread_([this] { Serve(); }) {}
  ~WebhookReceiver() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  std::vector<std::string> Bodies() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  void Serve() {
    while (!stop_ && fd_ >= 0) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      const timeval timeout{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string request;
      char buffer[4096];
      std::size_t body = std::string::npos, length = 0;
      for (ssize_t got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) {
        request.append(buffer, static_cast<std::size_t>(got));
        if (body == std::string::npos && (body = request.find("\r\n\r\n")) != std::string::npos) {
          body += 4;
          const std::size_t field = request.find("Content-Length: ");
          length = field < body ? std::stoul(request.substr(field + 16)) : 0;
        }
        if (body != std::string::npos && request.size() >= body + length) break;
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(client);
      if (body == std::string::npos) continue;
      const std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(request.substr(body, length));
    }
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

class MonitorToolTest : public ToolsTest {
 protected:
  // Starts a process of the test's and keeps it until the test ends.
  Child& Start(const std::string& name, const std::vector<std::string>& command) {
    children_.push_back(std::make_unique<Child>(command, Path(name + ".out"), Path(name + ".err")));
    return *children_.back();
  }

  // Runs a shell command to its end; false with its output as a test failure.
  bool Shell(const std::string& command) {
    Child child({"sh", "-c", command}, Path("shell.out"), Path("shell.err"));
    const int status = child.Wait();
    if (status != 0) ADD_FAILURE() << command << ": " << status << ": " << child.Err();
    return status == 0;
  }

  // Starts morla-host on `unit` with `args`; its port of the metrics in `*metrics_port` when
  // asked for.
  Child& StartHost(const std::vector<std::string>& unit, std::vector<std::string> args,
                   int* metrics_port = nullptr) {
    std::vector<std::string> all = unit;
    all.insert(all.end(), {"--module-log", Path("module.log"), "--interval", "0.3"});
    all.insert(all.end(), args.begin(), args.end());
    Child& host = Start("host" + std::to_string(children_.size()), Tool("MORLA_HOST", all));
    if (metrics_port != nullptr) {
      *metrics_port = 0;
      const std::string marker = "metrics at http://127.0.0.1:";
      if (host.WaitForOutput(marker)) {
        const std::string out = host.Out();
        *metrics_port = std::atoi(out.c_str() + out.find(marker) + marker.size());
      }
      EXPECT_GT(*metrics_port, 0) << host.Out() << host.Err();
    }
    return host;
  }

  // A Mosquitto broker on `port` with `extra` lines of configuration, started once it listens.
  Child& StartBroker(int port, const std::string& extra) {
    const passwd* user = getpwuid(getuid());
    const std::string config = Path("mosquitto" + std::to_string(brokers_++) + ".conf");
    WriteFile(config, "listener " + std::to_string(port) + " 127.0.0.1\n" + extra +
                          "persistence false\n" +
                          (user != nullptr ? "user " + std::string(user->pw_name) + "\n" : ""));
    Child& broker = Start("broker" + std::to_string(brokers_), {"mosquitto", "-c", config});
    EXPECT_TRUE(Eventually([&] {
                  const int fd = Connect(port);
                  if (fd >= 0) close(fd);
                  return fd >= 0 || !broker.running();
                }) &&
                broker.running())
        << broker.Err();
    return broker;
  }

  std::vector<std::unique_ptr<Child>> children_;
  int brokers_ = 0;
};

TEST_F(MonitorToolTest, PrometheusScrapesTheUnitsValuesAndAlarms) {
  const std::vector<std::string> unit =
      Unit(Line::kTcp, {"--registers", Registers(kUnitRegisters)});
  ASSERT_EQ(unit.size(), 2u);
  int metrics = 0;
  Child& host = StartHost(unit, {"--metrics", "127.0.0.1:0"}, &metrics);
  ASSERT_GT(metrics, 0);
  ASSERT_TRUE(host.WaitForOutput("round 2 at")) << host.Err();

  const std::string text = HttpGet(metrics, "/metrics");
  WriteFile(Path("exposition.txt"), text);
  EXPECT_THAT(text, HasSubstr("morla_temperature_celsius{unit=\"1\",data_id=\"1\",register="
                              "\"256\",name=\"1#回风温度\"} 25.3\n"));
  EXPECT_TRUE(Shell("promtool check metrics < " + Path("exposition.txt")));

  const int prometheus_port = FreePort();
  WriteFile(Path("prometheus.yml"),
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: morla\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(metrics) + "']\n");
  Child& prometheus =
      Start("prometheus", {"prometheus", "--config.file=" + Path("prometheus.yml"),
                           "--storage.tsdb.path=" + Path("tsdb"),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
  // The query's result once the server has scraped the series.
  const auto query = [&](const std::string& encoded) {
    Json::Value answer;
    Eventually([&] {
      answer = ParseJson(HttpGet(prometheus_port, "/api/v1/query?query=" + encoded));
      return answer["data"]["result"].size() > 0 || !prometheus.running();
    });
    return answer["data"]["result"];
  };
  const Json::Value air = query("morla_temperature_celsius%7Bregister%3D%22256%22%7D");
  ASSERT_EQ(air.size(), 1u) << prometheus.Err();
  EXPECT_EQ(air[0]["metric"]["name"], "1#回风温度");
  EXPECT_EQ(air[0]["metric"]["unit"], "1");
  EXPECT_EQ(air[0]["metric"]["data_id"], "1");
  EXPECT_EQ(air[0]["value"][1], "25.3");
  const Json::Value alarm =
      query("morla_alarm%7Bname%3D%22%E5%9B%9E%E9%A3%8E%E9%AB%98%E6%B8%A9%E5%91%8A%E8%AD%A6%22%7D");
  ASSERT_EQ(alarm.size(), 1u);
  EXPECT_EQ(alarm[0]["value"][1], "1");
  const Json::Value up = query("morla_up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["value"][1], "1");

  // A lost unit shows on the scrape: down, its rounds counted as failed, no stale values.
  units_.back()->Signal(SIGTERM);
  ASSERT_TRUE(host.WaitForOutput("failed: ")) << host.Out();
  const std::string lost = HttpGet(metrics, "/metrics");
  EXPECT_EQ(SampleOf(lost, "morla_up{unit=\"1\",data_id=\"1\"}"), "0") << lost;
  EXPECT_NE(SampleOf(lost, "morla_rounds_failed_total{unit=\"1\",data_id=\"1\"}"), "0");
  EXPECT_EQ(lost.find("morla_temperature_celsius{"), std::string::npos);
  // Asked less often while it does not answer.
  EXPECT_TRUE(host.WaitForOutput("retry: 2 rounds failed in a row; the next in 0.6 s"))
      << host.Out();
  EXPECT_TRUE(host.running()) << "the service goes on polling: " << host.Err();
}

// The shipped rules in a real Prometheus, scraping the host on a simulated unit, firing to a real
// Alertmanager, whose webhook is the test's: an alarm raised on the unit arrives with the unit's
// labels, and resolves once the unit clears it.
TEST_F(MonitorToolTest, AlertmanagerGetsTheUnitsAlarmAndItsResolution) {
  const std::vector<std::string> unit =
      Unit(Line::kTcp, {"--registers", Registers({{1303, 0}})});  // no alarm active
  ASSERT_EQ(unit.size(), 2u);
  int metrics = 0;
  Child& host = StartHost(unit, {"--metrics", "127.0.0.1:0"}, &metrics);
  ASSERT_GT(metrics, 0);

  WebhookReceiver webhook;
  ASSERT_GT(webhook.port(), 0);
  const std::string alertmanager = "127.0.0.1:" + std::to_string(FreePort());
  WriteFile(Path("alertmanager.yml"),
            "route:\n  receiver: test\n  group_by: [alertname, unit, name]\n"
            "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
            "receivers:\n  - name: test\n    webhook_configs:\n      - url: http://127.0.0.1:" +
                std::to_string(webhook.port()) + "/\n        send_resolved: true\n");
  Child& manager =
      Start("alertmanager", {"prometheus-alertmanager", "--config.file=" + Path("alertmanager.yml"),
                             "--storage.path=" + Path("alertmanager"),
                             "--web.listen-address=" + alertmanager, "--cluster.listen-address="});
  WriteFile(Path("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " +
                Env("MORLA_RULES") +
                "\n"
                "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['" +
                alertmanager +
                "']\n"
                "scrape_configs:\n  - job_name: morla\n    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(metrics) + "']\n");
  Child& prometheus =
      Start("prometheus", {"prometheus", "--config.file=" + Path("prometheus.yml"),
                           "--storage.tsdb.path=" + Path("tsdb"), "--rules.alert.resend-delay=1s",
                           "--web.listen-address=127.0.0.1:" + std::to_string(FreePort())});

  // The return-air high-temperature alarm (register 1280) raised and cleared on the unit, as a
  // Modbus client writes it.
  const std::string port = unit[1].substr(unit[1].rfind(':') + 1);
  const auto write_alarm = [&](const char* word) {
    return Shell("mbpoll -m tcp -a 1 -t 4 -0 -r 1280 -p " + port + " 127.0.0.1 " + word);
  };
  // The webhook's alert for the alarm with `status`, once it has come.
  const auto alert = [&](const std::string& status) {
    Json::Value found;
    Eventually([&] {
      for (const std::string& body : webhook.Bodies()) {
        const Json::Value posted = ParseJson(body);
        for (const Json::Value& each : posted["alerts"]) {
          if (each["labels"]["alertname"] == "MorlaAlarmActive" &&
              each["labels"]["name"] == "回风高温告警" && each["status"] == status) {
            found = each;
          }
        }
      }
      return !found.isNull() || !host.running();
    });
    return found;
  };
  ASSERT_TRUE(write_alarm("1"));
  const Json::Value firing = alert("firing");
  ASSERT_FALSE(firing.isNull()) << host.Err() << manager.Err() << prometheus.Err();
  EXPECT_EQ(firing["labels"]["unit"], "1");
  EXPECT_EQ(firing["labels"]["data_id"], "1");
  EXPECT_EQ(firing["labels"]["register"], "1280");
  EXPECT_EQ(firing["labels"]["job"], "morla");
  EXPECT_EQ(firing["labels"]["severity"], "warning");
  EXPECT_EQ(firing["annotations"]["summary"], "Unit 1: alarm 回风高温告警 active");

  ASSERT_TRUE(write_alarm("0"));
  const Json::Value resolved = alert("resolved");
  ASSERT_FALSE(resolved.isNull());
  EXPECT_EQ(resolved["labels"], firing["labels"]);
  EXPECT_TRUE(host.running()) << host.Err();
}

TEST_F(MonitorToolTest, BrokerWithPasswordAndTlsGetsStateAvailabilityAndDiscovery) {
  const std::string subject = " -subj /CN=";
  ASSERT_TRUE(Shell("cd " + dir_.path() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout ca.key -out ca.crt -days 2" +
                    subject +
                    "test-ca"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout other.key -out other.crt -days 2" +
                    subject +
                    "other-ca"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout server.key -out server.csr" +
                    subject +
                    "localhost"
                    " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext"
                    " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                    " -days 2 -extfile server.ext -out server.crt"
                    " && mosquitto_passwd -c -b passwd bench s3cret"
                    " && printf 'bench\\ns3cret\\n' > good.credentials"
                    " && printf 'bench\\nwrong\\n' > bad.credentials"
                    " && chmod 0600 good.credentials bad.credentials"));
  const int port = FreePort();
  StartBroker(port, "cafile " + Path("ca.crt") + "\ncertfile " + Path("server.crt") + "\nkeyfile " +
                        Path("server.key") + "\npassword_file " + Path("passwd") +
                        "\nallow_anonymous false\n");
  const std::string broker = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> unit =
      Unit(Line::kTcp, {"--registers", Registers(kUnitRegisters)});
  ASSERT_EQ(unit.size(), 2u);

  // What a retry would not mend ends the run at start, in one line.
  const std::string tls_failure = "TLS with the MQTT broker " + broker + " failed: ";
  const Refusal refusals[] = {
      {"wrong password",
       {"--mqtt", broker, "--mqtt-ca-file", Path("ca.crt"), "--mqtt-credentials",
        Path("bad.credentials"), "--rounds", "1"},
       1,
       "refused the connection: Not authorized (check --mqtt-credentials)"},
      {"unknown CA",
       {"--mqtt", broker, "--mqtt-ca-file", Path("other.crt"), "--mqtt-credentials",
        Path("good.credentials"), "--rounds", "1"},
       1,
       tls_failure.c_str()},
      {"no such CA file",
       {"--mqtt", broker, "--mqtt-ca-file", Path("none.crt"), "--rounds", "1"},
       1,
       "none.crt: cannot read the MQTT broker's CA certificate"},
  };
  for (const Refusal& refusal : refusals) {
    std::vector<std::string> args = unit;
    args.insert(args.end(), refusal.args.begin(), refusal.args.end());
    ExpectRefusal(RunTool("MORLA_HOST", args), "morla-host", refusal);
  }

  const std::vector<std::string> sub = {"mosquitto_sub",
                                        "-h",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port),
                                        "--cafile",
                                        Path("ca.crt"),
                                        "-u",
                                        "bench",
                                        "-P",
                                        "s3cret",
                                        "-v"};
  std::vector<std::string> live = sub;
  live.insert(live.end(), {"-t", "morla/#"});
  Child& subscriber = Start("live", live);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Child& host =
      StartHost(unit, {"--mqtt", broker, "--mqtt-ca-file", Path("ca.crt"), "--mqtt-credentials",
                       Path("good.credentials"), "--mqtt-discovery", "homeassistant"});
  const auto last_state = [](const std::string& out) {
    const std::vector<std::string> states = LinesStarting(out, "morla/1/state ");
    return states.empty() ? Json::Value() : ParseJson(states.back().substr(14));
  };
  ASSERT_TRUE(subscriber.WaitUntil([&](const std::string& out) {
    return last_state(out)["round"].asInt() >= 2;
  })) << subscriber.Err()
      << host.Err();
  const Json::Value state = last_state(subscriber.Out());
  EXPECT_EQ(state["type"], "round");
  EXPECT_EQ(state["unit"], 1);
  EXPECT_EQ(state["data_id"], 1);
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["values"]["1#回风温度"].asDouble(), 25.3);
  EXPECT_EQ(state["states"]["监控开关机"], "关机");
  EXPECT_EQ(state["alarms"][0]["name"], "回风高温告警");
  EXPECT_THAT(subscriber.Out(), HasSubstr("morla/1/availability online\n"));

  // A client that connects later gets the last state and the discovery messages, retained.
  std::vector<std::string> retained = sub;
  retained.insert(retained.end(), {"-t", "morla/1/state", "-C", "1", "-W", "30"});
  Child& late = Start("late", retained);
  EXPECT_EQ(late.Wait(), 0) << late.Err();
  EXPECT_EQ(last_state(late.Out())["data_id"], 1) << late.Out();
  std::vector<std::string> discovery = sub;
  discovery.insert(discovery.end(), {"-t", "homeassistant/#", "-C", "1", "-W", "30"});
  Child& hub = Start("discovery", discovery);
  EXPECT_EQ(hub.Wait(), 0) << hub.Err();
  EXPECT_EQ(LinesStarting(hub.Out(), "homeassistant/device/morla_").size(), 1u) << hub.Out();
  EXPECT_THAT(hub.Out(), HasSubstr("\"unique_id\":\"morla_"));

  // Stopped, the host says it is gone; killed, its last will says so.
  const auto last_availability = [](const std::string& availability) {
    return [availability](const std::string& out) {
      const std::vector<std::string> lines = LinesStarting(out, "morla/1/availability ");
      return !lines.empty() && lines.back() == "morla/1/availability " + availability;
    };
  };
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  EXPECT_TRUE(subscriber.WaitUntil(last_availability("offline"))) << subscriber.Out();
  Child& again = StartHost(unit, {"--mqtt", broker, "--mqtt-ca-file", Path("ca.crt"),
                                  "--mqtt-credentials", Path("good.credentials")});
  EXPECT_TRUE(subscriber.WaitUntil(last_availability("online"))) << subscriber.Out();
  again.Signal(SIGKILL);
  EXPECT_TRUE(subscriber.WaitUntil(last_availability("offline"))) << subscriber.Out();
}

TEST_F(MonitorToolTest, NeitherAGoneBrokerNorAStalledScraperHoldsTheRounds) {
  const int port = FreePort();
  Child* broker = &StartBroker(port, "allow_anonymous true\n");
  const std::vector<std::string> unit =
      Unit(Line::kTcp, {"--registers", Registers(kUnitRegisters)});
  ASSERT_EQ(unit.size(), 2u);
  int metrics = 0;
  Child& host = StartHost(
      unit, {"--metrics", "127.0.0.1:0", "--mqtt", "127.0.0.1:" + std::to_string(port)}, &metrics);
  ASSERT_GT(metrics, 0);
  ASSERT_TRUE(host.WaitForOutput("round 2 at")) << host.Err();

  // A scraper that asks and never reads, with as small a window as it can have.
  const int stalled = Connect(metrics, 1);
  ASSERT_GE(stalled, 0);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_GT(send(stalled, request.data(), request.size(), MSG_NOSIGNAL), 0);

  broker->Signal(SIGTERM);
  EXPECT_GE(broker->Wait(), 0);
  const long before = LastRound(host.Out());
  EXPECT_TRUE(host.WaitUntil([before](const std::string& out) {
    return LastRound(out) >= before + 5;
  })) << host.Err();
  const std::string gone = HttpGet(metrics, "/metrics");
  EXPECT_EQ(SampleOf(gone, "morla_mqtt_connected{unit=\"1\",data_id=\"1\"}"), "0") << gone;
  EXPECT_NE(SampleOf(gone, "morla_mqtt_messages_dropped_total{unit=\"1\",data_id=\"1\"}"), "0")
      << gone;

  // The broker back: the host reconnects by itself and the rounds' state flows again.
  broker = &StartBroker(port, "allow_anonymous true\n");
  Child& subscriber = Start("sub", {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                    "-t", "morla/#", "-v"});
  const long restarted = LastRound(host.Out());
  EXPECT_TRUE(subscriber.WaitUntil([restarted](const std::string& out) {
    const std::vector<std::string> states = LinesStarting(out, "morla/1/state ");
    return !states.empty() && ParseJson(states.back().substr(14))["round"].asInt64() > restarted;
  })) << subscriber.Out()
      << host.Err();

  // The unit lost: offline, and a state that says why.
  units_.back()->Signal(SIGTERM);
  EXPECT_TRUE(subscriber.WaitForOutput("morla/1/availability offline")) << subscriber.Out();
  EXPECT_THAT(subscriber.Out(), HasSubstr("\"ok\":false,"));
  EXPECT_TRUE(host.running()) << host.Err();
  close(stalled);
}

TEST_F(MonitorToolTest, SettingsFileGivesEveryOptionItsKey) {
  const std::vector<std::string> unit =
      Unit(Line::kTcp, {"--registers", Registers(kUnitRegisters)});
  ASSERT_EQ(unit.size(), 2u);
  WriteFile(Path("bench.conf"), "# a bench\ntcp = " + unit[1] +
                                    "\nrounds = 2\ninterval = 0.2\njson = true\nmetrics = "
                                    "\"127.0.0.1:0\"\n");
  const ToolRun run =
      RunTool("MORLA_HOST", {"--config", Path("bench.conf"), "--module-log", Path("module.log")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CountOf(run.out, "\"type\":\"round\""), 2) << run.out;
  EXPECT_THAT(run.out, HasSubstr("metrics at http://127.0.0.1:"));

  // The example file of the service: every key known, the command line over the file.
  const ToolRun example =
      RunTool("MORLA_HOST",
              {"--config", Env("MORLA_EXAMPLES") + "/../packaging/bench.conf", "--tcp", unit[1],
               "--metrics", "127.0.0.1:0", "--workdir", Env("MORLA_EXAMPLES"), "--rounds", "1"});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_THAT(example.out, HasSubstr("round 1 alarms: 回风高温告警"));

  WriteFile(Path("typo.conf"), "tcp = " + unit[1] + "\nintervall = 2\n");
  WriteFile(Path("empty.credentials"), "");
  chmod(Path("empty.credentials").c_str(), 0600);
  // A port another program listens on.
  int busy_port = 0;
  const int taken = ListenOnLoopback(1, &busy_port);
  ASSERT_GE(taken, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(busy_port);
  const std::string in_use = "cannot serve the metrics on " + busy + ": Address already in use";
  const Refusal refusals[] = {
      {"unknown key",
       {"--config", Path("typo.conf")},
       2,
       "typo.conf: no option is called 'intervall'"},
      {"no settings file", {"--config", Path("none.conf")}, 2, "none.conf"},
      {"metrics port", {"--metrics", "127.0.0.1:http"}, 2, "--metrics expects a port"},
      {"metrics port taken", {"--metrics", busy, "--rounds", "1"}, 1, in_use.c_str()},
      {"metrics host", {"--metrics", ":9532"}, 2, "--metrics expects HOST:PORT or PORT"},
      {"mqtt detail alone", {"--mqtt-discovery", "homeassistant"}, 2, "belong to --mqtt"},
      {"mqtt port", {"--mqtt", "127.0.0.1:0"}, 2, "--mqtt expects HOST[:PORT]"},
      {"mqtt prefix", {"--mqtt", "127.0.0.1", "--mqtt-prefix", "a/#"}, 2, "--mqtt-prefix must be"},
      {"empty credentials",
       {"--mqtt", "127.0.0.1", "--mqtt-credentials", Path("empty.credentials")},
       1,
       "MQTT credentials need the user name on the first line"},
  };
  for (const Refusal& refusal : refusals) {
    ExpectRefusal(RunTool("MORLA_HOST", refusal.args), "morla-host", refusal);
  }
  close(taken);
}

// morla-host's man page sections: its files, the settings file, every family in order with its
// type and help, the MQTT topics.
TEST_F(MonitorToolTest, ManPageSectionsListFilesSettingsEveryFamilyAndTheTopics) {
  const ToolRun run = RunTool("MORLA_HOST_MAN_SECTIONS", {});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t at = 0;
  for (const char* section : {"[FILES]\n", "[CONFIGURATION]\n", "[METRICS]\n", "[MQTT]\n"}) {
    at = run.out.find(section, at);
    ASSERT_NE(at, std::string::npos) << section << run.out;
  }
  at = run.out.find("[METRICS]");
  for (const morla_tools::MetricFamily& family : morla_tools::kMetricFamilies) {
    const std::string entry = ".TP\n.B " + std::string(family.name) + " (" + family.type + ")\n";
    at = run.out.find(entry, at);
    ASSERT_NE(at, std::string::npos) << entry << "in order in\n" << run.out;
  }
  for (const char* text : {".B /etc/morla/NAME.conf\n", "\\-\\-check\\-config reads",
                           ".B PREFIX/DATA_ID/state\n", ".B PREFIX/DATA_ID/availability\n"}) {
    EXPECT_THAT(run.out, HasSubstr(text)) << run.out;
  }
}

TEST_F(MonitorToolTest, CheckConfigReadsEveryFileAndOpensNothing) {
  // The unit, the metrics and the broker all at a port a running service would hold: the check
  // must connect to none of them, bind none and create no history.
  int port = 0;
  const int held = ListenOnLoopback(1, &port);
  ASSERT_GE(held, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  WriteFile(Path("service.conf"), "tcp = " + busy + "\nmetrics = " + busy + "\nmqtt = " + busy +
                                      "\nhistory = " + Path("service.db") +
                                      "\nworkdir = " + Env("MORLA_EXAMPLES") + "\ninterval = 5\n");
  const ToolRun run = RunTool("MORLA_HOST", {"--config", Path("service.conf"), "--check-config"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Path("service.conf") + ": usable: tcp " + busy + " unit 1\n");
  EXPECT_FALSE(std::filesystem::exists(Path("service.db")));
  pollfd pending{held, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "the check connected to the unit or the broker";
  close(held);

  WriteFile(Path("typo.conf"), "tcp = " + busy + "\nintervall = 2\n");
  WriteFile(Path("not.db"), "not a history\n");
  WriteFile(Path("empty.credentials"), "");
  chmod(Path("empty.credentials").c_str(), 0600);
  // Every reason ends with status 1, arguments the run would refuse with 2 among them.
  const Refusal refusals[] = {
      {"unknown key", {"--config", Path("typo.conf")}, 1, "typo.conf: no option is called"},
      {"settings file", {"--settings", Path("none.json")}, 1, "none.json"},
      {"history not one", {"--history", Path("not.db")}, 1, "file is not a database"},
      {"history folder", {"--history", Path("none/h.db")}, 1, "h.db: cannot create it in"},
      {"module", {"--module", Path("not.db")}, 1, "not.db: "},
      {"working directory", {"--workdir", Path("none")}, 1, "cannot enter the working directory"},
      {"credentials",
       {"--mqtt", "127.0.0.1", "--mqtt-credentials", Path("empty.credentials")},
       1,
       "MQTT credentials need the user name on the first line"},
      {"token file",
       {"--http", "127.0.0.1:0", "--http-tokens", Path("none.tokens")},
       1,
       "cannot read the token file"},
  };
  for (Refusal refusal : refusals) {
    refusal.args.push_back("--check-config");
    ExpectRefusal(RunTool("MORLA_HOST", refusal.args), "morla-host", refusal);
  }
}

TEST_F(MonitorToolTest, ServiceUnitIsHardened) {
  // 2.0 or lower (threshold 20, in tenths), by systemd's own measure: no privileges, read-only
  // system, loopback only, the serial devices and nothing else.
  EXPECT_TRUE(Shell("systemd-analyze security --offline=yes --threshold=20 '" +
                    Env("MORLA_HOST_UNIT") + "' > " + Path("security.txt")));
  const std::string unit = ReadAll(Env("MORLA_HOST_UNIT"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=/"));
  EXPECT_THAT(unit, HasSubstr(" --config /etc/morla/%i.conf\n"));
  EXPECT_THAT(unit, HasSubstr("DevicePolicy=closed\n"));
}

}  // namespace
}  // namespace morla_test
