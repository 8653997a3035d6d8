#include "tools/bench_host/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace morla_tools {

struct HttpServer::Waiting {
  MHD_Connection* connection = nullptr;
  std::unique_ptr<LaterAnswer> later;
  HttpAnswer answer;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

// A body this small gains nothing from gzip.
constexpr std::size_t kLeastGzipped = 1024;

// What the server keeps of one request between libmicrohttpd's calls.
struct RequestState {
  HttpRequest request;
  std::shared_ptr<HttpServer::Waiting>* waiting = nullptr;
};

struct StreamReader {
  std::shared_ptr<EventStream> stream;
  MHD_Connection* connection;
};

std::string HostText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  }
  return text;
}

std::string AddressText(const sockaddr_storage& address) {
  const std::string host = HostText(reinterpret_cast<const sockaddr*>(&address));
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  return host + ":" + std::to_string(ntohs(in.sin_port));
}

MHD_Result CollectValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name = key != nullptr ? key : "";
  (*values)[name] = value != nullptr ? value : "";
  return MHD_YES;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
  std::string name = key != nullptr ? key : "";
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return CollectValue(cls, kind, name.c_str(), value);
}

MHD_Result Send(MHD_Connection* connection, const HttpRequest& request, const HttpAnswer& answer) {
  const std::string& body = answer.Body();
  const bool compressible = body.size() >= kLeastGzipped;
  const bool gzip = compressible && AcceptsGzip(request.Header("accept-encoding"));
  const std::string zipped = gzip ? Gzip(body) : std::string();
  const std::string& sent = gzip ? zipped : body;
  MHD_Response* response = MHD_create_response_from_buffer(
      sent.size(), const_cast<char*>(sent.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (compressible) MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
  if (gzip) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const MHD_Result result = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return result;
}

HttpAnswer BodyTooLarge() {
  HttpAnswer answer;
  answer.status = MHD_HTTP_BAD_REQUEST;
  answer.body = "{\"error\":\"the request body is over " + std::to_string(HttpServer::kMostBody) +
                " bytes\"}\n";
  return answer;
}

}  // namespace

// libmicrohttpd's callbacks, with the server as their closure.
struct ServerCalls {
  static void Notify(void* cls, MHD_Connection* connection, void** socket_context,
                     MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* peer =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *socket_context = server->guard_.Opened(
          fd != nullptr ? fd->connect_fd : -1,
          HostText(peer != nullptr ? peer->client_addr : nullptr), ConnectionGuard::Clock::now());
    } else if (*socket_context != nullptr) {
      server->guard_.Closed(static_cast<ConnectionGuard::Connection*>(*socket_context));
      *socket_context = nullptr;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        MHD_RequestTerminationCode) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
    if (state != nullptr) {
      delete state->waiting;
      delete state;
    }
    const MHD_ConnectionInfo* guarded =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (guarded != nullptr && guarded->socket_context != nullptr) {
      server->guard_.Idle(static_cast<ConnectionGuard::Connection*>(guarded->socket_context),
                          ConnectionGuard::Clock::now());
    }
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload, size_t* upload_size,
                           void** con_cls) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) return Begin(server, connection, url, method, con_cls);
    HttpRequest& request = state->request;
    if (*upload_size > 0) {
      if (!request.body_too_large && request.body.size() + *upload_size <= HttpServer::kMostBody) {
        request.body.append(upload, *upload_size);
      } else {
        request.body_too_large = true;
        request.body.clear();
      }
      *upload_size = 0;
      return MHD_YES;
    }
    if (state->waiting != nullptr) return Send(connection, request, (*state->waiting)->answer);
    if (request.body_too_large) return Send(connection, request, BodyTooLarge());
    HttpReply reply;
    try {
      reply = server->routes_.Route(request);
    } catch (const std::exception& e) {  // never through libmicrohttpd's thread
      reply.now.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      reply.now.type = "text/plain; charset=utf-8";
      reply.now.body = std::string("the host failed to answer: ") + e.what() + "\n";
    }
    if (reply.stream) return Stream(server, connection, std::move(reply.stream));
    if (reply.later) return Wait(server, connection, state, std::move(reply.later));
    return Send(connection, request, reply.now);
  }

  // The request head has come: what the routes need of it, kept for the calls that follow.
  static MHD_Result Begin(HttpServer* server, MHD_Connection* connection, const char* url,
                          const char* method, void** con_cls) {
    auto* state = new RequestState;
    *con_cls = state;
    HttpRequest& request = state->request;
    request.method = method;
    request.path = url;
    request.tls = server->tls_;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectValue, &request.query);
    const MHD_ConnectionInfo* guarded =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (guarded != nullptr && guarded->socket_context != nullptr) {
      server->guard_.Busy(static_cast<ConnectionGuard::Connection*>(guarded->socket_context));
    }
    // A body announced too large is refused before it is read.
    const std::string length = request.Header("content-length");
    if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > HttpServer::kMostBody) {
      request.body_too_large = true;
      return Send(connection, request, BodyTooLarge());
    }
    return MHD_YES;
  }

  static MHD_Result Wait(HttpServer* server, MHD_Connection* connection, RequestState* state,
                         std::unique_ptr<LaterAnswer> later) {
    auto waiting = std::make_shared<HttpServer::Waiting>();
    waiting->connection = connection;
    waiting->later = std::move(later);
    state->waiting = new std::shared_ptr<HttpServer::Waiting>(waiting);
    const std::lock_guard<std::mutex> lock(server->mutex_);
    if (server->stopping_) {
      waiting->answer = server->routes_.Stopping();
      return Send(connection, state->request, waiting->answer);
    }
    MHD_suspend_connection(connection);
    HttpServer::Waiting* raw = waiting.get();
    waiting->thread = std::thread([server, raw] {
      bool ready = false;
      while (!(ready = raw->later->Ready(std::chrono::milliseconds(100))) && !server->stopping_) {
      }
      raw->answer = ready ? raw->later->Take() : server->routes_.Stopping();
      MHD_resume_connection(raw->connection);
      raw->done = true;
    });
    // The threads of answers sent before are joined here, so that they never pile up.
    auto& all = server->waiting_;
    for (auto& w : all) {
      if (w->done && w->thread.joinable()) w->thread.join();
    }
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::shared_ptr<HttpServer::Waiting>& w) {
                               return !w->thread.joinable();
                             }),
              all.end());
    all.push_back(std::move(waiting));
    return MHD_YES;
  }

  static MHD_Result Stream(HttpServer* server, MHD_Connection* connection,
                           std::shared_ptr<EventStream> stream) {
    {
      const std::lock_guard<std::mutex> lock(server->mutex_);
      if (server->stopping_) stream->Close();
      server->streams_.erase(
          std::remove_if(server->streams_.begin(), server->streams_.end(),
                         [](const std::weak_ptr<EventStream>& s) { return s.expired(); }),
          server->streams_.end());
      server->streams_.push_back(stream);
    }
    auto* reader = new StreamReader{std::move(stream), connection};
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Read, reader, &Free);
    if (response == nullptr) {
      delete reader;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  static ssize_t Read(void* cls, uint64_t, char* buffer, size_t most) {
    auto* reader = static_cast<StreamReader*>(cls);
    EventStream& stream = *reader->stream;
    const std::lock_guard<std::mutex> lock(stream.mutex_);
    if (!stream.queued_.empty()) {
      const std::size_t count = std::min(most, stream.queued_.size());
      std::memcpy(buffer, stream.queued_.data(), count);
      stream.queued_.erase(0, count);
      return static_cast<ssize_t>(count);
    }
    if (stream.closed_) return MHD_CONTENT_READER_END_OF_STREAM;
    stream.suspended_ = reader->connection;
    MHD_suspend_connection(reader->connection);
    return 0;
  }

  static void Free(void* cls) {
    auto* reader = static_cast<StreamReader*>(cls);
    reader->stream->Close();
    delete reader;
  }
};

std::string HttpRequest::Header(const std::string& lower_name) const {
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

bool EventStream::Send(const std::string& name, const std::string& data) {
  return Queue("event: " + name + "\ndata: " + data + "\n\n");
}

bool EventStream::Ping() { return Queue(": ping\n\n"); }

bool EventStream::Queue(std::string text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  if (queued_.size() + text.size() > kMostQueued) {
    closed_ = true;
  } else {
    queued_ += text;
  }
  if (suspended_ != nullptr) {
    MHD_resume_connection(suspended_);
    suspended_ = nullptr;
  }
  return !closed_;
}

void EventStream::Close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  if (suspended_ != nullptr) {
    MHD_resume_connection(suspended_);
    suspended_ = nullptr;
  }
}

bool EventStream::closed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

HttpServer::HttpServer(HttpRoutes& routes)
    : routes_(routes), guard_([](int socket) { shutdown(socket, SHUT_RDWR); }) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const HttpServerSettings& settings, const std::string& what,
                       std::string* error) {
  const std::string wanted =
      (settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host) +
      ":" + std::to_string(settings.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int lookup =
      getaddrinfo(settings.host.c_str(), std::to_string(settings.port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = "cannot serve " + what + " on " + wanted + ": " + gai_strerror(lookup);
    return false;
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  tls_ = !settings.cert_pem.empty();
  cert_pem_ = settings.cert_pem;
  key_pem_ = settings.key_pem;
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_pem_.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_pem_.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  if (tls_) {
    flags |= MHD_USE_TLS;
  } else {
    tls_options[0] = {MHD_OPTION_END, 0, nullptr};
  }
  errno = 0;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &ServerCalls::Access, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(ConnectionGuard::kSoftLimit + ConnectionGuard::kHeadroom),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
      MHD_OPTION_NOTIFY_CONNECTION, &ServerCalls::Notify, this, MHD_OPTION_NOTIFY_COMPLETED,
      &ServerCalls::Completed, this, MHD_OPTION_ARRAY, tls_options, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot serve " + what + " on " + wanted + ": " +
             (tls_ && errno == 0 ? "the TLS certificate or key is not usable"
                                 : std::strerror(errno != 0 ? errno : EINVAL));
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  address_ = info != nullptr &&
                     getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0
                 ? AddressText(bound)
                 : wanted;
  guard_.StartSweeper();
  return true;
}

void HttpServer::Stop() {
  if (daemon_ == nullptr) return;
  std::vector<std::shared_ptr<Waiting>> waiting;
  std::vector<std::weak_ptr<EventStream>> streams;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting.swap(waiting_);
    streams.swap(streams_);
  }
  for (const auto& w : waiting) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (const auto& s : streams) {
    if (const auto stream = s.lock()) stream->Close();
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

bool AcceptsGzip(const std::string& accept_encoding) {
  std::size_t at = 0;
  while (at <= accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', at);
    if (end == std::string::npos) end = accept_encoding.size();
    std::string coding = accept_encoding.substr(at, end - at);
    coding.erase(std::remove(coding.begin(), coding.end(), ' '), coding.end());
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t semicolon = coding.find(';');
    const std::string name = coding.substr(0, semicolon);
    if (name == "gzip" || name == "x-gzip") {
      if (semicolon == std::string::npos) return true;
      const std::string parameter = coding.substr(semicolon + 1);
      if (parameter.rfind("q=", 0) != 0) return true;
      return std::strtod(parameter.c_str() + 2, nullptr) > 0;
    }
    at = end + 1;
  }
  return false;
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // The fastest level: a scrape of 32 units (1.2 MB) takes 3.6 ms to 94 KB, against 15.5 ms to
  // 62 KB at zlib's default, on the scraper's every visit. 15 window bits, +16 for the gzip
  // wrapper instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string();
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace morla_tools
