// The routes of the host's HTTP server, one table from path to what answers it: /metrics (basic
// auth when the web config lists users), the API under /api/v1/, and the page (/, /static/...,
// /javascript/...). A server started by --metrics alone has the metrics and a one-line index.
// The parts are borrowed and outlive the server; Route runs on the server's thread.
#ifndef TOOLS_BENCH_HOST_HTTP_HOST_ROUTES_H_
#define TOOLS_BENCH_HOST_HTTP_HOST_ROUTES_H_

#include <string>

#include "tools/bench_host/http/http_server.h"
#include "tools/bench_host/http/static_files.h"
#include "tools/bench_host/http/web_config.h"
#include "tools/bench_host/outputs/metrics_endpoint.h"

namespace morla_tools {

class HostRoutes : public HttpRoutes {
 public:
  struct Parts {
    const MetricsEndpoint* metrics = nullptr;
    const WebConfig* metrics_users = nullptr;  // basic-auth users of /metrics, null for none
    const StaticFiles* page = nullptr;         // null: "/" is a one-line index
    const StaticFiles* javascript = nullptr;   // Debian's packaged libraries
    HttpRoutes* api = nullptr;                 // /api/v1/..., null for none
  };

  explicit HostRoutes(const Parts& parts) : parts_(parts) {}

  // HttpRoutes
  HttpReply Route(const HttpRequest& request) override;
  HttpAnswer Stopping() override;

 private:
  HttpAnswer Metrics(const HttpRequest& request) const;
  HttpAnswer Page(const HttpRequest& request) const;

  Parts parts_;
};

// A plain-text answer.
HttpAnswer TextAnswer(unsigned status, const std::string& text);
// 405 with the methods the path takes in Allow ("GET, HEAD").
HttpAnswer MethodNotAllowed(const std::string& allow);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_HOST_ROUTES_H_
