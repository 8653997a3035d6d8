#include "tools/bench_host/outputs/metrics_endpoint.h"

namespace morla_tools {

void MetricsEndpoint::Publish(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  const std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(shared);
}

std::shared_ptr<const std::string> MetricsEndpoint::Text() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace morla_tools
