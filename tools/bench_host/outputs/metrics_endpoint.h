// The exposition text a Prometheus server scrapes at /metrics: the host publishes the newest
// after each round, or serves a function that joins it when asked, and the HTTP server answers
// each scrape with it. Publish only swaps a shared pointer under a lock, so a slow scraper delays
// no round; any thread.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace morla_tools {

class MetricsEndpoint {
 public:
  // The text the next scrapes get.
  void Publish(std::string text);
  // Or: what `text` returns when a scraper asks, on the server's thread (it must be safe to call
  // from there). Set before the first scrape.
  void Serve(std::function<std::string()> text);
  // The newest text; it stays valid for as long as the caller holds it.
  std::shared_ptr<const std::string> Text() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  std::function<std::string()> source_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_
