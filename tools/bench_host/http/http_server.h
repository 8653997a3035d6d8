// The host's one HTTP server (libmicrohttpd on a thread of its own): it reads each request whole
// (a body of at most kMostBody bytes), hands it to the routes, and sends their answer, gzipped
// when the client asks for it. An answer may come later (a write answered after its echo: the
// connection waits without holding the server's thread) or be an event stream. The connections
// are held within the ConnectionGuard's limits, so a new scrape is served whatever others hold.
#ifndef TOOLS_BENCH_HOST_HTTP_HTTP_SERVER_H_
#define TOOLS_BENCH_HOST_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/bench_host/http/connection_guard.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace morla_tools {

// One request as the routes see it. Header names are in lower case.
struct HttpRequest {
  std::string method;
  std::string path;                          // percent-decoded, without the query
  std::map<std::string, std::string> query;  // decoded arguments
  std::map<std::string, std::string> headers;
  std::string body;
  bool body_too_large = false;  // more than kMostBody bytes came; `body` holds none of them
  bool tls = false;

  // The header's value, "" when absent.
  std::string Header(const std::string& lower_name) const;
};

struct HttpAnswer {
  unsigned status = 200;
  std::string type = "application/json";
  std::string body;
  std::shared_ptr<const std::string> shared;  // set: the body, shared with its publisher
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string& Body() const { return shared ? *shared : body; }
};

// Server-Sent Events to one client: the routes keep it and Send events; the server streams them.
// Any thread may Send or Close; a client that reads too slowly loses the stream (it is closed
// once kMostQueued bytes wait), never the sender's time.
class EventStream {
 public:
  static constexpr std::size_t kMostQueued = 1 << 20;

  // Queues "event: NAME\ndata: DATA\n\n"; false once the stream has ended.
  bool Send(const std::string& name, const std::string& data);
  // Queues a comment line, which keeps proxies from closing a quiet stream.
  bool Ping();
  void Close();
  bool closed() const;

 private:
  friend class HttpServer;
  friend struct ServerCalls;
  bool Queue(std::string text);

  mutable std::mutex mutex_;
  std::string queued_;
  bool closed_ = false;
  MHD_Connection* suspended_ = nullptr;  // the server waits for data on it
};

// An answer that comes later (a write's, after its echo). The server's waiting thread calls
// both; Take once, after Ready said true.
class LaterAnswer {
 public:
  virtual ~LaterAnswer() = default;
  // Waits at most `limit`; true once the answer can be taken.
  virtual bool Ready(std::chrono::milliseconds limit) = 0;
  virtual HttpAnswer Take() = 0;
};

// What the routes make of a request: an answer now, an answer later, or an event stream.
struct HttpReply {
  HttpAnswer now;
  std::unique_ptr<LaterAnswer> later;   // set: sent when ready
  std::shared_ptr<EventStream> stream;  // set: streamed as text/event-stream
};

class HttpRoutes {
 public:
  virtual ~HttpRoutes() = default;
  // Called on the server's thread; returns at once (slow work goes in `later`).
  virtual HttpReply Route(const HttpRequest& request) = 0;
  // The reply when the host stops before a later answer is ready.
  virtual HttpAnswer Stopping() = 0;
};

struct HttpServerSettings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert_pem;  // both set: TLS
  std::string key_pem;
};

class HttpServer {
 public:
  // A request body above this is refused unread: the largest the API takes is a set point.
  static constexpr std::size_t kMostBody = 4096;
  // Request head and body together, in libmicrohttpd's buffer of each connection.
  static constexpr std::size_t kConnectionMemory = 32 * 1024;
  // A connection that sends nothing for this long is closed (keep-alive included).
  static constexpr unsigned kIdleSeconds = 30;

  explicit HttpServer(HttpRoutes& routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens as `settings` say. False with a reason naming the address.
  bool Start(const HttpServerSettings& settings, const std::string& what, std::string* error);
  // Ends every stream and waiting answer, then the server. Called by the destructor.
  void Stop();
  // An answer that comes later, and the thread that waits for it.
  struct Waiting;
  // "127.0.0.1:9532" ("[::1]:9532").
  const std::string& address() const { return address_; }
  bool tls() const { return tls_; }

 private:
  friend struct ServerCalls;

  HttpRoutes& routes_;
  ConnectionGuard guard_;
  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
  bool tls_ = false;
  std::string cert_pem_, key_pem_;  // libmicrohttpd reads them for as long as it runs
  std::mutex mutex_;                // the streams and the waiting answers
  std::vector<std::weak_ptr<EventStream>> streams_;
  std::vector<std::shared_ptr<Waiting>> waiting_;
  std::atomic<bool> stopping_{false};
};

// Whether an Accept-Encoding header asks for gzip (a "gzip" coding whose q is not 0).
bool AcceptsGzip(const std::string& accept_encoding);
// `text` as a gzip member (RFC 1952), at zlib's default level.
std::string Gzip(const std::string& text);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_HTTP_SERVER_H_
