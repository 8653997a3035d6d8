// morla-host and MQTT end to end: hosts on the simulated unit publishing to a real Mosquitto
// broker started by the test on a free loopback port and stopped by its pid; brokers that refuse
// or never answer; discovery as a hub sees it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tools_fixture.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;

// Far past the second an exit may wait for a broker, far short of the ten seconds a connection
// is given to be answered.
constexpr auto kRunLimit = std::chrono::seconds(8);

class MqttToolTest : public ToolsTest {
 protected:
  Child& Start(const std::string& name, const std::vector<std::string>& command) {
    children_.push_back(std::make_unique<Child>(command, Path(name + ".out"), Path(name + ".err")));
    return *children_.back();
  }

  // A Mosquitto broker on a free port with `extra` configuration; its port.
  int StartBroker(const std::string& extra) {
    int port = 0;
    const int fd = ListenOnLoopback(8, &port);
    close(fd);
    const passwd* user = getpwuid(getuid());
    const std::string config = Path("mosquitto.conf");
    WriteFile(config, "listener " + std::to_string(port) + " 127.0.0.1\n" + extra +
                          "persistence false\n" +
                          (user != nullptr ? "user " + std::string(user->pw_name) + "\n" : ""));
    Child& broker = Start("broker", {"mosquitto", "-c", config});
    EXPECT_TRUE(broker.WaitUntil([&](const std::string&) {
      return ReadAll(Path("broker.err")).find("running") != std::string::npos;
    })) << broker.Err();
    return port;
  }

  // mosquitto_sub on `topics` at `port` with `extra` options, printing topic and payload a line.
  Child& Subscribe(const std::string& name, int port, const std::vector<std::string>& topics,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = {"mosquitto_sub",      "-h", "127.0.0.1", "-p",
                                        std::to_string(port), "-v"};
    command.insert(command.end(), extra.begin(), extra.end());
    for (const std::string& topic : topics) command.insert(command.end(), {"-t", topic});
    Child& subscriber = Start(name, command);
    // Subscribed once the broker has logged the client's subscription.
    EXPECT_TRUE(subscriber.WaitUntil([&](const std::string&) {
      return CountOf(ReadAll(Path("broker.err")), "SUBSCRIBE") >= subscribers_ + 1;
    }));
    ++subscribers_;
    return subscriber;
  }

  Child& StartHost(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> all = {"--simulate", "--interval", "0.2"};
    all.insert(all.end(), args.begin(), args.end());
    return Start(name, Tool("MORLA_HOST", all));
  }

  std::vector<std::unique_ptr<Child>> children_;
  int subscribers_ = 0;
};

TEST_F(MqttToolTest, TwoHostsWithTheSameDataIdsKeepSeparateDevices) {
  const int port = StartBroker("allow_anonymous true\nlog_type all\n");
  const std::string broker = "127.0.0.1:" + std::to_string(port);
  Child& hub = Subscribe("hub", port, {"homeassistant/#", "+/1/availability"});
  Child& a = StartHost(
      "a", {"--mqtt", broker, "--mqtt-prefix", "site_a", "--mqtt-discovery", "homeassistant"});
  Child& b = StartHost("b", {"--mqtt", broker, "--mqtt-prefix", "site_b", "--mqtt-discovery",
                             "homeassistant", "--mqtt-node-id", "bench_b"});
  const auto discoveries = [](const std::string& out) {
    return LinesStarting(out, "homeassistant/device/");
  };
  ASSERT_TRUE(hub.WaitUntil([&](const std::string& out) { return discoveries(out).size() >= 2; }))
      << hub.Out() << a.Err() << b.Err();
  std::set<std::string> topics, devices, ids;
  std::size_t components = 0;
  for (const std::string& line : discoveries(hub.Out())) {
    const std::size_t space = line.find(' ');
    topics.insert(line.substr(0, space));
    const Json::Value message = ParseJson(line.substr(space + 1));
    devices.insert(message["device"]["identifiers"][0].asString());
    for (const std::string& key : message["components"].getMemberNames()) {
      ids.insert(message["components"][key]["unique_id"].asString());
      ++components;
    }
  }
  EXPECT_EQ(topics.size(), 2u);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(ids.size(), components) << "no entity of one host is the other's";
  EXPECT_EQ(topics.count("homeassistant/device/bench_b_1/config"), 1u);

  // The state is a round object of the one result schema.
  Child& state = Start("state", {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                 "-t", "site_a/1/state", "-C", "1", "-W", "30"});
  ASSERT_EQ(state.Wait(), 0) << state.Err();
  Child validator(Python("validate_results.py", {Env("MORLA_RESULT_SCHEMA"), Path("state.out")}),
                  Path("valid.out"), Path("valid.err"));
  EXPECT_EQ(validator.Wait(), 0) << validator.Out() << validator.Err();
  EXPECT_EQ(validator.Out(), "round\n");

  // The hub's birth asks for the descriptions again, once each; rounds alone do not.
  ASSERT_TRUE(a.WaitForOutput("round 4 at")) << a.Err();
  EXPECT_EQ(discoveries(hub.Out()).size(), 2u);
  Child& birth = Start("birth", {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                 "-t", "homeassistant/status", "-m", "online"});
  EXPECT_EQ(birth.Wait(), 0) << birth.Err();
  EXPECT_TRUE(hub.WaitUntil([&](const std::string& out) { return discoveries(out).size() == 4; }))
      << hub.Out();
  // Availability when it changes, not every round.
  EXPECT_EQ(CountOf(hub.Out(), "site_a/1/availability online\n"), 1) << hub.Out();

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Err();
  EXPECT_TRUE(hub.WaitForOutput("site_a/1/availability offline")) << hub.Out();
}

TEST_F(MqttToolTest, ABrokerThatNeverAnswersOrRefusesHoldsNoRound) {
  int silent = 0;
  const int listening = ListenOnLoopback(8, &silent);
  ASSERT_GE(listening, 0);
  int closed = 0;
  close(ListenOnLoopback(8, &closed));
  struct Case {
    const char* name;
    int port;
    const char* said;  // "" for nothing
  };
  const Case cases[] = {
      {"never answers", silent, ""},
      {"no listener", closed, "Connection refused; trying again in the background"},
  };
  for (const Case& c : cases) {
    const std::string broker = "127.0.0.1:" + std::to_string(c.port);
    // Three units: a wait per unit before its first round would add up.
    Child& host = StartHost(c.name, {"--unit", "1", "--unit", "2", "--unit", "3", "--rounds", "2",
                                     "--mqtt", broker, "--mqtt-discovery", "homeassistant"});
    EXPECT_EQ(host.WaitWithin(kRunLimit), 0) << c.name << ": " << host.Err();
    EXPECT_THAT(host.Out(), HasSubstr("all 3 units done")) << c.name;
    EXPECT_THAT(host.Out(), HasSubstr(c.said)) << c.name;
    EXPECT_THAT(host.Out(), ::testing::Not(HasSubstr("no answer"))) << c.name;
  }
  close(listening);
}

// The result messages of `out` (mosquitto_sub on PREFIX/1/result), parsed.
std::vector<Json::Value> Results(const std::string& out) {
  std::vector<Json::Value> results;
  for (const std::string& line : LinesStarting(out, "morla/1/result ")) {
    results.push_back(ParseJson(line.substr(line.find('{'))));
  }
  return results;
}

// The lines of `out` but the states, for a failure's message.
std::string Shown(const std::string& out) {
  std::string shown;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("morla/1/state ", 0) != 0) shown += line + "\n";
  }
  return shown;
}

TEST_F(MqttToolTest, CommandsAreAnsweredAfterTheEchoAndOnlyWritersChangeTheUnit) {
  Child& users = Start("users", {"sh", "-c",
                                 "cd " + dir_.path() +
                                     " && mosquitto_passwd -c -b passwd host h0st"
                                     " && mosquitto_passwd -b passwd operator 0p"
                                     " && mosquitto_passwd -b passwd viewer v1ew"
                                     " && printf 'host\\nh0st\\n' > host.credentials"
                                     " && chmod 0600 host.credentials"});
  ASSERT_EQ(users.Wait(), 0) << users.Err();
  // The host reads and writes its own topics and answers on reply/; the operator may command
  // and read; the viewer may only read.
  WriteFile(
      Path("acl"),
      "user host\ntopic readwrite morla/#\ntopic write reply/#\n"
      "user operator\ntopic write morla/+/set/#\ntopic read morla/#\ntopic readwrite reply/#\n"
      "user viewer\ntopic read morla/#\n");
  const int port = StartBroker("allow_anonymous false\npassword_file " + Path("passwd") +
                               "\nacl_file " + Path("acl") + "\nlog_type all\n");
  const auto publish = [&](const std::string& user, const std::string& password,
                           const std::vector<std::string>& args) {
    std::vector<std::string> command = {
        "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P",
        password,        "-V", "mqttv5"};
    command.insert(command.end(), args.begin(), args.end());
    Child& pub = Start("pub", command);
    EXPECT_EQ(pub.Wait(), 0) << pub.Err();
  };
  // Left on the broker before the host comes: never applied.
  publish("operator", "0p", {"-r", "-t", "morla/1/set/temperature", "-m", "30"});

  Child& view = Subscribe("operator", port, {"morla/1/result", "morla/1/state", "reply/#"},
                          {"-u", "operator", "-P", "0p", "-V", "mqttv5", "-F", "%t %D %p"});
  Child& host =
      StartHost("host", {"--mqtt", "127.0.0.1:" + std::to_string(port), "--mqtt-credentials",
                         Path("host.credentials"), "--mqtt-control"});
  const auto results = [&] { return Results(view.Out()); };
  const auto more_than = [&](std::size_t n) {
    return view.WaitUntil([&](const std::string&) { return results().size() > n; });
  };
  ASSERT_TRUE(more_than(0)) << Shown(view.Out()) << host.Err();
  EXPECT_EQ(results()[0]["outcome"], "ignored") << Shown(view.Out());
  EXPECT_EQ(results()[0]["payload"], "30");

  // A user who may not write the command topics changes nothing; a writer's command is
  // confirmed after the echo, and the next round reads it.
  publish("viewer", "v1ew", {"-t", "morla/1/set/temperature", "-m", "26"});
  publish("operator", "0p", {"-t", "morla/1/set/temperature", "-m", "23.5"});
  ASSERT_TRUE(more_than(1)) << Shown(view.Out()) << host.Err();
  EXPECT_EQ(results()[1]["payload"], "23.5") << "none of the viewer's: " << Shown(view.Out());
  EXPECT_EQ(results()[1]["outcome"], "confirmed") << Shown(view.Out());
  const auto set_point = [](const std::string& out) {
    const std::vector<std::string> states = LinesStarting(out, "morla/1/state ");
    if (states.empty()) return 0.0;
    return ParseJson(states.back().substr(states.back().find('{')))["values"]["温度设定点"]
        .asDouble();
  };
  EXPECT_TRUE(view.WaitUntil([&](const std::string& out) { return set_point(out) == 23.5; }))
      << Shown(view.Out());
  EXPECT_THAT(host.Out(), HasSubstr("set temperature 23.5: write of 768 = 235 confirmed"));

  // What is no command it can give gets a result that says why, and nothing is written.
  struct Bad {
    const char* topic;
    const char* payload;
    const char* reason;
  };
  const Bad bad[] = {
      {"morla/1/set/humidity", "95", "outside the usual 10 to 90"},
      {"morla/1/set/temperature", "NaN", "expects a decimal number"},
      {"morla/1/set/temperature", "1e9", "expects a decimal number"},
      {"morla/1/set/temperature", "23,5", "expects a decimal number"},
      {"morla/1/set/power", "MAYBE", "takes ON or OFF"},
      {"morla/1/set/speed", "1", "no command set/speed"},
  };
  std::size_t seen = results().size();
  for (const Bad& b : bad) {
    publish("operator", "0p", {"-t", b.topic, "-m", b.payload});
    ASSERT_TRUE(more_than(seen)) << b.topic << " " << b.payload;
    const Json::Value result = results()[seen++];
    EXPECT_EQ(result["outcome"], "refused") << b.topic << " " << b.payload;
    EXPECT_THAT(result["reason"].asString(), HasSubstr(b.reason)) << b.topic << " " << b.payload;
  }

  // MQTT 5: the outcome also where the asker wants it, with its correlation data.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // one write a second
  publish("operator", "0p",
          {"-t", "morla/1/set/power", "-m", "OFF", "-D", "publish", "response-topic", "reply/me",
           "-D", "publish", "correlation-data", "ask-7"});
  EXPECT_TRUE(view.WaitForOutput("reply/me ask-7 {")) << Shown(view.Out());
  ASSERT_TRUE(more_than(seen++));
  // One write per unit at a time, one a second: of two at once, the second is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  publish("operator", "0p", {"-t", "morla/1/set/power", "-m", "ON"});
  publish("operator", "0p", {"-t", "morla/1/set/power", "-m", "ON"});
  ASSERT_TRUE(more_than(seen + 1)) << Shown(view.Out());
  std::multiset<std::string> outcomes = {results()[seen]["outcome"].asString(),
                                         results()[seen + 1]["outcome"].asString()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"confirmed", "refused"})) << Shown(view.Out());
  for (std::size_t r = seen; r < seen + 2; ++r) {
    if (results()[r]["outcome"] == "refused") {
      EXPECT_THAT(results()[r]["reason"].asString(),
                  ::testing::AnyOf(HasSubstr("in flight"), HasSubstr("one write every")));
    }
  }
  seen += 2;
  // A command sent long ago is not applied.
  publish("operator", "0p",
          {"-t", "morla/1/set/temperature", "-m", "22", "-D", "publish", "user-property", "time",
           "2020-01-01T00:00:00Z"});
  ASSERT_TRUE(more_than(seen)) << Shown(view.Out());
  EXPECT_EQ(results()[seen]["outcome"], "ignored") << Shown(view.Out());
  EXPECT_THAT(host.Out(), HasSubstr("stop: write of 1024 = 23 confirmed"));
  for (const char* never : {"= 300", "= 260", "= 220", "= 950"}) {
    EXPECT_THAT(host.Out(), ::testing::Not(HasSubstr(never)));
  }
}

}  // namespace
}  // namespace morla_test
