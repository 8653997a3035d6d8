// The bench host's HTTP server: who may hold a connection, the tokens and web config it reads,
// and end to end with real clients (curl, Prometheus): gzip, keep-alive, Allow, TLS with basic
// auth, and a scrape that is served while thousands of idle and slow connections are held.
//
// Every process a test needs is started by the test and stopped by its own pid.
#include <arpa/inet.h>
#include <crypt.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool_output.h"
#include "tests/tools_fixture.h"
#include "tools/bench_host/http/bearer_tokens.h"
#include "tools/bench_host/http/connection_guard.h"
#include "tools/bench_host/http/http_server.h"
#include "tools/bench_host/http/static_files.h"
#include "tools/bench_host/http/web_config.h"

namespace morla_test {
namespace {

using morla_tools::ConnectionGuard;
using ::testing::HasSubstr;
using ::testing::Not;

// The guard's view of connections, the sockets it closed recorded instead of shut down.
struct GuardFixture {
  std::set<int> closed;
  ConnectionGuard guard{[this](int socket) { closed.insert(socket); }};
  ConnectionGuard::Clock::time_point start = ConnectionGuard::Clock::now();

  ConnectionGuard::Connection* Open(int socket, const std::string& address, int seconds = 0) {
    return guard.Opened(socket, address, start + std::chrono::seconds(seconds));
  }
};

TEST(ConnectionGuardTest, ANewConnectionAtALimitClosesTheOldestIdleOne) {
  // One address at its limit: its oldest idle connection goes, another address's stay.
  {
    GuardFixture f;
    f.Open(1000, "10.0.0.2");
    for (int i = 0; i < ConnectionGuard::kPerAddress; ++i) f.Open(i, "10.0.0.1", 1 + i);
    EXPECT_TRUE(f.closed.empty());
    f.Open(ConnectionGuard::kPerAddress, "10.0.0.1", 99);
    EXPECT_EQ(f.closed, std::set<int>{0});
    EXPECT_EQ(f.guard.CountFrom("10.0.0.1"), ConnectionGuard::kPerAddress);
    f.Open(2000, "10.0.0.1", 100);
    EXPECT_EQ(f.closed, (std::set<int>{0, 1}));
  }
  // Connections being answered are never closed for room: the newcomer is refused instead.
  {
    GuardFixture f;
    for (int i = 0; i < ConnectionGuard::kPerAddress; ++i) f.guard.Busy(f.Open(i, "10.0.0.1"));
    f.Open(500, "10.0.0.1");
    EXPECT_EQ(f.closed, std::set<int>{500});
  }
  // All addresses together at the soft limit: the oldest idle anywhere goes, by idle time.
  {
    GuardFixture f;
    std::vector<ConnectionGuard::Connection*> held;
    for (int i = 0; i < ConnectionGuard::kSoftLimit; ++i) {
      held.push_back(f.Open(i, "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200)));
    }
    f.guard.Idle(held[0], f.start + std::chrono::seconds(3));  // answered, idle again later
    f.Open(9000, "10.9.9.9", 4);
    EXPECT_EQ(f.closed, std::set<int>{1});
    EXPECT_EQ(f.guard.Count(), ConnectionGuard::kSoftLimit);
    // A closed connection leaves the count once, when libmicrohttpd lets it go.
    f.guard.Closed(held[1]);
    EXPECT_EQ(f.guard.Count(), ConnectionGuard::kSoftLimit);
    f.guard.Closed(held[2]);
    EXPECT_EQ(f.guard.Count(), ConnectionGuard::kSoftLimit - 1);
  }
}

TEST(ConnectionGuardTest, ARequestHeadOverdueClosesItsConnection) {
  GuardFixture f;
  f.Open(1, "127.0.0.1");  // never sends its head
  ConnectionGuard::Connection* answered = f.Open(2, "127.0.0.1");
  f.guard.Busy(answered);
  ConnectionGuard::Connection* kept_alive = f.Open(3, "127.0.0.1");
  f.guard.Busy(kept_alive);
  f.guard.Idle(kept_alive, f.start + std::chrono::seconds(4));
  f.guard.Sweep(f.start + ConnectionGuard::kHeaderTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(f.closed.empty());
  f.guard.Sweep(f.start + ConnectionGuard::kHeaderTimeout);
  EXPECT_EQ(f.closed, std::set<int>{1});
  f.guard.Sweep(f.start + std::chrono::seconds(4) + ConnectionGuard::kHeaderTimeout);
  EXPECT_EQ(f.closed, (std::set<int>{1, 3}));
}

std::string Hex(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
  return text;
}

TEST(BearerTokensTest, LinesOfTheTokenFile) {
  const std::string ops = Hex(morla_tools::Sha256("ops-secret"));
  const std::string view = Hex(morla_tools::Sha256("view-secret"));
  morla_tools::BearerTokens tokens;
  std::string error;
  ASSERT_TRUE(
      tokens.Parse("# who may do what\n\nops write " + ops + "\r\n  viewer\tread " + view + "\n",
                   "tokens", &error))
      << error;
  ASSERT_NE(tokens.Find("ops-secret"), nullptr);
  EXPECT_EQ(tokens.Find("ops-secret")->name, "ops");
  EXPECT_EQ(tokens.Find("ops-secret")->role, morla_tools::TokenRole::kWrite);
  EXPECT_EQ(tokens.Find("view-secret")->role, morla_tools::TokenRole::kRead);
  EXPECT_EQ(tokens.Find("ops-secre"), nullptr);
  EXPECT_EQ(tokens.Find(ops), nullptr) << "the hash is not the token";
  EXPECT_EQ(tokens.Find(""), nullptr);

  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case refused[] = {
      {"no token", "# none yet\n", "tokens: the token file lists no token"},
      {"two words", "ops write\n", "tokens:1: expected NAME ROLE SHA256"},
      {"four words", "ops write " + ops + " x\n", "tokens:1: expected NAME ROLE SHA256"},
      {"role", "ops admin " + ops + "\n", "tokens:1: the role must be read or write"},
      {"short hash", "ops write " + ops.substr(1) + "\n", "tokens:1: SHA256 must be 64 hex"},
      {"not hex", "ops write " + std::string(64, 'g') + "\n", "tokens:1: SHA256 must be 64 hex"},
      {"name", "o/ps write " + ops + "\n", "tokens:1: the name 'o/ps' has a character"},
      {"name twice", "ops write " + ops + "\nops read " + view + "\n", "tokens:2: the name ops"},
      {"token twice", "ops write " + ops + "\nall read " + ops + "\n", "tokens:2: the token is"},
  };
  for (const Case& c : refused) {
    morla_tools::BearerTokens none;
    std::string why;
    EXPECT_FALSE(none.Parse(c.text, "tokens", &why)) << c.name;
    EXPECT_THAT(why, HasSubstr(c.error)) << c.name;
  }

  struct Header {
    const char* authorization;
    const char* token;
  };
  const Header headers[] = {
      {"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"Basic abc", ""},
      {"Bearer", ""},        {"Bearer ", ""},         {"Bearerabc", ""},
  };
  for (const Header& h : headers) {
    EXPECT_EQ(morla_tools::BearerOf(h.authorization), h.token) << h.authorization;
  }
}

class SecretFileTest : public ToolsTest {};

TEST_F(SecretFileTest, TokenFilesOthersCanReadOrThatAreNoFileAreRefused) {
  const std::string line = "ops write " + Hex(morla_tools::Sha256("ops-secret")) + "\n";
  WriteFile(Path("open.tokens"), line);
  chmod(Path("open.tokens").c_str(), 0644);
  WriteFile(Path("bom.tokens"), "\xEF\xBB\xBF" + line);
  chmod(Path("bom.tokens").c_str(), 0600);
  ASSERT_EQ(mkfifo(Path("fifo.tokens").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* error;  // "" for read
  };
  const Case cases[] = {
      {Path("bom.tokens"), ""},
      {Path("open.tokens"), "the token file is open to others (mode 0644); give it mode 0600"},
      {Path("fifo.tokens"), "it is a FIFO, not a regular file"},
      {"/dev/zero", "it is a character device, not a regular file"},
      {dir_.path(), "it is a directory, not a regular file"},
      {Path("none.tokens"), "cannot read the token file: No such file or directory"},
  };
  for (const Case& c : cases) {
    morla_tools::BearerTokens tokens;
    std::string error;
    EXPECT_EQ(tokens.Load(c.path, &error), *c.error == '\0') << c.path << ": " << error;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.path;
    // The byte-order mark is not part of the first name.
    if (*c.error == '\0') {
      EXPECT_EQ(tokens.Find("ops-secret")->name, "ops");
    }
  }
}

// A bcrypt hash of `password` at the lowest cost, as htpasswd -B makes one.
std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash != nullptr ? hash : "";
}

TEST_F(SecretFileTest, WebConfigOfTheMetricsEndpoint) {
  const std::string hash = Bcrypt("scrape-pass");
  ASSERT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
  morla_tools::WebConfig config;
  std::string error;
  ASSERT_TRUE(config.Parse("basic_auth_users:\n  prometheus: " + hash + "\n", "web.yml",
                           dir_.path(), &error))
      << error;
  EXPECT_TRUE(config.cert_pem().empty());
  // "prometheus:scrape-pass" and two wrong ones, in base64.
  EXPECT_TRUE(config.Allowed("Basic cHJvbWV0aGV1czpzY3JhcGUtcGFzcw=="));
  EXPECT_TRUE(config.Allowed("Basic cHJvbWV0aGV1czpzY3JhcGUtcGFzcw==")) << "remembered";
  EXPECT_FALSE(config.Allowed("Basic cHJvbWV0aGV1czpzY3JhcGUtcGFzcwo="));
  EXPECT_FALSE(config.Allowed("Basic YWRtaW46c2NyYXBlLXBhc3M="));
  EXPECT_FALSE(config.Allowed("Bearer cHJvbWV0aGV1czpzY3JhcGUtcGFzcw=="));
  EXPECT_FALSE(config.Allowed(""));

  WriteFile(Path("server.key"), "key");
  chmod(Path("server.key").c_str(), 0644);
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case refused[] = {
      {"not a map", "- a\n", "web.yml: the web config must be a map"},
      {"unknown key", "http_server_config: {}\n", "web.yml: http_server_config is not supported"},
      {"client CA", "tls_server_config:\n  client_ca_file: ca.pem\n",
       "tls_server_config: client_ca_file is not supported"},
      {"cert alone", "tls_server_config:\n  cert_file: a.pem\n", "needs both cert_file and key"},
      {"no cert file", "tls_server_config:\n  cert_file: none.pem\n  key_file: server.key\n",
       "none.pem: cannot read the TLS certificate"},
      {"plain hash", "basic_auth_users:\n  a: secret\n", "basic_auth_users: a needs a bcrypt"},
      {"not YAML", "a: [\n", "web.yml: not YAML"},
  };
  for (const Case& c : refused) {
    morla_tools::WebConfig none;
    std::string why;
    EXPECT_FALSE(none.Parse(c.text, "web.yml", dir_.path(), &why)) << c.name;
    EXPECT_THAT(why, HasSubstr(c.error)) << c.name;
  }
  WriteFile(Path("server.crt"), "cert");
  morla_tools::WebConfig open_key;
  EXPECT_FALSE(
      open_key.Parse("tls_server_config:\n  cert_file: server.crt\n  key_file: "
                     "server.key\n",
                     "web.yml", dir_.path(), &error));
  EXPECT_THAT(error, HasSubstr("server.key: the TLS key is open to others (mode 0644)"));
}

std::string Gunzip(const std::string& zipped) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
  stream.avail_in = static_cast<uInt>(zipped.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "(not one gzip member)";
}

TEST(HttpPartsTest, GzipWhenAskedAndOnlyPathsInsideTheRoot) {
  struct Coding {
    const char* accept;
    bool gzip;
  };
  const Coding codings[] = {
      {"gzip", true},         {"deflate, gzip", true}, {"GZIP;q=0.5", true}, {"gzip;q=0", false},
      {"gzip; q=0.0", false}, {"identity", false},     {"", false},          {"x-gzip", true},
      {"gzipx", false},       {"br, gzip;q=1", true},
  };
  for (const Coding& c : codings) {
    EXPECT_EQ(morla_tools::AcceptsGzip(c.accept), c.gzip) << c.accept;
  }
  const std::string text(100000, 'm');
  const std::string zipped = morla_tools::Gzip(text);
  EXPECT_LT(zipped.size(), text.size() / 50);
  EXPECT_EQ(Gunzip(zipped), text);

  struct Path {
    const char* relative;
    bool safe;
  };
  const Path paths[] = {
      {"index.html", true},          {"static/app.js", true},
      {"dygraphs/dygraph.js", true}, {"", false},
      {"../etc/passwd", false},      {"static/../../x", false},
      {"static//app.js", false},     {"./index.html", false},
      {"static/a\\..\\b", false},    {"static/\x01.js", false},
      {"static/..", false},          {"/etc/passwd", false},
  };
  for (const Path& p : paths) {
    EXPECT_EQ(morla_tools::IsSafeRelativePath(p.relative), p.safe) << p.relative;
  }
}

// ---------------------------------------------------------------------------------------------
// End to end: the host on its simulated unit, real clients on loopback.

// A connected socket to 127.0.0.1:`port`, or -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// What curl got: the status, the headers and the body as sent (not decoded).
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string info;  // what -w printed after the status
};

class HttpToolTest : public ToolsTest {
 protected:
  // Starts morla-host on its simulated unit with `args`, and waits for its first round; the port
  // of --http in `*port`.
  Child& StartHost(const std::vector<std::string>& args, int* port,
                   const std::string& marker = "API and page at http") {
    std::vector<std::string> all = {"--simulate", "--module-log", Path("module.log"), "--interval",
                                    "0.3"};
    all.insert(all.end(), args.begin(), args.end());
    children_.push_back(
        std::make_unique<Child>(Tool("MORLA_HOST", all), Path("host.out"), Path("host.err")));
    Child& host = *children_.back();
    *port = 0;
    if (host.WaitForOutput("round 1 at")) {
      const std::string out = host.Out();
      const std::size_t at = out.find(marker);
      if (at != std::string::npos) {
        *port = std::atoi(out.c_str() + out.find("127.0.0.1:", at) + 10);
      }
    }
    EXPECT_GT(*port, 0) << host.Out() << host.Err();
    return host;
  }

  // Runs curl with `args` (and -s, a guard of `seconds`); what it got.
  CurlAnswer Curl(const std::vector<std::string>& args, int seconds = 20) {
    const std::string name = "curl" + std::to_string(runs_++);
    std::vector<std::string> words = {"curl",       "-s",
                                      "--max-time", std::to_string(seconds),
                                      "-o",         Path(name + ".body"),
                                      "-D",         Path(name + ".headers"),
                                      "-w",         "%{http_code} %{num_connects}"};
    words.insert(words.end(), args.begin(), args.end());
    Child curl(words, Path(name + ".out"), Path(name + ".err"));
    curl.Wait();
    CurlAnswer answer;
    const std::string out = curl.Out();
    answer.status = std::atoi(out.c_str());
    answer.info = out.size() > 4 ? out.substr(4) : "";
    answer.headers = ReadAll(Path(name + ".headers"));
    answer.body = ReadAll(Path(name + ".body"));
    return answer;
  }

  bool Shell(const std::string& command) {
    Child child({"sh", "-c", command}, Path("shell.out"), Path("shell.err"));
    const int status = child.Wait();
    if (status != 0) ADD_FAILURE() << command << ": " << status << ": " << child.Err();
    return status == 0;
  }

  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(HttpToolTest, MetricsServedAsPrometheusClientsAskForThem) {
  int port = 0;
  Child& host = StartHost({"--http", "127.0.0.1:0"}, &port);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";

  const CurlAnswer plain = Curl({url});
  EXPECT_EQ(plain.status, 200);
  EXPECT_THAT(plain.body, HasSubstr("morla_up{unit=\"1\",data_id=\"1\"} 1\n"));
  EXPECT_THAT(plain.headers, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  EXPECT_THAT(plain.headers, Not(HasSubstr("Content-Encoding")));
  const CurlAnswer zipped = Curl({"-H", "Accept-Encoding: gzip", url});
  EXPECT_THAT(zipped.headers, HasSubstr("Content-Encoding: gzip\r\n"));
  EXPECT_THAT(zipped.headers, HasSubstr("Vary: Accept-Encoding\r\n"));
  EXPECT_LT(zipped.body.size(), plain.body.size() / 4);
  EXPECT_THAT(Gunzip(zipped.body), HasSubstr("morla_up{unit=\"1\",data_id=\"1\"} 1\n"));

  // Two scrapes on one connection: keep-alive.
  const CurlAnswer twice = Curl({url, "-o", "/dev/null", url});
  EXPECT_EQ(twice.info,
            "1"
            "200 0")
      << "the second transfer connects again";
  const CurlAnswer head = Curl({"-I", url});
  EXPECT_EQ(head.status, 200);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* header;
  };
  const Case cases[] = {
      {"POST /metrics", {"-X", "POST", url}, 405, "Allow: GET, HEAD\r\n"},
      {"DELETE /",
       {"-X", "DELETE", "http://127.0.0.1:" + std::to_string(port) + "/"},
       405,
       "Allow: GET, HEAD\r\n"},
      {"unknown path", {url + "x"}, 404, "X-Content-Type-Options: nosniff\r\n"},
      {"huge head", {"-H", "X-Filler: " + std::string(64 * 1024, 'a'), url}, 431, ""},
  };
  for (const Case& c : cases) {
    const CurlAnswer answer = Curl(c.args);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.headers;
    EXPECT_THAT(answer.headers, HasSubstr(c.header)) << c.name;
  }
  EXPECT_TRUE(host.running()) << host.Err();
}

TEST_F(HttpToolTest, PrometheusScrapesOverTlsWithABasicAuthUser) {
  ASSERT_TRUE(Shell("cd " + dir_.path() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.crt"
                    " 2>/dev/null && chmod 600 server.key"));
  WriteFile(Path("web.yml"),
            "tls_server_config:\n  cert_file: server.crt\n  key_file: "
            "server.key\nbasic_auth_users:\n  prometheus: " +
                Bcrypt("scrape-pass") + "\n");
  int port = 0;
  Child& host = StartHost({"--metrics", "127.0.0.1:0", "--metrics-web-config", Path("web.yml")},
                          &port, "metrics at https");
  ASSERT_GT(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/metrics";
  const std::string ca = Path("server.crt");
  EXPECT_EQ(Curl({"--cacert", ca, url}).status, 401);
  EXPECT_EQ(Curl({"--cacert", ca, "-u", "prometheus:wrong", url}).status, 401);
  EXPECT_EQ(Curl({"--cacert", ca, "-u", "prometheus:scrape-pass", url}).status, 200);
  EXPECT_NE(Curl({"-u", "prometheus:scrape-pass", url}).status, 200) << "unchecked certificate";
  EXPECT_EQ(Curl({"-u", "prometheus:scrape-pass",
                  "http://127.0.0.1:" + std::to_string(port) + "/metrics"})
                .status,
            0)
      << "plain HTTP on the TLS port";

  const int prometheus_port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return static_cast<int>(ntohs(address.sin_port));
  }();
  WriteFile(Path("prometheus.yml"),
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: morla\n"
            "    scheme: https\n    tls_config:\n      ca_file: " +
                Path("server.crt") +
                "\n    basic_auth:\n      username: prometheus\n      password: scrape-pass\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(port) + "']\n");
  children_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"prometheus", "--config.file=" + Path("prometheus.yml"),
                               "--storage.tsdb.path=" + Path("tsdb"),
                               "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
      Path("prometheus.out"), Path("prometheus.err")));
  Child& prometheus = *children_.back();
  const std::string query =
      "http://127.0.0.1:" + std::to_string(prometheus_port) + "/api/v1/query?query=morla_up";
  Json::Value result;
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < give_up && prometheus.running()) {
    const CurlAnswer answer = Curl({query});
    if (answer.status == 200) result = ParseJson(answer.body)["data"]["result"];
    if (result.size() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(result.size(), 1u) << prometheus.Err();
  EXPECT_EQ(result[0]["value"][1], "1");
  EXPECT_TRUE(host.running()) << host.Err();
}

TEST_F(HttpToolTest, AScrapeIsServedWhileIdleAndSlowConnectionsAreHeld) {
  int port = 0;
  Child& host = StartHost({"--http", "127.0.0.1:0"}, &port);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  std::vector<int> idle, slow;
  for (int i = 0; i < 2000; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) idle.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) slow.push_back(fd);
  }
  EXPECT_EQ(idle.size() + slow.size(), 2200u) << "the kernel's backlog took every connection";
  // A request head a byte a second, for longer than the head may take.
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int second = 0; second < 8; ++second) {
    for (const int fd : slow) send(fd, &head[second % head.size()], 1, MSG_NOSIGNAL);
    // A guard well below the head timeout: a scrape served only once the slow ones were swept
    // would not make it.
    const CurlAnswer scrape = Curl({url}, 3);
    EXPECT_EQ(scrape.status, 200) << "second " << second;
    EXPECT_THAT(scrape.body, HasSubstr("morla_up{unit=\"1\",data_id=\"1\"} 1\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // The stop ends the run as it always does, whatever is held.
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  EXPECT_THAT(host.Out(), HasSubstr("stopped by signal 15: ")) << host.Err();
  for (const int fd : idle) close(fd);
  for (const int fd : slow) close(fd);
}

}  // namespace
}  // namespace morla_test
