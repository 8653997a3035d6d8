// The health of each unit's link as the master sees it: every request attempt by its outcome,
// the retries, a histogram of the answer latencies and the time the line was busy with the unit.
// Counted by the link on the thread that drives it; outputs get copies (UnitLinkHealth is a value).
#ifndef TOOLS_BENCH_HOST_LINK_LINK_HEALTH_H_
#define TOOLS_BENCH_HOST_LINK_LINK_HEALTH_H_

#include <array>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>

namespace morla_tools {

// How one attempt of a request ended.
enum class RequestOutcome {
  kAnswered,    // a whole answer of the function asked for
  kTimeout,     // no answer began within the answer timeout
  kCrc,         // an answer with a bad CRC or bytes that make no answer (damaged)
  kException,   // an exception answer
  kOtherSlave,  // an answer from another slave address
  kShort,       // an answer that broke off before its end
};

struct RequestOutcomeName {
  RequestOutcome outcome;
  const char* name;  // the metrics' and JSON's label
};

// In the order of RequestOutcome; the names are fixed: dashboards and scripts select by them.
// clang-format off
inline constexpr RequestOutcomeName kRequestOutcomes[] = {
    {RequestOutcome::kAnswered,   "answered"},
    {RequestOutcome::kTimeout,    "timeout"},
    {RequestOutcome::kCrc,        "crc"},
    {RequestOutcome::kException,  "exception"},
    {RequestOutcome::kOtherSlave, "other_slave"},
    {RequestOutcome::kShort,      "short"},
};
// clang-format on
inline constexpr std::size_t kRequestOutcomeCount = std::size(kRequestOutcomes);
static_assert(kRequestOutcomes[kRequestOutcomeCount - 1].outcome == RequestOutcome::kShort);

// Upper bounds of the answer latency buckets in seconds, from the request having left the line to
// the answer's last byte: a unit at 9600 baud answers a poll read in 10 to 200 ms, a TCP gateway
// in a few ms; 2.5 s is beyond any answer timeout a bus is run with. A last bucket (+Inf) holds
// the rest.
inline constexpr double kLatencyBuckets[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
inline constexpr std::size_t kLatencyBucketCount = std::size(kLatencyBuckets);

struct UnitLinkHealth {
  std::array<long, kRequestOutcomeCount> requests{};  // attempts, by RequestOutcome
  long retries = 0;                                   // attempts after the first of a request
  long late_answers = 0;  // timeouts after which the answer came anyway, while the line settled
  // Answered attempts by latency: latency[i] those up to kLatencyBuckets[i] and above the bucket
  // before (not cumulative); latency[kLatencyBucketCount] those above the last bound.
  std::array<long, kLatencyBucketCount + 1> latency{};
  double latency_sum_s = 0;  // of the answered attempts
  double busy_s = 0;  // the line's time for the unit's attempts: silence, request, wait, settling

  long Requests(RequestOutcome outcome) const {
    return requests[static_cast<std::size_t>(outcome)];
  }
  long Attempts() const;
  // The counts of `later` beyond those of this earlier copy (the counts of one round).
  UnitLinkHealth Since(const UnitLinkHealth& earlier) const;
  // Adds one answered attempt of `latency_s`.
  void Answered(double latency_s);
};

// The counts as one line for people: the attempts by outcome, the retries and late answers, the
// mean answer time and the line's busy time, e.g. "answered 150, timeout 2, ...; busy 12.3 s".
std::string HealthText(const UnitLinkHealth& health);

// Every unit's health, by slave address. Not thread-safe: the link's thread owns it.
class LinkHealth {
 public:
  UnitLinkHealth& Of(int slave) { return units_[slave]; }
  // A copy of the unit's counts (all zero for a unit never asked).
  UnitLinkHealth Get(int slave) const;
  const std::map<int, UnitLinkHealth>& units() const { return units_; }

 private:
  std::map<int, UnitLinkHealth> units_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_LINK_LINK_HEALTH_H_
