// The module's own work per poll round and per command, with an idle host and a link that
// answers from memory, so only the module's cost is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_setup.h"
#include "config/settings.h"
#include "control/commands.h"

namespace morla_bench {
namespace {

// A full round: 15 responses and the round completion of the settings mode.
void BM_Round(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  BenchWorkDir dir;
  BenchUnit link;
  auto device = MakeDevice(mode, &link);
  QuietStdout quiet;
  for (auto _ : state) {
    if (!RunRound(*device)) state.SkipWithError("round did not complete");
  }
  state.SetLabel("mode " + std::to_string(mode));
}
BENCHMARK(BM_Round)->Arg(morla::kFileMode)->Arg(morla::kRuleMode)->Arg(morla::kKeyedIdMode);

// A mode-1 round in which every register changed since the last one.
void BM_RoundAllValuesChanged(benchmark::State& state) {
  BenchWorkDir dir;
  BenchUnit link;
  auto device = MakeDevice(morla::kFileMode, &link);
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    link.Drift();
    state.ResumeTiming();
    if (!RunRound(*device)) state.SkipWithError("round did not complete");
  }
}
BENCHMARK(BM_RoundAllValuesChanged);

// One rebuild of the 352-member document from the register image.
void BM_DocumentRebuild(benchmark::State& state) {
  BenchWorkDir dir;
  BenchUnit link;
  auto device = MakeDevice(morla::kKeyedIdMode, &link);
  QuietStdout quiet;
  RunRound(*device);
  for (auto _ : state) {
    ++device->completedRounds_;  // a new round to show
    device->GenJsonData();
  }
}
BENCHMARK(BM_DocumentRebuild);

// Command 801: rebuild and serialize the document into the caller's buffer.
void BM_Command801(benchmark::State& state) {
  BenchWorkDir dir;
  BenchUnit link;
  auto device = MakeDevice(morla::kKeyedIdMode, &link);
  QuietStdout quiet;
  RunRound(*device);
  std::string buffer(64 * 1024, '\0');
  int length = 0;
  for (auto _ : state) {
    ++device->completedRounds_;
    device->DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, buffer.data(),
                            static_cast<int>(buffer.size()), length);
  }
  state.counters["bytes"] = length;
}
BENCHMARK(BM_Command801);

// InitSetting of the full INI file: 196 alarms and every numeric signal.
void BM_InitSettingFullIni(benchmark::State& state) {
  BenchWorkDir dir;
  BenchUnit link;
  QuietStdout quiet;
  for (auto _ : state) {
    auto device = MakeDevice(morla::kFileMode, &link);
    benchmark::DoNotOptimize(device.get());
  }
}
BENCHMARK(BM_InitSettingFullIni);

}  // namespace
}  // namespace morla_bench

BENCHMARK_MAIN();
