#include "tools/bench_host/http/http_service.h"

#include <sys/stat.h>

#include "tools/common/bounded_file.h"

namespace morla_tools {
namespace {

constexpr std::size_t kMostPemBytes = 1024 * 1024;
// Where Debian installs the JavaScript libraries of its libjs-* packages.
constexpr char kJavascriptFolder[] = "/usr/share/javascript";

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string Scheme(const HttpServer& server) { return server.tls() ? "https://" : "http://"; }

}  // namespace

std::string DefaultPageFolder() {
#ifdef MORLA_WEB_DIR
  if (IsFolder(MORLA_WEB_DIR)) return MORLA_WEB_DIR;
#endif
#ifdef MORLA_SOURCE_WEB_DIR
  if (IsFolder(MORLA_SOURCE_WEB_DIR)) return MORLA_SOURCE_WEB_DIR;
#endif
  return "/usr/share/morla/web";
}

bool HttpService::ReadFiles(const MonitorOptions& options, std::string* error) {
  const HttpOptions& http = options.http;
  if (!http.metrics_web_config.empty() && !web_config_.Load(http.metrics_web_config, error)) {
    return false;
  }
  if (http.http.empty()) return true;
  http_cert_pem_ = web_config_.cert_pem();
  http_key_pem_ = web_config_.key_pem();
  if (!http.cert.empty() && (!ReadBoundedFile(http.cert, "TLS certificate", FileKind::kPlain,
                                              kMostPemBytes, &http_cert_pem_, error) ||
                             !ReadBoundedFile(http.key, "TLS key", FileKind::kSecret, kMostPemBytes,
                                              &http_key_pem_, error))) {
    return false;
  }
  if (!http.root.empty() && !IsFolder(http.root)) {
    *error = "--http-root " + http.root + " is not a folder";
    return false;
  }
  return http.tokens.empty() || tokens_.Load(http.tokens, error);
}

bool HttpService::Start(const MonitorOptions& options, const MetricsEndpoint& metrics,
                        ApiRoutes::Parts api, std::vector<std::string>* notes, std::string* error) {
  if (!ReadFiles(options, error)) return false;
  if (!options.metrics.empty() && !StartMetrics(options.metrics, metrics, notes, error)) {
    return false;
  }
  return options.http.http.empty() ||
         StartHttp(options.http, metrics, std::move(api), notes, error);
}

bool HttpService::StartMetrics(const std::string& listen, const MetricsEndpoint& metrics,
                               std::vector<std::string>* notes, std::string* error) {
  HttpServerSettings settings;
  if (!ParseListenAddress("--metrics", listen, &settings.host, &settings.port, error)) {
    return false;
  }
  settings.cert_pem = web_config_.cert_pem();
  settings.key_pem = web_config_.key_pem();
  HostRoutes::Parts parts;
  parts.metrics = &metrics;
  parts.metrics_users = &web_config_;
  metrics_routes_ = std::make_unique<HostRoutes>(parts);
  metrics_server_ = std::make_unique<HttpServer>(*metrics_routes_);
  if (!metrics_server_->Start(settings, "the metrics", error)) return false;
  notes->push_back("metrics at " + Scheme(*metrics_server_) + metrics_server_->address() +
                   "/metrics");
  return true;
}

bool HttpService::StartHttp(const HttpOptions& http, const MetricsEndpoint& metrics,
                            ApiRoutes::Parts api, std::vector<std::string>* notes,
                            std::string* error) {
  HttpServerSettings settings;
  if (!ParseListenAddress("--http", http.http, &settings.host, &settings.port, error)) {
    return false;
  }
  settings.cert_pem = http_cert_pem_;
  settings.key_pem = http_key_pem_;
  const std::string root = http.root.empty() ? DefaultPageFolder() : http.root;
  if (!http.tokens.empty()) api.tokens = &tokens_;
  if (api.board != nullptr) api_ = std::make_unique<ApiRoutes>(std::move(api));
  page_ = std::make_unique<StaticFiles>(root);
  javascript_ = std::make_unique<StaticFiles>(kJavascriptFolder);
  HostRoutes::Parts parts;
  parts.metrics = &metrics;
  parts.metrics_users = &web_config_;
  parts.page = page_.get();
  parts.javascript = javascript_.get();
  parts.api = api_.get();
  http_routes_ = std::make_unique<HostRoutes>(parts);
  http_server_ = std::make_unique<HttpServer>(*http_routes_);
  if (!http_server_->Start(settings, "HTTP", error)) return false;
  const std::string base = Scheme(*http_server_) + http_server_->address();
  notes->push_back("metrics at " + base + "/metrics");
  notes->push_back("API and page at " + base + "/");
  return true;
}

void HttpService::Stop() {
  if (http_server_) http_server_->Stop();
  if (metrics_server_) metrics_server_->Stop();
}

}  // namespace morla_tools
