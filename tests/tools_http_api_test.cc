// The bench host's API with curl against the running host: each endpoint and each refusal, the
// bad input that must change nothing, the answers checked against docs/api/openapi.yaml, writes
// from many clients at once, TLS, and writes during the rounds of a bus of four units on a line
// paced at 9600 baud.
//
// Every process a test needs is started by the test and stopped by its own pid.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <json/value.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/http/bearer_tokens.h"
#include "tools/common/number_text.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;

constexpr char kWriteToken[] = "ops-Zq8xW1";
constexpr char kReadToken[] = "view-Lm4pR7";

std::string Hex(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
  return text;
}

struct Answer {
  int status = 0;
  std::string type;
  std::string headers;
  std::string body;
};

// One request of a test: what it sends and what must come back.
struct Request {
  const char* name;
  const char* method;
  std::string path;        // under the host's address
  const char* documented;  // the path as the description names it, "" when it names none
  std::string token;       // "" for no Authorization header
  std::string body;        // sent when not empty
  int status;
  const char* holds;  // in the body
};

class HttpApiToolTest : public ToolsTest {
 protected:
  // Writes the token file (mode 0600) and returns its path.
  std::string Tokens() {
    const std::string path = Path("tokens");
    WriteFile(path, "# the bench's tokens\nops write " + Hex(morla_tools::Sha256(kWriteToken)) +
                        "\nviewer read " + Hex(morla_tools::Sha256(kReadToken)) + "\n");
    chmod(path.c_str(), 0600);
    return path;
  }

  // Starts morla-host with `args` and waits for its first round (of `first_round`); its
  // address in base_.
  Child& StartHost(const std::vector<std::string>& args,
                   const std::string& first_round = "round 1 at") {
    std::vector<std::string> all = {"--module-log", Path("module.log")};
    all.insert(all.end(), args.begin(), args.end());
    children_.push_back(
        std::make_unique<Child>(Tool("MORLA_HOST", all), Path("host.out"), Path("host.err")));
    Child& host = *children_.back();
    const std::string marker = "API and page at ";
    if (host.WaitForOutput(first_round)) {
      const std::string out = host.Out();
      const std::size_t at = out.find(marker);
      if (at != std::string::npos) {
        base_ = out.substr(at + marker.size(),
                           out.find('/', out.find("//", at) + 2) - at - marker.size());
      }
    }
    EXPECT_FALSE(base_.empty()) << host.Out() << host.Err();
    return host;
  }

  // Sends `request` with curl (a guard of 30 s); what came back, kept for the description's
  // check when the path is one it names.
  Answer Send(const Request& r, const std::vector<std::string>& extra = {}) {
    const std::string name = "curl" + std::to_string(runs_++);
    std::vector<std::string> words = {"curl",
                                      "-s",
                                      "--path-as-is",
                                      "--max-time",
                                      "30",
                                      "-X",
                                      r.method,
                                      "-o",
                                      Path(name + ".body"),
                                      "-D",
                                      Path(name + ".headers"),
                                      "-w",
                                      "%{http_code} %{content_type}"};
    if (!r.token.empty()) words.insert(words.end(), {"-H", "Authorization: Bearer " + r.token});
    if (!r.body.empty()) {
      WriteFile(Path(name + ".sent"), r.body);
      words.insert(words.end(), {"-H", "Content-Type: application/json", "--data-binary",
                                 "@" + Path(name + ".sent")});
    }
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(base_ + r.path);
    Child curl(words, Path(name + ".out"), Path(name + ".err"));
    curl.Wait();
    Answer answer;
    const std::string out = curl.Out();
    answer.status = std::atoi(out.c_str());
    answer.type = out.size() > 4 ? out.substr(4) : "";
    answer.headers = ReadAll(Path(name + ".headers"));
    answer.body = ReadAll(Path(name + ".body"));
    if (*r.documented != '\0' && answer.status != 0) {
      Json::Value seen(Json::objectValue);
      seen["method"] = r.method;
      seen["path"] = r.documented;
      seen["status"] = answer.status;
      seen["type"] = answer.type;
      seen["body"] = answer.body.size() < 100000 ? answer.body : "";
      observed_.append(seen);
    }
    return answer;
  }

  void Expect(const Request& r, const std::vector<std::string>& extra = {}) {
    const Answer answer = Send(r, extra);
    EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(r.holds)) << r.name;
  }

  // The answers seen so far, checked against the API's description; true when they fit.
  bool FitTheDescription() {
    WriteFile(Path("observed.json"), morla_tools::ToolJson(observed_));
    Child check(
        Python("openapi_check.py", {Env("MORLA_EXAMPLES") + "/../docs/api/openapi.yaml",
                                    "/usr/share/openapi-specification/schemas/v3.0/schema.json",
                                    Path("observed.json")}),
        Path("check.out"), Path("check.err"));
    const int status = check.Wait();
    EXPECT_EQ(status, 0) << check.Out() << check.Err();
    return status == 0;
  }

  // The rows of the history's device_writes: "source principal action value outcome".
  std::vector<std::string> Writes(const std::string& history) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT source || ' ' || principal || ' ' || action || ' ' || value || ' ' "
                       "|| outcome FROM device_writes ORDER BY id",
                       -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      rows.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  std::string base_;
  Json::Value observed_{Json::arrayValue};
  std::vector<std::unique_ptr<Child>> children_;
};

// A unit takes one write a second: the test's writes wait that long between them.
void AfterTheLastWrite() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

TEST_F(HttpApiToolTest, EachEndpointAndEachRefusalAsTheDescriptionSays) {
  const std::string history = Path("h.db");
  Child& host = StartHost({"--simulate", "--interval", "0.3", "--http", "127.0.0.1:0",
                           "--http-tokens", Tokens(), "--history", history});
  ASSERT_FALSE(base_.empty());
  const std::string t = "/api/v1/units/1/set-points/temperature";
  const char* const kTemperature = "/units/{unit}/set-points/temperature";
  const Request reads[] = {
      {"units", "GET", "/api/v1/units", "/units", "", "", 200, "\"state\":\"online\""},
      {"unit", "GET", "/api/v1/units/1", "/units/{unit}", "", "", 200, "\"1#回风温度\":24.5"},
      {"unit by a read token", "GET", "/api/v1/units/1", "/units/{unit}", kReadToken, "", 200,
       "\"stale\":false"},
      {"unknown unit", "GET", "/api/v1/units/9", "/units/{unit}", "", "", 404, "no unit '9'"},
      {"no slave address", "GET", "/api/v1/units/x1", "/units/{unit}", "", "", 404, "no unit"},
      {"names", "GET", "/api/v1/names", "/names", "", "", 200,
       "{\"gloss\":\"return-air temperature 1\",\"name\":\"1#回风温度\",\"register\":256,"
       "\"type\":\"number\",\"unit\":\"°C\"}"},
      {"history", "GET", "/api/v1/units/1/history?columns=10", "/units/{unit}/history", "", "", 200,
       "{\"name\":\"1#回风温度\",\"points\":[["},
      {"history of a signal", "GET",
       "/api/v1/units/1/history?signals=%E6%B8%A9%E5%BA%A6%E8%AE%BE%E5%AE%9A%E7%82%B9&from="
       "2026-01-01T00:00:00Z&to=2099-01-01T00:00:00%2B01:00",
       "/units/{unit}/history", "", "", 200, "\"name\":\"温度设定点\""},
      {"history of no signal", "GET", "/api/v1/units/1/history?signals=x", "/units/{unit}/history",
       "", "", 400, "no numeric signal is named 'x'"},
      {"history from no time", "GET", "/api/v1/units/1/history?from=yesterday",
       "/units/{unit}/history", "", "", 400, "RFC 3339"},
      {"unknown path", "GET", "/api/v1/unit", "", "", "", 404, "no such path"},
      {"a method the path does not take", "DELETE", "/api/v1/units/1", "", "", "", 405,
       "GET, HEAD"},
      {"token in the URL", "GET", "/api/v1/units?access_token=" + std::string(kWriteToken),
       "/units", "", "", 400, "never in the URL"},
      // The role of the token sent, for a page to show the controls it may use.
      {"write token's role", "GET", "/api/v1/token", "/token", kWriteToken, "", 200,
       "{\"name\":\"ops\",\"role\":\"write\"}"},
      {"read token's role", "GET", "/api/v1/token", "/token", kReadToken, "", 200,
       "{\"name\":\"viewer\",\"role\":\"read\"}"},
      {"no token's role", "GET", "/api/v1/token", "/token", "", "", 401, "Authorization: Bearer"},
      {"unknown token's role", "GET", "/api/v1/token", "/token", "viewer", "", 401, "not one of"},
      {"a token's role set", "PUT", "/api/v1/token", "", kWriteToken, "{}", 405, "GET, HEAD"},
  };
  for (const Request& r : reads) Expect(r);
  const Answer allow = Send({"GET on a write", "GET", "/api/v1/units/1/stop", "", "", "", 405, ""});
  EXPECT_THAT(allow.headers, HasSubstr("Allow: POST\r\n"));

  // Writes: the confirmed ones, then every refusal, none of which writes.
  Expect({"set 23.5", "PUT", t, kTemperature, kWriteToken, "{\"value\": 23.5}", 200,
          "\"outcome\":\"confirmed\""});
  Expect({"a second write at once", "PUT", t, kTemperature, kWriteToken, "{\"value\": 23.0}", 429,
          "one write every 1 s"});
  AfterTheLastWrite();
  Expect({"stop", "POST", "/api/v1/units/1/stop", "/units/{unit}/stop", kWriteToken, "", 200,
          "\"principal\":\"ops\""});
  AfterTheLastWrite();
  Expect({"start", "POST", "/api/v1/units/1/start", "/units/{unit}/start", kWriteToken, "", 200,
          "\"source\":\"http\""});
  AfterTheLastWrite();
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string within = "{\"value\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
  const Request refused[] = {
      {"no token", "PUT", t, kTemperature, "", "{\"value\": 22}", 401, "Authorization: Bearer"},
      {"unknown token", "PUT", t, kTemperature, "ops", "{\"value\": 22}", 401, "not one of"},
      {"read token", "PUT", t, kTemperature, kReadToken, "{\"value\": 22}", 403,
       "viewer may read, not write"},
      {"token in the URL", "POST", "/api/v1/units/1/stop?token=" + std::string(kWriteToken),
       "/units/{unit}/stop", "", "", 400, "never in the URL"},
      {"a comma", "PUT", t, kTemperature, kWriteToken, "{\"value\": 23,5}", 400, "not JSON"},
      {"a comma in a text", "PUT", t, kTemperature, kWriteToken, "{\"value\": \"23,5\"}", 422,
       "a JSON number"},
      {"NaN", "PUT", t, kTemperature, kWriteToken, "{\"value\": NaN}", 400, "not JSON"},
      {"1e9", "PUT", t, kTemperature, kWriteToken, "{\"value\": 1e9}", 422,
       "set temperature 1e+09: outside 10 to 40 °C"},
      {"finer than the register", "PUT", t, kTemperature, kWriteToken, "{\"value\": 23.55}", 422,
       "steps of 0.1"},
      {"empty body", "PUT", t, kTemperature, kWriteToken, "", 400, "it is empty"},
      {"1 MiB body", "PUT", t, kTemperature, kWriteToken, std::string(1 << 20, ' '), 400,
       "over 4096 bytes"},
      {"10,000 deep", "PUT", t, kTemperature, kWriteToken, deep, 400, "over 4096 bytes"},
      {"2,000 deep", "PUT", t, kTemperature, kWriteToken, within, 400, "not JSON"},
      {"not UTF-8", "PUT", t, kTemperature, kWriteToken, "{\"value\": \"\xff\xfe\"}", 400,
       "not UTF-8"},
      {"extra member", "PUT", t, kTemperature, kWriteToken, "{\"value\": 22, \"force\": true}", 400,
       "one member"},
      {"unknown unit", "PUT", "/api/v1/units/9/set-points/temperature", kTemperature, kWriteToken,
       "{\"value\": 22}", 404, "no unit '9'"},
      {"path traversal", "PUT", "/api/v1/units/1/set-points/../../../../etc/passwd", "",
       kWriteToken, "{\"value\": 22}", 404, "no such path"},
  };
  for (const Request& r : refused) Expect(r);

  // The event stream: a round within the guard, as text/event-stream.
  const Answer events = Send({"events", "GET", "/api/v1/events", "/events", "", "", 200, ""},
                             {"-N", "--max-time", "2"});
  EXPECT_EQ(events.type, "text/event-stream");
  EXPECT_THAT(events.body, HasSubstr("event: round\ndata: {"));

  // The next round reads what was written, and the audit holds exactly the writes that were sent.
  const long before = std::atol(LinesStarting(host.Out(), "round ").back().c_str() + 6);
  ASSERT_TRUE(host.WaitUntil([before](const std::string& out) {
    return std::atol(LinesStarting(out, "round ").back().c_str() + 6) > before + 1;
  }));
  Expect({"unit after the writes", "GET", "/api/v1/units/1", "/units/{unit}", "", "", 200,
          "\"温度设定点\":23.5"});
  EXPECT_TRUE(FitTheDescription());
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  EXPECT_EQ(Writes(history),
            (std::vector<std::string>{"http ops set temperature 23.5 confirmed",
                                      "http ops stop  confirmed", "http ops start  confirmed"}));
}

TEST_F(HttpApiToolTest, WithoutATokenFileTheApiIsReadOnlyAndTlsServesIt) {
  ASSERT_EQ(Child({"sh", "-c",
                   "cd " + dir_.path() +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.crt"
                       " 2>/dev/null && chmod 600 server.key"},
                  Path("openssl.out"), Path("openssl.err"))
                .Wait(),
            0);
  Child& host = StartHost({"--simulate", "--interval", "0.3", "--http", "127.0.0.1:0",
                           "--http-cert", Path("server.crt"), "--http-key", Path("server.key")});
  ASSERT_EQ(base_.rfind("https://", 0), 0u) << base_;
  const std::vector<std::string> ca = {"--cacert", Path("server.crt")};
  Expect({"units over TLS", "GET", "/api/v1/units", "/units", "", "", 200, "\"units\":["}, ca);
  Expect({"read-only", "POST", "/api/v1/units/1/stop", "/units/{unit}/stop", kWriteToken, "", 403,
          "read-only"},
         ca);
  Expect({"no token known", "GET", "/api/v1/token", "/token", kWriteToken, "", 401,
          "without --http-tokens"},
         ca);
  EXPECT_EQ(Send({"no certificate check", "GET", "/api/v1/units", "", "", "", 0, ""}).status, 0);
  EXPECT_TRUE(FitTheDescription());
  EXPECT_TRUE(host.running()) << host.Err();

  WriteFile(Path("open.tokens"), "ops write " + Hex(morla_tools::Sha256(kWriteToken)) + "\n");
  chmod(Path("open.tokens").c_str(), 0644);
  const Refusal refusals[] = {
      {"tokens without --http", {"--simulate", "--http-tokens", Tokens()}, 2, "belong to --http"},
      {"cert without key",
       {"--simulate", "--http", "0", "--http-cert", Path("server.crt")},
       2,
       "--http-cert and --http-key go together"},
      {"tokens others can read",
       {"--simulate", "--http", "0", "--http-tokens", Path("open.tokens"), "--rounds", "1"},
       1,
       "the token file is open to others (mode 0644)"},
      {"root no folder",
       {"--simulate", "--http", "0", "--http-root", Path("none"), "--rounds", "1"},
       1,
       "is not a folder"},
      {"http port", {"--simulate", "--http", "127.0.0.1:x"}, 2, "--http expects a port"},
  };
  for (const Refusal& refusal : refusals) {
    ExpectRefusal(RunTool("MORLA_HOST", refusal.args), "morla-host", refusal);
  }
}

TEST_F(HttpApiToolTest, WritesDuringTheRoundsOfFourUnitsOnAPacedLine) {
  morla_tools::LineTiming timing;
  timing.paced = true;
  timing.baud = 9600;
  timing.parity = 'E';
  std::vector<morla_tools::SimulatedUnit> units;
  for (int slave = 1; slave <= 4; ++slave) {
    morla_tools::SimulatedUnit unit;
    unit.slave = slave;
    unit.values = morla_tools::BuiltInProfile();
    units.push_back(unit);
  }
  morla_tools::EmbeddedUnit bus(units, timing);
  std::string error;
  ASSERT_TRUE(bus.Open(&error)) << error;
  bus.StartServing("tools_test");
  const std::string history = Path("h.db");
  std::vector<std::string> args = {
      "--serial", bus.device(),  "--baud",        "9600",   "--parity",  "E",    "--interval", "0",
      "--http",   "127.0.0.1:0", "--http-tokens", Tokens(), "--history", history};
  for (int slave = 1; slave <= 4; ++slave)
    args.insert(args.end(), {"--unit", std::to_string(slave)});
  Child& host = StartHost(args, "unit 4: round 1 at");
  ASSERT_FALSE(base_.empty()) << host.Out();

  // Each unit gets a write from a client of its own, all at once, twice; and two clients write
  // to unit 1 at the same moment.
  const auto rounds_of = [&host](int slave) {
    return CountOf(host.Out(), "unit " + std::to_string(slave) + ": round ");
  };
  std::vector<int> rounds_before;
  for (int slave = 1; slave <= 4; ++slave) rounds_before.push_back(rounds_of(slave));
  for (const char* value : {"22.5", "23.5"}) {
    std::vector<Answer> answers(5);
    std::vector<std::thread> clients;
    for (int c = 0; c < 5; ++c) {
      clients.emplace_back([&, c] {
        const int slave = c < 4 ? c + 1 : 1;
        answers[c] = Send({"concurrent", "PUT",
                           "/api/v1/units/" + std::to_string(slave) + "/set-points/temperature", "",
                           kWriteToken, std::string("{\"value\": ") + value + "}", 0, ""});
      });
    }
    for (std::thread& client : clients) client.join();
    for (int c = 1; c < 4; ++c) {
      EXPECT_EQ(answers[c].status, 200) << "unit " << c + 1 << ": " << answers[c].body;
      EXPECT_EQ(ParseJson(answers[c].body)["unit"].asInt(), c + 1) << answers[c].body;
    }
    // Of the two writes to unit 1 one is confirmed, the other refused with its reason.
    std::multiset<int> unit1 = {answers[0].status, answers[4].status};
    EXPECT_EQ(unit1, (std::multiset<int>{200, 429})) << answers[0].body << answers[4].body;
    AfterTheLastWrite();
  }
  // The units' rounds go on between the writes.
  for (int slave = 1; slave <= 4; ++slave) {
    EXPECT_TRUE(host.WaitUntil([&](const std::string& out) {
      return CountOf(out, "unit " + std::to_string(slave) + ": round ") > rounds_before[slave - 1];
    })) << "unit "
        << slave << " polled on";
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  bus.Stop();
  const std::vector<std::string> writes = Writes(history);
  EXPECT_EQ(writes.size(), 8u);
  for (const std::string& row : writes) EXPECT_THAT(row, HasSubstr(" confirmed")) << row;
}

// A loopback port nobody listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpApiToolTest, WritesFromHttpAndMqttToOneUnitEachGetTheirOutcome) {
  const int port = FreePort();
  const passwd* user = getpwuid(getuid());
  WriteFile(Path("mosquitto.conf"),
            "listener " + std::to_string(port) +
                " 127.0.0.1\nallow_anonymous true\n"
                "persistence false\n" +
                (user != nullptr ? "user " + std::string(user->pw_name) + "\n" : ""));
  children_.push_back(
      std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", Path("mosquitto.conf")},
                              Path("broker.out"), Path("broker.err")));
  const std::string broker = "127.0.0.1:" + std::to_string(port);
  const std::string history = Path("h.db");
  Child& host =
      StartHost({"--simulate", "--interval", "0.3", "--http", "127.0.0.1:0", "--http-tokens",
                 Tokens(), "--history", history, "--mqtt", broker, "--mqtt-control"},
                "round 2 at");
  ASSERT_FALSE(base_.empty()) << host.Out();
  // Subscribed once the first state message comes through it.
  Child results({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t",
                 "morla/1/result", "-t", "morla/1/state"},
                Path("results.out"), Path("results.err"));
  ASSERT_TRUE(results.WaitForOutput("morla/1/state ")) << results.Err();

  // Both at once, to the same unit: one is performed, the other answered with why it was not
  // (one write per unit in flight, one a second), whichever came first.
  Answer http;
  std::thread client([&] {
    http = Send({"http", "PUT", "/api/v1/units/1/set-points/temperature", "", kWriteToken,
                 "{\"value\": 23.5}", 0, ""});
  });
  Child publish({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                 "morla/1/set/humidity", "-m", "50.5"},
                Path("pub.out"), Path("pub.err"));
  EXPECT_EQ(publish.Wait(), 0) << publish.Err();
  client.join();
  ASSERT_TRUE(results.WaitForOutput("\"payload\":\"50.5\"")) << results.Out();
  const std::vector<std::string> answered = LinesStarting(results.Out(), "morla/1/result ");
  ASSERT_EQ(answered.size(), 1u) << results.Out();
  const Json::Value mqtt = ParseJson(answered[0].substr(15));
  const bool http_first = http.status == 200;
  EXPECT_EQ(http.status, http_first ? 200 : 429) << http.body;
  EXPECT_THAT(http.body, HasSubstr(http_first ? "\"outcome\":\"confirmed\"" : "unit 1"));
  EXPECT_EQ(mqtt["outcome"], http_first ? "refused" : "confirmed") << results.Out();
  if (http_first) {
    EXPECT_THAT(mqtt["reason"].asString(), HasSubstr("unit 1"));
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  // The one write sent is the one audited.
  const std::vector<std::string> writes = Writes(history);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].substr(0, 5), http_first ? "http " : "mqtt ") << writes[0];
  EXPECT_THAT(writes[0], HasSubstr(" confirmed"));
}

}  // namespace
}  // namespace morla_test
