// morla-host's rounds on a line paced at its speed: for 9600, 19200 and 115200 baud (8E1) and 1
// and 4 units, the simulated units on a pseudo-terminal that keeps the line's timing (each
// character in its time, a request taken after the silence that ends it, the answer after the
// unit's latency), and morla-host polling them. Prints the time of one pass over the units (unit
// 1's round start to its next) against the wire time of a compliant pass computed from its frames:
// per read of COUNT registers, a request of 8 characters and an answer of 5 + 2 COUNT, 3.5
// characters of silence before each (1.75 ms above 19200 baud) and the unit's latency. Their ratio
// is what the host adds. The first round of each device (its document's first build) is left out:
// the pass is the mean from unit 1's second round start to its last. Faster lines run more rounds
// (ROUNDS at 9600 baud, as many more as the line is faster, at most 12 times as many), so that the
// host's millisecond round times weigh the same at every speed.
//   morla-paced-line MORLA_HOST [ROUNDS] [LATENCY_MS]      (ROUNDS at least 3, default 5;
//                                                          LATENCY_MS default 0)
// The simulated line paces what the host reads and times what it writes from its arrival; a
// pseudo-terminal drains at once, so the host's wait for its request to drain costs nothing here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/simulator/embedded_unit.h"

extern char** environ;

namespace {

// The wire time of one compliant poll round on `line` with a unit answering after `latency`.
double RoundWireSeconds(const morla_tools::LinkSettings& line, double latency) {
  const double character = static_cast<double>(morla_tools::CharacterBits(line)) / line.baud;
  const double silence = std::chrono::duration<double>(morla_tools::FrameSilence(line)).count();
  double seconds = 0;
  for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
    const int request = 8;
    const int answer = 5 + 2 * block.count;
    seconds += (request + answer) * character + 2 * silence + latency;
  }
  return seconds;
}

// Runs `args`, its standard output into `out`; returns its exit status or -1.
int RunTool(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The since_start_s of unit 1's round lines in `path` (JSON Lines).
std::vector<double> UnitOneStarts(const std::string& path) {
  std::vector<double> starts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"type\":\"round\"") == std::string::npos ||
        line.find("\"unit\":1,") == std::string::npos) {
      continue;
    }
    const std::size_t at = line.find("\"since_start_s\":");
    if (at != std::string::npos) starts.push_back(std::atof(line.c_str() + at + 16));
  }
  return starts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MORLA_HOST [ROUNDS] [LATENCY_MS]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int latency_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  if (rounds < 3) {
    std::fprintf(stderr, "%s: ROUNDS must be 3 or more\n", argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/morla-paced-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%-7s %-6s %-10s %-10s %s\n", "baud", "units", "pass s", "wire s", "ratio");
  for (const int baud : {9600, 19200, 115200}) {
    const int line_rounds = std::min(12 * rounds, std::max(rounds, rounds * baud / 9600));
    for (const int count : {1, 4}) {
      morla_tools::LinkSettings line;
      line.baud = baud;
      line.parity = 'E';
      morla_tools::LineTiming timing;
      timing.paced = true;
      timing.baud = baud;
      timing.parity = line.parity;
      timing.latency_ms = latency_ms;
      std::vector<morla_tools::SimulatedUnit> units;
      for (int slave = 1; slave <= count; ++slave) {
        morla_tools::SimulatedUnit unit;
        unit.slave = slave;
        unit.values = morla_tools::BuiltInProfile();
        units.push_back(unit);
      }
      morla_tools::EmbeddedUnit bus(units, timing);
      std::string error;
      if (!bus.Open(&error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
      }
      bus.StartServing(argv[0]);
      std::vector<std::string> args = {host,
                                       "--serial",
                                       bus.device(),
                                       "--baud",
                                       std::to_string(baud),
                                       "--parity",
                                       "E",
                                       "--json",
                                       "--module-log",
                                       "/dev/null",
                                       "--interval",
                                       "0",
                                       "--rounds",
                                       std::to_string(line_rounds)};
      for (int slave = 1; slave <= count; ++slave) {
        args.insert(args.end(), {"--unit", std::to_string(slave)});
      }
      const std::string out = std::string(dir) + "/host.out";
      const int status = RunTool(args, out);
      const std::vector<double> starts = UnitOneStarts(out);
      if (status != 0 || static_cast<int>(starts.size()) != line_rounds) {
        std::fprintf(stderr, "%s: morla-host ended with status %d after %zu rounds of unit 1\n",
                     argv[0], status, starts.size());
        return 1;
      }
      const double pass = (starts.back() - starts[1]) / (line_rounds - 2);
      const double wire = count * RoundWireSeconds(line, latency_ms / 1e3);
      std::printf("%-7d %-6d %-10.4f %-10.4f %.4f\n", baud, count, pass, wire, pass / wire);
      std::fflush(stdout);
    }
  }
  std::remove((std::string(dir) + "/host.out").c_str());
  rmdir(dir);
  return 0;
}
