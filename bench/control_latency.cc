// The time from a control request to its confirmed answer: morla-host polls 1 and 4 simulated
// units on a line paced at 9600 baud (8E1) without pause between rounds, and an HTTP client
// writes the temperature set point through the API at moments that fall anywhere in the rounds
// (a unit takes one write a second, so the writes are 1.05 to 1.6 s apart). Prints the median
// and the 95th percentile of request-to-answer against the physical limit: the longest exchange
// that may be under way when the request comes (the longest block read) plus the write's own
// exchange (function 06: 8 characters each way), each with the silences before its frames.
//   morla-control-latency MORLA_HOST [WRITES]      (WRITES per line, default 20)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/morla_data.h"
#include "tools/bench_host/http/bearer_tokens.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"

extern char** environ;

namespace {

constexpr char kToken[] = "bench-control-token";

double ExchangeSeconds(const morla_tools::LinkSettings& line, int request, int answer) {
  const double character = static_cast<double>(morla_tools::CharacterBits(line)) / line.baud;
  const double silence = std::chrono::duration<double>(morla_tools::FrameSilence(line)).count();
  return (request + answer) * character + 2 * silence;
}

// The longest block read under way plus the write's own exchange.
double LimitSeconds(const morla_tools::LinkSettings& line) {
  double longest = 0;
  for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
    longest = std::max(longest, ExchangeSeconds(line, 8, 5 + 2 * block.count));
  }
  return longest + ExchangeSeconds(line, 8, 8);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One PUT of the set point to `unit` on 127.0.0.1:`port`; the answer's text, "" on failure.
std::string Put(int port, int unit, const std::string& value) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::string();
  }
  const std::string body = "{\"value\": " + value + "}";
  const std::string request = "PUT /api/v1/units/" + std::to_string(unit) +
                              "/set-points/temperature HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Bearer " +
                              std::string(kToken) +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  close(fd);
  return answer;
}

double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

// Starts `args` with its standard output into `out` and its standard error dropped; its pid, or
// 0 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The host's audit lines (a write without a history) are not the benchmark's.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return spawned == 0 ? pid : 0;
}

// The API's port from the host's output once its units' documents are built (round 2 began);
// 0 when that does not come within 30 s.
int PortOnceServing(const std::string& out) {
  const std::string marker = "API and page at http://127.0.0.1:";
  for (int tries = 0; tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string text = ReadText(out);
    const std::size_t at = text.find(marker);
    if (at != std::string::npos && text.find("round 2 at") != std::string::npos) {
      return std::atoi(text.c_str() + at + marker.size());
    }
  }
  return 0;
}

// Runs the host on `units` simulated units and times `writes` writes; false when it fails.
bool Measure(const std::string& host, const std::string& dir, int units, int writes,
             std::vector<double>* seconds) {
  morla_tools::LineTiming timing;
  timing.paced = true;
  timing.baud = 9600;
  timing.parity = 'E';
  std::vector<morla_tools::SimulatedUnit> simulated;
  for (int slave = 1; slave <= units; ++slave) {
    morla_tools::SimulatedUnit unit;
    unit.slave = slave;
    unit.values = morla_tools::BuiltInProfile();
    simulated.push_back(unit);
  }
  morla_tools::EmbeddedUnit bus(simulated, timing);
  std::string error;
  if (!bus.Open(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  bus.StartServing("morla-control-latency");
  std::vector<std::string> args = {host,
                                   "--serial",
                                   bus.device(),
                                   "--baud",
                                   "9600",
                                   "--parity",
                                   "E",
                                   "--interval",
                                   "0",
                                   "--module-log",
                                   "/dev/null",
                                   "--http",
                                   "127.0.0.1:0",
                                   "--http-tokens",
                                   dir + "/tokens"};
  for (int slave = 1; slave <= units; ++slave) {
    args.insert(args.end(), {"--unit", std::to_string(slave)});
  }
  const std::string out = dir + "/host.out";
  const pid_t pid = Spawn(args, out);
  if (pid <= 0) return false;
  const int port = PortOnceServing(out);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(1050, 1600);
  bool ok = port != 0;
  for (int w = 0; ok && w < writes; ++w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = Put(port, 1 + w % units, w % 2 == 0 ? "22.5" : "23.5");
    seconds->push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (answer.find("\"outcome\":\"confirmed\"") == std::string::npos) {
      std::fprintf(stderr, "write %d not confirmed: %s\n", w, answer.c_str());
      ok = false;
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  bus.Stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MORLA_HOST [WRITES]\n", argv[0]);
    return 2;
  }
  const int writes = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
  char dir_template[] = "/tmp/morla-control-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string tokens = std::string(dir) + "/tokens";
  {
    std::ofstream file(tokens);
    const std::array<uint8_t, 32> hash = morla_tools::Sha256(kToken);
    file << "bench write ";
    for (const uint8_t b : hash) file << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    file << "\n";
  }
  chmod(tokens.c_str(), 0600);
  morla_tools::LinkSettings line;
  line.baud = 9600;
  line.parity = 'E';
  const double limit = LimitSeconds(line);
  std::printf("%-6s %-7s %-10s %-10s %-10s %s\n", "units", "writes", "median s", "p95 s", "limit s",
              "p95/limit");
  int status = 0;
  for (const int units : {1, 4}) {
    std::vector<double> seconds;
    if (!Measure(argv[1], dir, units, writes, &seconds)) {
      status = 1;
      continue;
    }
    const double p95 = Percentile(seconds, 0.95);
    std::printf("%-6d %-7d %-10.3f %-10.3f %-10.3f %.2f\n", units, writes, Percentile(seconds, 0.5),
                p95, limit, p95 / limit);
  }
  return status;
}
