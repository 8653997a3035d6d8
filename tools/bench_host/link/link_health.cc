#include "tools/bench_host/link/link_health.h"

#include <cstdio>

namespace morla_tools {

long UnitLinkHealth::Attempts() const {
  long attempts = 0;
  for (long n : requests) attempts += n;
  return attempts;
}

UnitLinkHealth UnitLinkHealth::Since(const UnitLinkHealth& earlier) const {
  UnitLinkHealth d = *this;
  for (std::size_t i = 0; i < d.requests.size(); ++i) d.requests[i] -= earlier.requests[i];
  for (std::size_t i = 0; i < d.latency.size(); ++i) d.latency[i] -= earlier.latency[i];
  d.retries -= earlier.retries;
  d.late_answers -= earlier.late_answers;
  d.latency_sum_s -= earlier.latency_sum_s;
  d.busy_s -= earlier.busy_s;
  return d;
}

void UnitLinkHealth::Answered(double latency_s) {
  ++requests[static_cast<std::size_t>(RequestOutcome::kAnswered)];
  latency_sum_s += latency_s;
  std::size_t bucket = 0;
  while (bucket < kLatencyBucketCount && latency_s > kLatencyBuckets[bucket]) ++bucket;
  ++latency[bucket];
}

std::string HealthText(const UnitLinkHealth& health) {
  std::string text;
  for (const RequestOutcomeName& o : kRequestOutcomes) {
    text += (text.empty() ? "" : ", ") + std::string(o.name) + " " +
            std::to_string(health.Requests(o.outcome));
  }
  const long answered = health.Requests(RequestOutcome::kAnswered);
  char tail[128];
  std::snprintf(tail, sizeof tail, "; retries %ld, late %ld; mean answer %.0f ms; busy %.1f s",
                health.retries, health.late_answers,
                answered > 0 ? 1000 * health.latency_sum_s / answered : 0.0, health.busy_s);
  return text + tail;
}

UnitLinkHealth LinkHealth::Get(int slave) const {
  const auto found = units_.find(slave);
  return found == units_.end() ? UnitLinkHealth() : found->second;
}

}  // namespace morla_tools
