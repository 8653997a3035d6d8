// What the bench host's monitoring outputs cost each round: building one unit's metrics series and
// the MQTT state message of one unit from its record, every register non-zero (every alarm
// active), and what a scrape costs: joining 32 units' series into the exposition. Prints the time
// per build, the best of several runs, and the text's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/mqtt_publisher.h"
#include "tools/bench_host/outputs/unit_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBuilds = 2000;
constexpr int kRuns = 7;
constexpr std::size_t kScrapedUnits = 32;

// Microseconds per call of `build`, the best of kRuns runs of kBuilds calls; `*bytes` the text's.
template <typename Build>
double MicrosecondsPer(Build build, std::size_t* bytes) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBuilds; ++i) *bytes = build().size();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best = std::min(best, us / kBuilds);
  }
  return best;
}

}  // namespace

int main() {
  std::string record(morla::kRecordSize, '\0');
  for (const morla_tools::UnitSignal& signal : morla_tools::UnitSignals()) {
    record[signal.offset] = static_cast<char>(0x2D);  // 301 (0x012D): 30.1 at scale 0.1
    record[signal.offset + 1] = static_cast<char>(0x01);
  }
  morla_tools::RoundResult round;
  round.outcome = morla_tools::RoundOutcome::kCompleted;
  round.number = 1;
  round.record = record;
  morla_tools::UnitHealth unit;
  unit.Count(round);

  std::size_t families = 0, series_bytes = 0, exposition_bytes = 0, state_bytes = 0;
  morla_tools::ExpositionParts parts(kScrapedUnits);
  const double series = MicrosecondsPer(
      [&] {
        parts.Update(0, unit);
        return std::string();
      },
      &families);
  for (const std::string& lines : morla_tools::SeriesOf(unit)) series_bytes += lines.size();
  for (std::size_t i = 0; i < kScrapedUnits; ++i) {
    unit.unit = static_cast<int>(i + 1);
    unit.data_id = static_cast<unsigned>(i + 1);
    parts.Update(i, unit);
  }
  const double exposition = MicrosecondsPer([&] { return parts.Text(); }, &exposition_bytes);
  const double state =
      MicrosecondsPer([&] { return morla_tools::StateMessage(round); }, &state_bytes);
  std::printf("metrics series of one unit: %.1f us per round, %zu bytes\n", series, series_bytes);
  std::printf("scrape of %zu units: %.1f us per join, %zu bytes\n", kScrapedUnits, exposition,
              exposition_bytes);
  std::printf("MQTT state message: %.1f us per build, %zu bytes\n", state, state_bytes);
  return 0;
}
