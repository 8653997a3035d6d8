// The HTTP servers morla-host runs: one for --metrics (the metrics alone, as before) and one for
// --http (the API, the page and /metrics on one port), with their TLS, users and page folders.
// Started once before the first round and stopped after the last; everything it serves is
// borrowed and outlives it.
#ifndef TOOLS_BENCH_HOST_HTTP_HTTP_SERVICE_H_
#define TOOLS_BENCH_HOST_HTTP_HTTP_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "tools/bench_host/cli/monitor_options.h"
#include "tools/bench_host/http/api_routes.h"
#include "tools/bench_host/http/bearer_tokens.h"
#include "tools/bench_host/http/host_routes.h"
#include "tools/bench_host/http/http_server.h"
#include "tools/bench_host/http/static_files.h"
#include "tools/bench_host/http/web_config.h"
#include "tools/bench_host/outputs/metrics_endpoint.h"

namespace morla_tools {

class HttpService {
 public:
  // Reads the files `options` name (the token file into `api`'s tokens) and starts the servers,
  // the API answering /api/v1/ on --http when `api` has a board. False with one line; `notes`
  // gets where each server listens.
  bool Start(const MonitorOptions& options, const MetricsEndpoint& metrics, ApiRoutes::Parts api,
             std::vector<std::string>* notes, std::string* error);
  // Reads and checks the files `options` name (the web config, TLS, the page folder, the token
  // file) and listens nowhere: Start begins with it, --check-config stops after it. False with
  // one line.
  bool ReadFiles(const MonitorOptions& options, std::string* error);
  // Ends the streams and waiting answers, then the servers.
  void Stop();

 private:
  bool StartMetrics(const std::string& listen, const MetricsEndpoint& metrics,
                    std::vector<std::string>* notes, std::string* error);
  bool StartHttp(const HttpOptions& http, const MetricsEndpoint& metrics, ApiRoutes::Parts api,
                 std::vector<std::string>* notes, std::string* error);

  WebConfig web_config_;
  std::string http_cert_pem_, http_key_pem_;  // --http's TLS: its own files or the web config's
  BearerTokens tokens_;
  std::unique_ptr<ApiRoutes> api_;
  std::unique_ptr<StaticFiles> page_, javascript_;
  std::unique_ptr<HostRoutes> metrics_routes_, http_routes_;
  std::unique_ptr<HttpServer> metrics_server_, http_server_;
};

// The page's folder when --http-root is not given: the installed one, or in a build tree the
// source's tools/web.
std::string DefaultPageFolder();

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_HTTP_SERVICE_H_
