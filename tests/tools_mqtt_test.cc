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

// A socket listening on a loopback port the system picked, that never accepts; -1 when none.
int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

class MqttToolTest : public ToolsTest {
 protected:
  Child& Start(const std::string& name, const std::vector<std::string>& command) {
    children_.push_back(std::make_unique<Child>(command, Path(name + ".out"), Path(name + ".err")));
    return *children_.back();
  }

  // A Mosquitto broker on a free port with `extra` configuration; its port.
  int StartBroker(const std::string& extra) {
    int port = 0;
    const int fd = Listen(&port);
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

  // mosquitto_sub on `topics` at `port`, printing topic and payload a line.
  Child& Subscribe(const std::string& name, int port, const std::vector<std::string>& topics) {
    std::vector<std::string> command = {"mosquitto_sub",      "-h", "127.0.0.1", "-p",
                                        std::to_string(port), "-v"};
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
  const int listening = Listen(&silent);
  ASSERT_GE(listening, 0);
  int closed = 0;
  close(Listen(&closed));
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

}  // namespace
}  // namespace morla_test
