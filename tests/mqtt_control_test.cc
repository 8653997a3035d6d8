// What an MQTT command message asks of a unit: the action it becomes, or why it is ignored as
// stale or refused, checked in this process.
#include <gmock/gmock.h>

#include <ctime>
#include <string>

#include "config/settings.h"
#include "tools/bench_host/mqtt/mqtt_control.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;

TEST(MqttControlTest, CommandsBecomeNamedWritesUnlessStaleOrWrong) {
  // 2026-12-19T10:00:00Z.
  const std::time_t now = 1797674400;
  struct Case {
    const char* what;
    const char* payload;
    bool retained;
    const char* sent;     // the "time" property, "" for none
    const char* outcome;  // "" when taken
    const char* taken;    // the action's name when taken, else a part of the reason
  };
  const Case cases[] = {
      {"power", "ON", false, "", "", "start"},
      {"power", "OFF", false, "", "", "stop"},
      {"temperature", "23.5", false, "", "", "set temperature"},
      {"humidity", "45", false, "", "", "set humidity"},
      {"temperature", "23.5", false, "1797674390", "", "set temperature"},          // 10 s ago
      {"temperature", "23.5", false, "2026-12-19T10:59:45+01:00", "", "set temperature"},
      {"temperature", "23.5", true, "", "ignored", "retained"},
      {"temperature", "23.5", false, "1797674360", "ignored", "40 s ago"},
      {"temperature", "23.5", false, "2026-12-19T09:59:00Z", "ignored", "60 s ago"},
      {"temperature", "23.5", false, "yesterday", "refused", "\"time\" property"},
      {"temperature", "41", false, "", "refused", "outside the usual 10 to 40"},
      {"temperature", "", false, "", "refused", "expects a decimal number"},
      {"humidity", "45 %", false, "", "refused", "expects a decimal number"},
      {"power", "on", false, "", "refused", "ON or OFF"},
      {"mode", "cool", false, "", "refused", "no command set/mode"},
  };
  for (const Case& c : cases) {
    morla_tools::MqttCommand command;
    command.what = c.what;
    command.topic = std::string("morla/1/set/") + c.what;
    command.payload = c.payload;
    command.retained = c.retained;
    command.sent = c.sent;
    const morla_tools::CheckedCommand checked =
        morla_tools::CheckCommand(command, morla::kFileMode, now);
    const std::string name = std::string(c.what) + " " + c.payload + " " + c.sent;
    EXPECT_EQ(checked.take, *c.outcome == '\0') << name << ": " << checked.reason;
    EXPECT_EQ(checked.outcome, c.outcome) << name;
    if (checked.take) {
      EXPECT_EQ(checked.action.name, c.taken) << name;
    } else {
      EXPECT_THAT(checked.reason, HasSubstr(c.taken)) << name;
      EXPECT_THAT(checked.reason, ::testing::Not(HasSubstr("--force"))) << name;
    }
  }
}

TEST(MqttControlTest, ResultSaysTheRequestAndItsOutcome) {
  morla_tools::MqttCommand command;
  command.data_id = 7;
  command.topic = "site/7/set/temperature";
  command.payload = "23.5";
  const std::string message =
      morla_tools::ResultMessage(command, "refused", "the reason", 1797674400);
  EXPECT_THAT(message, HasSubstr("\"topic\":\"site/7/set/temperature\""));
  EXPECT_THAT(message, HasSubstr("\"payload\":\"23.5\""));
  EXPECT_THAT(message, HasSubstr("\"outcome\":\"refused\""));
  EXPECT_THAT(message, HasSubstr("\"reason\":\"the reason\""));
  EXPECT_THAT(message, HasSubstr("\"data_id\":7"));
  EXPECT_THAT(message, HasSubstr("\"time\":\"20"));
}

}  // namespace
}  // namespace morla_test
