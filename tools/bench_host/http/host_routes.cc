#include "tools/bench_host/http/host_routes.h"

namespace morla_tools {
namespace {

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kIndex[] = "morla-host: the metrics are at /metrics\n";
constexpr char kReadMethods[] = "GET, HEAD";

bool IsRead(const HttpRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

HttpAnswer TextAnswer(unsigned status, const std::string& text) {
  HttpAnswer answer;
  answer.status = status;
  answer.type = "text/plain; charset=utf-8";
  answer.body = text;
  return answer;
}

HttpAnswer MethodNotAllowed(const std::string& allow) {
  HttpAnswer answer = TextAnswer(405, "this path takes " + allow + "\n");
  answer.headers.push_back({"Allow", allow});
  return answer;
}

HttpReply HostRoutes::Route(const HttpRequest& request) {
  HttpReply reply;
  const std::string& path = request.path;
  if (parts_.api != nullptr && (path == "/api/v1" || StartsWith(path, "/api/v1/"))) {
    return parts_.api->Route(request);
  }
  if (path == "/metrics" && parts_.metrics != nullptr) {
    reply.now = IsRead(request) ? Metrics(request) : MethodNotAllowed(kReadMethods);
  } else if (path == "/" || StartsWith(path, "/static/") || StartsWith(path, "/javascript/")) {
    reply.now = IsRead(request) ? Page(request) : MethodNotAllowed(kReadMethods);
  } else {
    reply.now = TextAnswer(404, "not found\n");
  }
  return reply;
}

HttpAnswer HostRoutes::Stopping() {
  HttpAnswer answer = TextAnswer(503, "the host is stopping\n");
  answer.headers.push_back({"Connection", "close"});
  return answer;
}

HttpAnswer HostRoutes::Metrics(const HttpRequest& request) const {
  if (parts_.metrics_users != nullptr && parts_.metrics_users->has_users() &&
      !parts_.metrics_users->Allowed(request.Header("authorization"))) {
    HttpAnswer answer = TextAnswer(401, "the metrics need a user of the web config\n");
    answer.headers.push_back({"WWW-Authenticate", "Basic realm=\"morla-host\""});
    return answer;
  }
  HttpAnswer answer;
  answer.type = kMetricsType;
  answer.shared = parts_.metrics->Text();
  return answer;
}

HttpAnswer HostRoutes::Page(const HttpRequest& request) const {
  const std::string& path = request.path;
  if (parts_.page == nullptr) {
    return path == "/" ? TextAnswer(200, kIndex) : TextAnswer(404, "not found\n");
  }
  if (path == "/") return parts_.page->Answer("index.html");
  if (StartsWith(path, "/javascript/")) {
    if (parts_.javascript == nullptr) return TextAnswer(404, "not found\n");
    return parts_.javascript->Answer(path.substr(12));
  }
  return parts_.page->Answer(path.substr(1));
}

}  // namespace morla_tools
