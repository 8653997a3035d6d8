// The HTTP endpoint a Prometheus server scrapes: GET /metrics answers the latest exposition text
// the host published. libmicrohttpd serves it on a thread of its own, so a scraper that is slow or
// never reads delays no poll round; Publish only swaps the text under a lock.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct MHD_Daemon;

namespace morla_tools {

class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `host` (a numeric address or a name of this machine) and `port` (0 picks one).
  // False with a reason naming the address.
  bool Start(const std::string& host, int port, std::string* error);
  // The address it listens on, "127.0.0.1:9532" ("[::1]:9532").
  const std::string& address() const { return address_; }

  // The text the next scrapes get. Any thread.
  void Publish(std::string text);
  // Or: what `text` returns when a scraper asks, on the server's thread (it must be safe to call
  // from there). Set before the first scrape.
  void Serve(std::function<std::string()> text);

 private:
  friend struct MetricsRequest;
  std::shared_ptr<const std::string> Text() const;

  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  std::function<std::string()> source_;
};

// "HOST:PORT" or "PORT" (on the loopback address), as --metrics takes it; "[::1]:PORT" for an
// IPv6 address. False with a reason.
bool ParseListenAddress(const std::string& option, const std::string& text, std::string* host,
                        int* port, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_METRICS_ENDPOINT_H_
