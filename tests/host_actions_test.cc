// The bench host's action words, read in the process: what each named action becomes and what
// is refused, with the line the host prints for it.
#include "tools/bench_host/cli/host_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "control/commands.h"
#include "tools/common/cli_support.h"

namespace morla_test {
namespace {

using morla_tools::HostAction;
using ::testing::HasSubstr;

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// 16-bit words in the host's byte order, as commands 206 and 210 take them.
std::vector<unsigned char> Words(const std::vector<int>& words) {
  std::vector<unsigned char> bytes;
  for (int word : words) {
    bytes.push_back(static_cast<unsigned char>(word & 0xFF));
    bytes.push_back(static_cast<unsigned char>(word >> 8));
  }
  return bytes;
}

TEST(HostActionsTest, NamedActionsBecomeTheirCommands) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int mode;
    HostAction::Kind kind;
    int code;
    std::vector<unsigned char> input;
  };
  const Case cases[] = {
      {"start in configuration-file mode",
       {"start"},
       morla::kFileMode,
       HostAction::kCommand,
       morla::kStartStopCommand,
       Bytes("140800280010")},
      {"stop in threshold-rule mode",
       {"stop"},
       morla::kRuleMode,
       HostAction::kCommand,
       morla::kStartStopCommand,
       Bytes(R"({"signal_id":"140800300010"})")},
      {"humidity set point",
       {"set", "humidity", "45.5"},
       morla::kFileMode,
       HostAction::kCommand,
       morla::kSetPointCommand,
       Bytes(R"({"SetValue":"45.5","signal_id":"150800340010"})")},
      {"one register",
       {"write", "1024=21"},
       morla::kFileMode,
       HostAction::kCommand,
       morla::kRawWriteCommand,
       Words({1024, 21})},
      {"three registers",
       {"write", "1280=0,5,65535"},
       morla::kFileMode,
       HostAction::kCommand,
       morla::kRawMultiWriteCommand,
       Words({1280, 0, 5, 65535})},
      {"result", {"result"}, morla::kFileMode, HostAction::kCommand, 0, {}},
      {"document",
       {"document"},
       morla::kFileMode,
       HostAction::kCommand,
       morla::kDocumentTextCommand,
       {}},
      {"one member",
       {"get", "温度设定点"},
       morla::kFileMode,
       HostAction::kGet,
       morla::kDocumentTextCommand,
       {}},
      {"value query", {"value", "温度设定点"}, morla::kFileMode, HostAction::kValue, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<HostAction> actions;
    std::string error;
    ASSERT_TRUE(morla_tools::ParseActions(c.words, &actions, &error, c.mode))
        << c.name << ": " << error;
    ASSERT_EQ(actions.size(), 1u) << c.name;
    EXPECT_EQ(actions[0].kind, c.kind) << c.name;
    EXPECT_EQ(actions[0].code, c.code) << c.name;
    EXPECT_EQ(actions[0].input, c.input) << c.name;
  }
}

TEST(HostActionsTest, UnusableActionsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* error;
  };
  std::string many_values = "0";
  for (int i = 1; i < 124; ++i) many_values += ",0";
  const Case cases[] = {
      {"set of nothing", {"set"}, "'set' needs an argument: temperature VALUE or humidity VALUE"},
      {"set point without its value",
       {"set", "temperature"},
       "'set temperature' needs an argument: VALUE"},
      {"set of something else",
       {"set", "pressure", "3"},
       "set knows temperature and humidity, got 'pressure'"},
      {"write without a value", {"write", "1024"}, "write expects REGISTER=VALUE[,VALUE...]"},
      {"write of a register out of range",
       {"write", "70000=1"},
       "write register expects a number from 0 to 65535, got '70000'"},
      {"write of a value missing", {"write", "1024=1,,2"}, "write value expects a number"},
      {"write of 124 values", {"write", "1280=" + many_values}, "write takes 1 to 123 values"},
      {"get without a name", {"get"}, "'get' needs an argument: NAME"},
      {"unknown word cut short", {std::string(1000, 'x')}, "…' (1000 bytes)"},
  };
  for (const Case& c : cases) {
    std::vector<HostAction> actions(1);
    std::string error;
    EXPECT_FALSE(morla_tools::ParseActions(c.words, &actions, &error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    EXPECT_LT(error.size(), 300u) << c.name;
    EXPECT_EQ(actions.size(), 1u) << c.name << ": a refusal leaves the actions as they were";
  }
}

TEST(HostActionsTest, QuotedInputIsCutAtACharacterBoundary) {
  const std::string text = std::string(79, 'a') + "温度";  // the cut falls inside 温
  EXPECT_EQ(morla_tools::Quoted(text), "'" + std::string(79, 'a') + "…' (85 bytes)");
  EXPECT_EQ(morla_tools::Quoted("line\nbreak"), "'line?break'");
  EXPECT_EQ(morla_tools::Quoted("short"), "'short'");
}

}  // namespace
}  // namespace morla_test
