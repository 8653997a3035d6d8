// The settings mode, the settings-file probe and reader, the limit rules and the keyed alarm IDs,
// driven through the device's InitSetting with its log lines captured whole.
#include <json/json.h>
#include <sys/stat.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/fake_host.h"

namespace morla_test {
namespace {

using boost::property_tree::ini_parser_error;
using boost::property_tree::ptree_bad_path;

constexpr unsigned kDataId = 7;
constexpr char kIniName[] = "./ini/7.ini";
constexpr char kNoFileLines[] =
    "data_id:7 model:morla b ini not found\n"
    "parse ini/yaml filename:\n";

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    throw std::runtime_error("test JSON does not parse: " + errors + text);
  }
  return value;
}

// A settings value choosing `mode` (JSON text) with "thresholdSetting" set to `threshold` (JSON
// text; none when empty).
Json::Value ModeSettings(const std::string& mode, const std::string& threshold = "") {
  std::string text = R"({"appSetting":{"b_mode":)" + mode + "}";
  if (!threshold.empty()) text += R"(,"thresholdSetting":)" + threshold;
  return ParseJson(text + "}");
}

std::string Describe(const morla::ThresholdMap& rules) {
  std::ostringstream out;
  for (const auto& [signal, rule] : rules) {
    out << signal << "=" << rule.alarmId << " " << rule.limitValue << " " << rule.recoverValue
        << " " << (rule.raised ? "raised" : "clear") << " " << rule.alarmLevel << ";";
  }
  return out.str();
}

std::string Describe(const morla::AiSignalMap& signals) {
  std::string out;
  for (const auto& [name, id_and_name] : signals) {
    out += name + "=" + id_and_name.first + "|" + id_and_name.second + ";";
  }
  return out;
}

std::string Describe(const morla::TextMap& texts) {
  std::string out;
  for (const auto& [key, text] : texts) out += "{" + key + "=" + text + "}";
  return out;
}

// What one InitSetting call gave: its log, its result, and the exception that left it.
struct Outcome {
  std::string log;
  int result = -1;
  std::string error;  // "<exception type>: <what()>", empty when none
};

// A device with data id 7 in a fresh working directory, for one case.
struct Rig {
  Rig() { device.data_id_ = kDataId; }

  Outcome Init(const Json::Value& settings) {
    Outcome outcome;
    outcome.log = CaptureStdout([&] {
      try {
        outcome.result = device.InitSetting(settings);
      } catch (const ini_parser_error& e) {
        outcome.error = std::string("ini_parser_error: ") + e.what();
      } catch (const ptree_bad_path& e) {
        outcome.error = std::string("ptree_bad_path: ") + e.what();
      } catch (const Json::LogicError& e) {
        outcome.error = std::string("Json::LogicError: ") + e.what();
      }
    });
    return outcome;
  }

  // Writes the settings file ./ini/7.ini and runs InitSetting in configuration-file mode.
  Outcome InitWithFile(const std::string& content) {
    dir.Write(kIniName, content);
    return Init(Json::Value(Json::objectValue));
  }

  ScopedWorkDir dir;
  ProbedMORLA device;
};

// ---------------------------------------------------------------------------------------------
// Settings mode

TEST(SettingsModeTest, ModeComesFromAppSettingBMode) {
  struct Case {
    const char* name;
    const char* settings;
    int mode;
    std::string log;
  };
  const std::string mode_line = "InitSetting 7 b_mode_:";
  const Case cases[] = {
      {"no appSetting", "{}", 1, kNoFileLines},
      {"null settings value", "null", 1, kNoFileLines},
      {"appSetting null", R"({"appSetting":null})", 1, kNoFileLines},
      {"appSetting an array", R"({"appSetting":[{"b_mode":5}]})", 1, kNoFileLines},
      {"appSetting a string", R"({"appSetting":"5"})", 1, kNoFileLines},
      {"b_mode missing", R"({"appSetting":{"mode":5}})", 1, kNoFileLines},
      {"b_mode null", R"({"appSetting":{"b_mode":null}})", 1, kNoFileLines},
      {"b_mode text 5", R"({"appSetting":{"b_mode":"5"}})", 5, mode_line + "5\n"},
      {"b_mode number 5", R"({"appSetting":{"b_mode":5}})", 5, mode_line + "5\n"},
      {"b_mode text with blanks", R"({"appSetting":{"b_mode":" 5 "}})", 5, mode_line + "5\n"},
      {"b_mode fraction", R"({"appSetting":{"b_mode":3.9}})", 3, mode_line + "3\nhere 1\n"},
      {"b_mode text 1", R"({"appSetting":{"b_mode":"1"}})", 1, mode_line + "1\n" + kNoFileLines},
      {"b_mode without digits", R"({"appSetting":{"b_mode":"five"}})", 0, mode_line + "0\n"},
      {"b_mode true", R"({"appSetting":{"b_mode":true}})", 0, mode_line + "0\n"},
      {"b_mode negative", R"({"appSetting":{"b_mode":"-2"}})", -2, mode_line + "-2\n"},
      {"b_mode unassigned", R"({"appSetting":{"b_mode":2}})", 2, mode_line + "2\n"},
      // Beyond the int range: the int limit, never a wrapped value such as 1.
      {"b_mode beyond int", R"({"appSetting":{"b_mode":"4294967297"}})", 2147483647,
       mode_line + "2147483647\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome = rig.Init(ParseJson(c.settings));
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result, 0) << c.name;
    EXPECT_EQ(rig.device.b_mode_, c.mode) << c.name;
    EXPECT_EQ(outcome.log, c.log) << c.name;
  }
}

TEST(SettingsModeTest, ModeStaysWhenLaterSettingsCarryNone) {
  Rig rig;
  rig.Init(ModeSettings("5"));
  const Outcome outcome = rig.Init(ParseJson(R"({"appSetting":{}})"));
  EXPECT_EQ(rig.device.b_mode_, 5);
  EXPECT_EQ(outcome.log, "");  // threshold-rule mode logs nothing
}

TEST(SettingsModeTest, KeyedAndRuleModesNeverReadTheSettingsFile) {
  struct Case {
    const char* name;
    const char* mode;
    std::string log;
  };
  const Case cases[] = {
      {"keyed alarm-ID mode", "3", "InitSetting 7 b_mode_:3\nhere 1\n"},
      {"threshold-rule mode", "5", "InitSetting 7 b_mode_:5\n"},
      {"unassigned mode", "4", "InitSetting 7 b_mode_:4\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.dir.Write(kIniName,
                  "[AI]\n1#回风温度 = 140800010010,回风温度\n[ALARM]\n回风高温告警 = 1\n");
    const Outcome outcome = rig.Init(ModeSettings(c.mode));
    EXPECT_EQ(outcome.log, c.log) << c.name;
    EXPECT_TRUE(rig.device.aiSignalMap_.empty()) << c.name;
    EXPECT_TRUE(rig.device.alarmSignalIdMap_.empty()) << c.name;
  }
}

// Settings values of the wrong JSON type: skipped where a member of the wrong type means "not
// given", and otherwise refused by jsoncpp with the state at that moment. Either way the next
// sound settings value works.
TEST(SettingsModeTest, MalformedSettingsValues) {
  struct Case {
    const char* name;
    const char* settings;
    bool refused;  // Json::LogicError leaves InitSetting
    int mode;
    const char* up_rules;   // upThresholdMap_ afterwards
    const char* keyed_ids;  // keyedIdMap_ afterwards
  };
  const Case cases[] = {
      {"settings value an array", R"([{"appSetting":{"b_mode":5}}])", true, 1, "", ""},
      {"settings value a number", "5", true, 1, "", ""},
      {"appSetting an array", R"({"appSetting":[5]})", false, 1, "", ""},
      {"b_mode an object", R"({"appSetting":{"b_mode":{"v":5}}})", true, 1, "", ""},
      {"b_mode an array", R"({"appSetting":{"b_mode":[5]}})", true, 1, "", ""},
      {"rules a string", R"({"appSetting":{"b_mode":5},"thresholdSetting":"S"})", false, 5, "", ""},
      {"rules an array",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":[{"ID":"A","SignalName":"S",
          "UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1}]})",
       false, 5, "", ""},
      {"rule entry an array", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"a":[1]}})", false,
       5, "", ""},
      {"rule ID an object",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{"a":{"ID":{},"SignalName":"S"}}})", true,
       5, "", ""},
      {"rule value an array after a sound entry",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{
          "a":{"ID":"A","SignalName":"S","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
          "b":{"ID":"B","SignalName":"T","UpValue":[1],"UpReconverValue":1,"UpAlarmLevel":1}}})",
       true, 5, "S=A001 1 1 clear 1;", ""},
      // The texts are taken in order and an empty one ends the rule before the object is read.
      {"rule level an object after an empty value",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{
          "a":{"ID":"A","SignalName":"S","UpValue":"","UpReconverValue":1,"UpAlarmLevel":{}}}})",
       false, 5, "", ""},
      {"keyed setting a string", R"({"appSetting":{"b_mode":3},"thresholdSetting":"S"})", false, 3,
       "", ""},
      {"keyed setting an array",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":[
          {"SignalName":"S","NMAlarmID":"N","ID":"I","SignalNumber":"1"}]})",
       false, 3, "", ""},
      {"keyed entry a number", R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":5}})", false,
       3, "", ""},
      {"keyed SignalName an array",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"SignalName":["S"]}}})", true, 3, "",
       ""},
      {"keyed NMAlarmID an object after a sound key",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{
          "a":{"NMAlarmID":"N","ID":"I","SignalNumber":"1"},"b":{"NMAlarmID":{}}}})",
       true, 3, "", "{a=N;I;1;}"},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome = rig.Init(ParseJson(c.settings));
    if (c.refused) {
      EXPECT_EQ(outcome.error.rfind("Json::LogicError: ", 0), 0u)
          << c.name << ": " << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, "") << c.name;
      EXPECT_EQ(outcome.result, 0) << c.name;
    }
    EXPECT_EQ(rig.device.b_mode_, c.mode) << c.name;
    EXPECT_EQ(Describe(rig.device.upThresholdMap_), c.up_rules) << c.name;
    EXPECT_EQ(Describe(rig.device.keyedIdMap_), c.keyed_ids) << c.name;
    EXPECT_EQ(RecordBytes(rig.device.data_).substr(0, 4), std::string("\x07\0\0\0", 4)) << c.name;

    const Outcome next = rig.Init(ModeSettings("5", R"({"a":{"ID":"A","SignalName":"S",
        "UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}})"));
    EXPECT_EQ(next.error, "") << c.name << " then sound settings";
    EXPECT_EQ(next.result, 0) << c.name << " then sound settings";
    EXPECT_EQ(rig.device.b_mode_, 5) << c.name << " then sound settings";
    EXPECT_EQ(Describe(rig.device.upThresholdMap_), "S=A001 30 28 clear 2;")
        << c.name << " then sound settings";
  }
}

// ---------------------------------------------------------------------------------------------
// Settings-file probe

// A settings file that, when read, stores one signal and one alarm.
constexpr char kProbeContent[] =
    "[AI]\n1#回风温度 = 140800010010,回风温度\n[ALARM]\n回风高温告警 = 1001\n";

TEST(SettingsFileTest, ProbeOrder) {
  struct Case {
    const char* name;
    unsigned data_id;
    std::vector<std::string> files;
    std::string chosen;
  };
  const std::vector<std::string> candidates = {
      "./ini/7.yaml",
      "./ini/7.ini",
      "./ini/morla.yaml",
      "./ini/morla.ini",
      "./ini/norvel/7.yaml",
      "./ini/norvel/7.ini",
      "./ini/norvel/morla.yaml",
      "./ini/norvel/morla.ini",
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    cases.push_back({"only candidate", kDataId, {candidates[i]}, candidates[i]});
    // With every later candidate present too, the probe still stops here.
    cases.push_back({"first of the rest", kDataId,
                     std::vector<std::string>(candidates.begin() + i, candidates.end()),
                     candidates[i]});
  }
  cases.push_back(
      {"yaml and ini side by side", kDataId, {"./ini/7.ini", "./ini/7.yaml"}, "./ini/7.yaml"});
  cases.push_back({"yaml and ini side by side under norvel",
                   kDataId,
                   {"./ini/norvel/morla.ini", "./ini/norvel/morla.yaml"},
                   "./ini/norvel/morla.yaml"});
  cases.push_back({"none", kDataId, {}, ""});
  cases.push_back({"another id's file", kDataId, {"./ini/8.ini", "./ini/norvel/70.ini"}, ""});
  cases.push_back({"data id 0", 0, {"./ini/0.ini", "./ini/morla.ini"}, "./ini/0.ini"});
  cases.push_back({"data id 0 yaml", 0, {"./ini/0.yaml", "./ini/0.ini"}, "./ini/0.yaml"});

  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + " " + c.chosen;
    Rig rig;
    rig.device.data_id_ = c.data_id;
    for (const std::string& file : c.files) rig.dir.Write(file, kProbeContent);
    const Outcome outcome = rig.Init(Json::Value(Json::objectValue));
    const std::string id = std::to_string(c.data_id);
    std::string log;
    if (c.chosen.empty()) {
      log = "data_id:" + id + " model:morla b ini not found\nparse ini/yaml filename:\n";
    } else if (c.chosen.size() > 4 && c.chosen.substr(c.chosen.size() - 4) == ".ini") {
      log = "parse ini/yaml filename:" + c.chosen + "\nalarmSignalIdMap_ 回风高温告警 : 1001\nAI " +
            id + "\nfirst:1#回风温度 second:140800010010 name:回风温度\n";
    } else {
      log = "parse ini/yaml filename:" + c.chosen + "\nAI " + id + "\n";
    }
    EXPECT_EQ(outcome.error, "") << name;
    EXPECT_EQ(outcome.result, 0) << name;
    EXPECT_EQ(outcome.log, log) << name;
    const bool read = log.find("alarmSignalIdMap_") != std::string::npos;
    EXPECT_EQ(rig.device.aiSignalMap_.size(), read ? 1u : 0u) << name;
    EXPECT_EQ(rig.device.alarmSignalIdMap_.size(), read ? 1u : 0u) << name;
  }
}

// The probe is relative to the working directory of the moment, not to where the device was made.
TEST(SettingsFileTest, ProbeFollowsTheWorkingDirectory) {
  Rig rig;
  rig.dir.Write("ini/7.ini", kProbeContent);
  {
    ScopedWorkDir elsewhere;
    EXPECT_EQ(rig.Init(Json::Value(Json::objectValue)).log, kNoFileLines);
  }
  EXPECT_EQ(rig.Init(Json::Value(Json::objectValue))
                .log.rfind("parse ini/yaml filename:./ini/7.ini\n", 0),
            0u);
}

// ---------------------------------------------------------------------------------------------
// Settings-file reader

TEST(SettingsFileTest, AiValueSplitsAtTheFirstComma) {
  struct Case {
    const char* name;
    const char* value;
    const char* id;
    const char* display;
  };
  const Case cases[] = {
      {"id and name", "140800010010,回风温度", "140800010010", "回风温度"},
      {"no comma", "140800010010", "140800010010", "140800010010"},
      {"trailing comma", "140800010010,", "140800010010", ""},
      {"leading comma", ",回风温度", "", "回风温度"},
      {"several commas", "140800010010,回风,温度,", "140800010010", "回风,温度,"},
      {"only a comma", ",", "", ""},
      {"empty value", "", "", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome =
        rig.InitWithFile(std::string("[AI]\n1#回风温度 = ") + c.value + "\n[ALARM]\n");
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(Describe(rig.device.aiSignalMap_),
              std::string("1#回风温度=") + c.id + "|" + c.display + ";")
        << c.name;
    EXPECT_EQ(outcome.log, std::string("parse ini/yaml filename:./ini/7.ini\nAI 7\n") +
                               "first:1#回风温度 second:" + c.id + " name:" + c.display + "\n")
        << c.name;
  }
}

TEST(SettingsFileTest, AlarmValueKeepsTextBeforeTheFirstComma) {
  struct Case {
    const char* name;
    const char* value;
    const char* id;
  };
  const Case cases[] = {
      {"no comma", "1001", "1001"},
      {"one comma", "1001,回风高温", "1001"},
      {"several commas", "1001,回风,高温", "1001"},
      {"trailing comma", "1001,", "1001"},
      {"leading comma", ",1001", ""},
      {"empty value", "", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome =
        rig.InitWithFile(std::string("[AI]\n[ALARM]\n回风高温告警 = ") + c.value + "\n");
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(Describe(rig.device.alarmSignalIdMap_), std::string("{回风高温告警=") + c.id + "}")
        << c.name;
    EXPECT_EQ(outcome.log, std::string("parse ini/yaml filename:./ini/7.ini\n") +
                               "alarmSignalIdMap_ 回风高温告警 : " + c.id + "\nAI 7\n")
        << c.name;
  }
}

// Alarm lines follow the file; the report follows the byte order of the names.
TEST(SettingsFileTest, AlarmLinesInFileOrderReportInByteOrder) {
  Rig rig;
  const Outcome outcome = rig.InitWithFile(
      "; settings of unit 7\n"
      "top = ignored\n"
      "[GENERAL]\n"
      "name = unit 7\n"
      "[AI]\n"
      "回风湿度 = 140800020010,回风湿度\n"
      "2#回风温度 = 140800030010,2#回风温度\n"
      "# a comment line\n"
      "  1#回风温度   =   140800010010,1#回风温度  \n"
      "Z = 140800040010,Z\n"
      "[ALARM]\n"
      "回风高温告警 = 1002\n"
      "低压告警 = 1001,低压\n");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.log,
            "parse ini/yaml filename:./ini/7.ini\n"
            "alarmSignalIdMap_ 回风高温告警 : 1002\n"
            "alarmSignalIdMap_ 低压告警 : 1001\n"
            "AI 7\n"
            "first:1#回风温度 second:140800010010 name:1#回风温度\n"
            "first:2#回风温度 second:140800030010 name:2#回风温度\n"
            "first:Z second:140800040010 name:Z\n"
            "first:回风湿度 second:140800020010 name:回风湿度\n");
  EXPECT_EQ(Describe(rig.device.alarmSignalIdMap_), "{低压告警=1001}{回风高温告警=1002}");
}

// A section counts as present when its header is in the file, with or without lines under it;
// a missing section raises ptree_bad_path naming the file, after what was read before it.
TEST(SettingsFileTest, SectionPresence) {
  struct Case {
    const char* name;
    const char* content;
    const char* error;  // start of the exception text, "" when read
    const char* signals;
    const char* alarms;
    std::string log;
  };
  const std::string file_line = "parse ini/yaml filename:./ini/7.ini\n";
  const Case cases[] = {
      {"empty AI", "[AI]\n[ALARM]\n回风高温告警 = 1001\n", "", "", "{回风高温告警=1001}",
       file_line + "alarmSignalIdMap_ 回风高温告警 : 1001\nAI 7\n"},
      {"empty ALARM last", "[AI]\nS = 1,T\n[ALARM]\n", "", "S=1|T;", "",
       file_line + "AI 7\nfirst:S second:1 name:T\n"},
      {"both empty", "[AI]\n[ALARM]\n", "", "", "", file_line + "AI 7\n"},
      {"empty AI last", "[ALARM]\nA = 1\n[AI]\n", "", "", "{A=1}",
       file_line + "alarmSignalIdMap_ A : 1\nAI 7\n"},
      {"empty AI between comments", "[ALARM]\n; [AI]\n[AI]\n# none yet\n[OTHER]\nx = 1\n", "", "",
       "", file_line + "AI 7\n"},
      {"headers with blanks", "  [ AI ]  \n\t[ALARM]\t; alarms\n", "", "", "",
       file_line + "AI 7\n"},
      {"missing AI", "[ALARM]\nA = 1\n", "ptree_bad_path: ./ini/7.ini: No such node (AI)", "", "",
       file_line},
      {"AI only in a comment", "; [AI]\n[ALARM]\nA = 1\n",
       "ptree_bad_path: ./ini/7.ini: No such node (AI)", "", "", file_line},
      // A key before the first header belongs to no section.
      {"AI only as a key", "AI = 1\n[ALARM]\nA = 1\n",
       "ptree_bad_path: ./ini/7.ini: No such node (AI)", "", "", file_line},
      {"missing ALARM", "[AI]\nS = 1,T\n[ALARMS]\nA = 1\n",
       "ptree_bad_path: ./ini/7.ini: No such node (ALARM)", "S=1|T;", "", file_line},
      {"empty file", "", "ptree_bad_path: ./ini/7.ini: No such node (AI)", "", "", file_line},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome = rig.InitWithFile(c.content);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(Describe(rig.device.aiSignalMap_), c.signals) << c.name;
    EXPECT_EQ(Describe(rig.device.alarmSignalIdMap_), c.alarms) << c.name;
    EXPECT_EQ(outcome.log, c.log) << c.name;
  }
}

// The reader's errors leave InitSetting with the file and line in their text, before either map
// changes and before any report.
TEST(SettingsFileTest, ReaderErrorsLeaveTheMapsAsTheyWere) {
  // What stands at the candidate's name when `content` is nullptr.
  enum class Special { kNone, kDirectory, kEndlessDevice, kFifo, kOversized };
  struct Case {
    const char* name;
    const char* content;
    const char* error;
    Special special = Special::kNone;
  };
  const Case cases[] = {
      {"line without '='", "[AI]\nS = 1,T\nS2\n[ALARM]\n",
       "ini_parser_error: ./ini/7.ini(3): '=' character not found in line"},
      {"key expected", "[AI]\n= 1,T\n[ALARM]\n", "ini_parser_error: ./ini/7.ini(2): key expected"},
      {"repeated key", "[AI]\nS = 1,T\n[ALARM]\nA = 1\nA = 2\n",
       "ini_parser_error: ./ini/7.ini(5): duplicate key name"},
      {"repeated section", "[AI]\nS = 1,T\n[ALARM]\nA = 1\n[AI]\n",
       "ini_parser_error: ./ini/7.ini(5): duplicate section name"},
      {"unmatched bracket", "[AI\nS = 1,T\n[ALARM]\n",
       "ini_parser_error: ./ini/7.ini(1): unmatched '['"},
      {"a directory", nullptr,
       "ini_parser_error: ./ini/7.ini: cannot open file: not a regular file", Special::kDirectory},
      {"a link to an endless device", nullptr,
       "ini_parser_error: ./ini/7.ini: cannot open file: not a regular file",
       Special::kEndlessDevice},
      {"a FIFO without a writer", nullptr,
       "ini_parser_error: ./ini/7.ini: cannot open file: not a regular file", Special::kFifo},
      {"one byte past the bound", nullptr,
       "ini_parser_error: ./ini/7.ini: cannot open file: larger than 4 MiB", Special::kOversized},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.device.aiSignalMap_["S"] = {"0", "old"};
    rig.device.alarmSignalIdMap_["A"] = "0";
    switch (c.special) {
      case Special::kNone:
        rig.dir.Write(kIniName, c.content);
        break;
      case Special::kDirectory:
        std::filesystem::create_directories(kIniName);
        break;
      case Special::kEndlessDevice:
        std::filesystem::create_directories("ini");
        std::filesystem::create_symlink("/dev/zero", kIniName);
        break;
      case Special::kFifo:
        std::filesystem::create_directories("ini");
        ASSERT_EQ(mkfifo(kIniName, 0600), 0);
        break;
      case Special::kOversized:
        rig.dir.Write(kIniName,
                      "[AI]\n" + std::string(morla::kMostSettingsFileBytes - 4, ';') + "\n");
        break;
    }
    const Outcome outcome = rig.Init(Json::Value(Json::objectValue));
    EXPECT_EQ(outcome.error.rfind(c.error, 0), 0u) << c.name << ": " << outcome.error;
    EXPECT_EQ(Describe(rig.device.aiSignalMap_), "S=0|old;") << c.name;
    EXPECT_EQ(Describe(rig.device.alarmSignalIdMap_), "{A=0}") << c.name;
    EXPECT_EQ(outcome.log, "parse ini/yaml filename:./ini/7.ini\n") << c.name;
  }
}

// The maps of configuration-file mode only grow: a later file adds and replaces entries, and a
// ".yaml" choice reports the map as the files left it.
TEST(SettingsFileTest, LaterCallsAddAndReplaceEntries) {
  Rig rig;
  rig.InitWithFile(
      "[AI]\n1#回风温度 = 140800010010,回风温度\n2#回风温度 = 140800030010,二号\n"
      "[ALARM]\n回风高温告警 = 1001\n低压告警 = 1002\n");
  const Outcome second = rig.InitWithFile(
      "[AI]\n2#回风温度 = 140800039999,2号回风温度\n[ALARM]\n回风高温告警 = 2001\n");
  EXPECT_EQ(Describe(rig.device.alarmSignalIdMap_), "{低压告警=1002}{回风高温告警=2001}");
  EXPECT_EQ(second.log,
            "parse ini/yaml filename:./ini/7.ini\n"
            "alarmSignalIdMap_ 回风高温告警 : 2001\n"
            "AI 7\n"
            "first:1#回风温度 second:140800010010 name:回风温度\n"
            "first:2#回风温度 second:140800039999 name:2号回风温度\n");

  rig.dir.Write("ini/7.yaml", "[AI]\n3#回风温度 = 1,2\n[ALARM]\n");
  const Outcome third = rig.Init(Json::Value(Json::objectValue));
  EXPECT_EQ(third.log,
            "parse ini/yaml filename:./ini/7.yaml\n"
            "AI 7\n"
            "first:1#回风温度 second:140800010010 name:回风温度\n"
            "first:2#回风温度 second:140800039999 name:2号回风温度\n");
  EXPECT_EQ(rig.device.aiSignalMap_.size(), 2u);

  // No file at all: nothing changes.
  std::filesystem::remove_all("ini");
  EXPECT_EQ(rig.Init(Json::Value(Json::objectValue)).log, kNoFileLines);
  EXPECT_EQ(rig.device.aiSignalMap_.size(), 2u);
  EXPECT_EQ(rig.device.alarmSignalIdMap_.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Threshold-rule mode

TEST(ThresholdRulesTest, EntriesGiveUpToFourRules) {
  struct Case {
    const char* name;
    const char* rules;  // "thresholdSetting"
    const char* up;
    const char* up2;
    const char* low;
    const char* low2;
  };
  const Case cases[] = {
      {"all four rules, numbers and texts",
       R"({"e":{"ID":"140800010010","SignalName":"1#回风温度",
          "UpValue":30.5,"UpReconverValue":"29","UpAlarmLevel":2,
          "Up2Value":"35","Up2ReconverValue":34,"Up2AlarmLevel":"3",
          "LowValue":"10","LowReconverValue":"11","LowAlarmLevel":"1",
          "Low2Value":-5,"Low2ReconverValue":-4.25,"Low2AlarmLevel":4}})",
       "1#回风温度=140800010010001 30.5 29 clear 2;", "1#回风温度=140800010010002 35 34 clear 3;",
       "1#回风温度=140800010010003 10 11 clear 1;", "1#回风温度=140800010010004 -5 -4.25 clear 4;"},
      {"no level keys",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"30","UpReconverValue":"28","LowValue":"5"}})",
       "", "", "", ""},
      {"only the Up keys",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"30","UpReconverValue":"28",
          "UpAlarmLevel":"2"}})",
       "S=A001 30 28 clear 2;", "", "", ""},
      {"Up value empty",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"","UpReconverValue":"28","UpAlarmLevel":"2",
          "LowValue":"5","LowReconverValue":"6","LowAlarmLevel":"1"}})",
       "", "", "S=A003 5 6 clear 1;", ""},
      {"Up recovery null",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"30","UpReconverValue":null,
          "UpAlarmLevel":"2"}})",
       "", "", "", ""},
      {"non-numeric texts",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"high","UpReconverValue":"28x",
          "UpAlarmLevel":"urgent"}})",
       "S=A001 0 28 clear 0;", "", "", ""},
      {"fractional level",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"30","UpReconverValue":"28",
          "UpAlarmLevel":"2.9"}})",
       "S=A001 30 28 clear 2;", "", "", ""},
      {"numeric ID",
       R"({"e":{"ID":1408,"SignalName":"S","Up2Value":1,"Up2ReconverValue":0,
          "Up2AlarmLevel":1}})",
       "", "S=1408002 1 0 clear 1;", "", ""},
      // Member order is by name: "a" before "b", so "b" wins wherever both give a rule.
      {"two entries on one signal",
       R"({"b":{"ID":"B","SignalName":"S","UpValue":"31","UpReconverValue":"29",
              "UpAlarmLevel":"2"},
          "a":{"ID":"A","SignalName":"S","UpValue":"30","UpReconverValue":"28",
              "UpAlarmLevel":"1","LowValue":"5","LowReconverValue":"6","LowAlarmLevel":"1"}})",
       "S=B001 31 29 clear 2;", "", "S=A003 5 6 clear 1;", ""},
      {"two signals",
       R"({"x":{"ID":"B","SignalName":"回风湿度","LowValue":"20","LowReconverValue":"25",
              "LowAlarmLevel":"1"},
          "y":{"ID":"A","SignalName":"1#回风温度","LowValue":"5","LowReconverValue":"6",
              "LowAlarmLevel":"2"}})",
       "", "", "1#回风温度=A003 5 6 clear 2;回风湿度=B003 20 25 clear 1;", ""},
      {"no ID",
       R"({"e":{"SignalName":"S","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}})", "",
       "", "", ""},
      {"empty ID",
       R"({"e":{"ID":"","SignalName":"S","UpValue":"30","UpReconverValue":"28",
          "UpAlarmLevel":"2"}})",
       "", "", "", ""},
      {"no SignalName",
       R"({"e":{"ID":"A","UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2"}})", "", "", "",
       ""},
      {"empty SignalName",
       R"({"e":{"ID":"A","SignalName":"","UpValue":"30","UpReconverValue":"28",
          "UpAlarmLevel":"2"}})",
       "", "", "", ""},
      {"entry not an object", R"({"e":"S","f":30})", "", "", "", ""},
      {"empty object", "{}", "", "", "", ""},
      {"null", "null", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    const Outcome outcome = rig.Init(ModeSettings("5", c.rules));
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result, 0) << c.name;
    EXPECT_EQ(outcome.log, "InitSetting 7 b_mode_:5\n") << c.name;
    EXPECT_EQ(Describe(rig.device.upThresholdMap_), c.up) << c.name;
    EXPECT_EQ(Describe(rig.device.up2ThresholdMap_), c.up2) << c.name;
    EXPECT_EQ(Describe(rig.device.lowThresholdMap_), c.low) << c.name;
    EXPECT_EQ(Describe(rig.device.low2ThresholdMap_), c.low2) << c.name;
  }
}

TEST(ThresholdRulesTest, LimitsAreNarrowedToSinglePrecision) {
  Rig rig;
  rig.Init(ModeSettings("5", R"({"e":{"ID":"A","SignalName":"S","UpValue":"0.1",
      "UpReconverValue":0.3,"UpAlarmLevel":"99999999999"}})"));
  const morla::ThresholdEntry& rule = rig.device.upThresholdMap_.at("S");
  EXPECT_EQ(rule.limitValue, 0.1f);
  EXPECT_EQ(rule.recoverValue, 0.3f);
  EXPECT_EQ(rule.alarmLevel, 2147483647);  // the int limit, not a wrapped value
}

// Every call starts from no rules: rules and raised alarms of an earlier call are gone.
TEST(ThresholdRulesTest, EachCallReplacesAllRules) {
  const std::string rules = R"({"e":{"ID":"A","SignalName":"S",
      "UpValue":"30","UpReconverValue":"28","UpAlarmLevel":"2",
      "Up2Value":"35","Up2ReconverValue":"34","Up2AlarmLevel":"3",
      "LowValue":"10","LowReconverValue":"11","LowAlarmLevel":"1",
      "Low2Value":"5","Low2ReconverValue":"6","Low2AlarmLevel":"4"}})";
  Rig rig;
  rig.Init(ModeSettings("5", rules));
  for (morla::ThresholdMap* map : {&rig.device.upThresholdMap_, &rig.device.up2ThresholdMap_,
                                   &rig.device.lowThresholdMap_, &rig.device.low2ThresholdMap_}) {
    ASSERT_EQ(map->size(), 1u);
    map->at("S").raised = true;
  }

  rig.Init(ModeSettings("5", rules));
  EXPECT_EQ(Describe(rig.device.upThresholdMap_), "S=A001 30 28 clear 2;");
  EXPECT_EQ(Describe(rig.device.low2ThresholdMap_), "S=A004 5 6 clear 4;");

  rig.Init(ModeSettings("5"));
  EXPECT_TRUE(rig.device.upThresholdMap_.empty());
  EXPECT_TRUE(rig.device.up2ThresholdMap_.empty());
  EXPECT_TRUE(rig.device.lowThresholdMap_.empty());
  EXPECT_TRUE(rig.device.low2ThresholdMap_.empty());
}

// ---------------------------------------------------------------------------------------------
// Keyed alarm-ID mode

TEST(KeyedAlarmIdsTest, EntriesAndTheirLogLines) {
  struct Case {
    const char* name;
    const char* keyed;  // "thresholdSetting"; "" for none
    const char* ids;
    const char* names;
    std::string log;  // after the mode line
  };
  const Case cases[] = {
      {"full entry",
       R"({"k1":{"SignalName":"1#回风温度","NMAlarmID":"N1","ID":"140800010010",
          "SignalNumber":"1"}})",
       "{k1=N1;140800010010;1;}", "{k1=1#回风温度}",
       "here 1\nhere 2\nhere k1\nvelmar:k1:N1;140800010010;1; level:2 value:1.5\n"},
      {"no NMAlarmID", R"({"k1":{"SignalName":"S","ID":"I","SignalNumber":"1"}})", "{k1=;I;1;}",
       "{k1=S}",
       "here 1\nhere 2\nhere k1\n7 NMAlarmID is missing\nvelmar:k1:;I;1; level:2 value:1.5\n"},
      {"no ID", R"({"k1":{"SignalName":"S","NMAlarmID":"N","SignalNumber":"1"}})", "{k1=N;;1;}",
       "{k1=S}", "here 1\nhere 2\nhere k1\n7 ID is missing\nvelmar:k1:N;;1; level:2 value:1.5\n"},
      {"no SignalNumber", R"({"k1":{"SignalName":"S","NMAlarmID":"N","ID":"I"}})", "{k1=N;I;;}",
       "{k1=S}",
       "here 1\nhere 2\nhere k1\n7 SignalNumber is missing\nvelmar:k1:N;I;; level:2 value:1.5\n"},
      {"null fields and no SignalName", R"({"k1":{"NMAlarmID":null,"ID":null}})", "{k1=;;;}", "",
       "here 1\nhere 2\nhere k1\n7 NMAlarmID is missing\n7 ID is missing\n"
       "7 SignalNumber is missing\nvelmar:k1:;;; level:2 value:1.5\n"},
      {"numbers and empty texts",
       R"({"k1":{"SignalName":"","NMAlarmID":12,"ID":"","SignalNumber":3}})", "{k1=12;;3;}",
       "{k1=}", "here 1\nhere 2\nhere k1\nvelmar:k1:12;;3; level:2 value:1.5\n"},
      // A key the host's tables lack is shown with 0 (and added to them).
      {"two keys in member order",
       R"({"k2":{"NMAlarmID":"N2","ID":"I2","SignalNumber":"2"},
          "k1":{"NMAlarmID":"N1","ID":"I1","SignalNumber":"1"}})",
       "{k1=N1;I1;1;}{k2=N2;I2;2;}", "",
       "here 1\nhere 2\nhere k1\nvelmar:k1:N1;I1;1; level:2 value:1.5\n"
       "here k2\nvelmar:k2:N2;I2;2; level:0 value:0\n"},
      {"entry not an object", R"({"k1":"N1;I1;1"})", "", "", "here 1\nhere 2\nhere k1\n"},
      {"empty object", "{}", "", "", "here 1\nhere 2\n"},
      {"null", "null", "", "", "here 1\n"},
      {"none", "", "", "", "here 1\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.device.signal_levels_["k1"] = 2;
    rig.device.signal_values_["k1"] = 1.5f;
    const Outcome outcome = rig.Init(ModeSettings("3", c.keyed));
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_EQ(outcome.result, 0) << c.name;
    EXPECT_EQ(outcome.log, "InitSetting 7 b_mode_:3\n" + c.log) << c.name;
    EXPECT_EQ(Describe(rig.device.keyedIdMap_), c.ids) << c.name;
    EXPECT_EQ(Describe(rig.device.keyedNameMap_), c.names) << c.name;
  }
}

TEST(KeyedAlarmIdsTest, HostTablesGainMissingKeysAndMapsOnlyGrow) {
  Rig rig;
  rig.Init(ModeSettings("3", R"({"k1":{"SignalName":"S1","NMAlarmID":"N1","ID":"I1",
      "SignalNumber":"1"},"k2":{"SignalName":"S2","NMAlarmID":"N2","ID":"I2",
      "SignalNumber":"2"}})"));
  EXPECT_EQ(rig.device.signal_levels_.count("k2"), 1u);
  EXPECT_EQ(rig.device.signal_values_.count("k2"), 1u);

  const Outcome second =
      rig.Init(ModeSettings("3", R"({"k2":{"NMAlarmID":"M2","ID":"J2","SignalNumber":"9"}})"));
  EXPECT_EQ(
      second.log,
      "InitSetting 7 b_mode_:3\nhere 1\nhere 2\nhere k2\nvelmar:k2:M2;J2;9; level:0 value:0\n");
  EXPECT_EQ(Describe(rig.device.keyedIdMap_), "{k1=N1;I1;1;}{k2=M2;J2;9;}");
  // An entry without "SignalName" leaves the name stored before.
  EXPECT_EQ(Describe(rig.device.keyedNameMap_), "{k1=S1}{k2=S2}");
}

}  // namespace
}  // namespace morla_test
