// Runs a number of poll rounds in one settings mode and exits: the fixed workload that the
// instruction count (callgrind) measures.
//   morla-round-loop MODE ROUNDS [drift]
// With "drift", every register changes between rounds (the worst case of a document rebuild).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_setup.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s MODE ROUNDS [drift]\n", argv[0]);
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const bool drift = argc == 4 && std::strcmp(argv[3], "drift") == 0;
  morla_bench::BenchWorkDir dir;
  morla_bench::BenchUnit link;
  auto device = morla_bench::MakeDevice(mode, &link);
  morla_bench::QuietStdout quiet;
  for (int i = 0; i < rounds; ++i) {
    if (drift) link.Drift();
    if (!morla_bench::RunRound(*device)) return 1;
  }
  return 0;
}
