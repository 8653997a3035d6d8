// What the bench host's monitoring outputs cost each round: keeping one unit's health for the
// metrics and writing the MQTT state message of one unit from its record, every register
// non-zero (every alarm active); and what a scrape costs: rebuilding the series of 32 units whose
// rounds ended since the last, then joining them into the exposition. Prints the time per call,
// the best of several runs, and the text's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/metrics_exposition.h"
#include "tools/bench_host/outputs/state_message.h"
#include "tools/bench_host/outputs/unit_signals.h"
#include "tools/common/record_values.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBuilds = 200;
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
  round.values = morla_tools::DecodeRecord(record);
  morla_tools::UnitHealth unit;
  unit.Count(round);

  std::size_t copied = 0, exposition_bytes = 0, state_bytes = 0;
  morla_tools::ExpositionParts parts(kScrapedUnits);
  const double update = MicrosecondsPer(
      [&] {
        parts.Update(0, unit);
        return std::string();
      },
      &copied);
  std::vector<morla_tools::UnitHealth> units(kScrapedUnits, unit);
  for (std::size_t i = 0; i < kScrapedUnits; ++i) {
    units[i].unit = static_cast<int>(i + 1);
    units[i].data_id = static_cast<unsigned>(i + 1);
  }
  // A scrape after every unit's round: each unit's series rebuilt, then joined.
  const double rebuilt = MicrosecondsPer(
      [&] {
        for (std::size_t i = 0; i < kScrapedUnits; ++i) parts.Update(i, units[i]);
        return parts.Text();
      },
      &exposition_bytes);
  const double joined = MicrosecondsPer([&] { return parts.Text(); }, &exposition_bytes);
  // A unit's writer, round after round; the first round writes every member.
  morla_tools::StateMessageWriter writer;
  const double first_state =
      MicrosecondsPer([&] { return morla_tools::StateMessage(round); }, &state_bytes);
  const double state = MicrosecondsPer([&] { return writer.Message(round); }, &state_bytes);
  std::printf("metrics, a unit's round: %.1f us to keep its health\n", update);
  std::printf(
      "scrape of %zu units: %.1f us with every unit rebuilt, %.1f us to join alone, %zu bytes\n",
      kScrapedUnits, rebuilt, joined, exposition_bytes);
  std::printf("MQTT state message: %.1f us per round (%.1f us for a unit's first), %zu bytes\n",
              state, first_state, state_bytes);
  return 0;
}
