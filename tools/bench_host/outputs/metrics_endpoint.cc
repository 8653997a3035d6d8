#include "tools/bench_host/outputs/metrics_endpoint.h"

namespace morla_tools {

void MetricsEndpoint::Publish(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  const std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(shared);
}

void MetricsEndpoint::Serve(std::function<std::string()> text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(text);
}

std::shared_ptr<const std::string> MetricsEndpoint::Text() const {
  std::function<std::string()> source;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) return text_;
    source = source_;
  }
  return std::make_shared<const std::string>(source());
}

}  // namespace morla_tools
