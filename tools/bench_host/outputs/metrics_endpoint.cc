#include "tools/bench_host/outputs/metrics_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kIndex[] = "morla-host: the metrics are at /metrics\n";
// A connection that sends nothing for this long is closed: a stalled scraper holds no slot.
constexpr unsigned kConnectionTimeoutSeconds = 10;
constexpr unsigned kConnectionLimit = 32;

MHD_Result Queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
}

}  // namespace

struct MetricsRequest {
  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t*, void**) {
    const auto* endpoint = static_cast<const MetricsEndpoint*>(cls);
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      return Queue(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    }
    if (std::strcmp(url, "/metrics") == 0) {
      return Queue(connection, MHD_HTTP_OK, *endpoint->Text(), kContentType);
    }
    if (std::strcmp(url, "/") == 0) return Queue(connection, MHD_HTTP_OK, kIndex, "text/plain");
    return Queue(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
  }
};

MetricsEndpoint::~MetricsEndpoint() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool MetricsEndpoint::Start(const std::string& host, int port, std::string* error) {
  const std::string wanted =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = "cannot serve the metrics on " + wanted + ": " + gai_strerror(lookup);
    return false;
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &MetricsRequest::Answer, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                             MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                             MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot serve the metrics on " + wanted + ": " + std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (info != nullptr &&
      getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    address_ = AddressText(bound);
  } else {
    address_ = wanted;
  }
  return true;
}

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

bool ParseListenAddress(const std::string& option, const std::string& text, std::string* host,
                        int* port, std::string* error) {
  std::string port_text = text;
  *host = "127.0.0.1";
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string name = text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (name.empty()) {
      *error = option + " expects HOST:PORT or PORT, got " + Quoted(text);
      return false;
    }
    *host = name;
    port_text = text.substr(colon + 1);
  }
  int64_t value = 0;
  if (!ParseInt(port_text, 0, 65535, &value)) {
    *error = option + " expects a port from 0 to 65535, got " + Quoted(text);
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

}  // namespace morla_tools
