// Runs a number of poll rounds in one settings mode and exits: the fixed workload that the
// instruction count (callgrind) measures.
//   morla-round-loop MODE ROUNDS
#include <cstdio>
#include <cstdlib>

#include "bench/bench_setup.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODE ROUNDS\n", argv[0]);
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  morla_bench::BenchWorkDir dir;
  morla_bench::MemoryLink link;
  auto device = morla_bench::MakeDevice(mode, &link);
  morla_bench::QuietStdout quiet;
  for (int i = 0; i < rounds; ++i) {
    if (!morla_bench::RunRound(*device)) return 1;
  }
  return 0;
}
