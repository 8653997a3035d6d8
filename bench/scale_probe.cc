// Time per device-round with many devices in one process, as a controller's host drives them: each
// round visits every device once, so a device's data has left the caches by its next round. For
// 1, 100 and 1000 devices in configuration-file mode (or the counts given), the best of
// kRepetitions repetitions of a few rounds each; the figure for one device is the baseline of the
// ratio.
//   morla-scale [DEVICES...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_setup.h"
#include "config/settings.h"

// Enough that the best of them is seldom one the machine's other work slowed down: a repetition
// takes 20 to 50 ms, and on a shared machine whole stretches of that are lost now and then.
constexpr int kRepetitions = 15;

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 100, 1000};
  morla_bench::BenchWorkDir dir;
  morla_bench::BenchUnit link;
  double baseline = 0;
  for (const int n : counts) {
    std::vector<std::unique_ptr<morla_bench::ProbedMORLA>> devices;
    for (int i = 0; i < n; ++i) devices.push_back(morla_bench::MakeDevice(morla::kFileMode, &link));
    // Enough device-rounds per repetition (at least 2,000) for the clock, and at least two rounds
    // of every device; the first round of each (the document's first build) is left out.
    const int rounds = std::max(2, 2000 / n);
    double best = 0;
    {
      morla_bench::QuietStdout quiet;
      for (auto& device : devices) morla_bench::RunRound(*device);
      for (int repetition = 0; repetition < kRepetitions; ++repetition) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
          for (auto& device : devices) morla_bench::RunRound(*device);
        }
        const std::chrono::duration<double, std::micro> elapsed =
            std::chrono::steady_clock::now() - start;
        const double per = elapsed.count() / (static_cast<double>(rounds) * n);
        if (repetition == 0 || per < best) best = per;
      }
    }
    if (baseline == 0) baseline = best;
    std::printf("%5d devices: %7.1f us per device-round (%.2f times the first count)\n", n, best,
                best / baseline);
    std::fflush(stdout);
  }
  return 0;
}
