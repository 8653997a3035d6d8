#include "tools/bench_host/cli/http_options.h"

#include <CLI/CLI.hpp>
#include <cstdint>

#include "tools/common/cli_support.h"

namespace morla_tools {

void AddHttpOptions(CLI::App* app, HttpOptions* options) {
  app->add_option("--metrics-web-config", options->metrics_web_config,
                  "TLS and basic-auth users of the metrics endpoint, as Prometheus exporters "
                  "read them (YAML)")
      ->type_name("FILE");
  app->add_option("--http", options->http,
                  "the API, the page and /metrics at http://HOST:PORT/ (HOST 127.0.0.1)")
      ->type_name("[HOST:]PORT");
  app->add_option("--http-tokens", options->tokens,
                  "the API's bearer tokens, a line each: NAME ROLE(read|write) SHA256; without "
                  "it the API is read-only")
      ->type_name("FILE");
  app->add_option("--http-cert", options->cert, "TLS on --http: the server's certificate (PEM)")
      ->type_name("FILE");
  app->add_option("--http-key", options->key, "TLS on --http: the certificate's key (PEM)")
      ->type_name("FILE");
  app->add_option("--http-root", options->root, "the page's folder (default /usr/share/morla/web)")
      ->type_name("DIR");
}

bool CheckHttpOptions(const HttpOptions& options, const std::string& metrics, std::string* error) {
  std::string host;
  int port = 0;
  if (options.http.empty()) {
    if (!options.tokens.empty() || !options.cert.empty() || !options.key.empty() ||
        !options.root.empty()) {
      *error = "--http-tokens, --http-cert, --http-key and --http-root belong to --http";
      return false;
    }
  } else if (!ParseListenAddress("--http", options.http, &host, &port, error)) {
    return false;
  }
  if (options.cert.empty() != options.key.empty()) {
    *error = "--http-cert and --http-key go together";
    return false;
  }
  if (!options.metrics_web_config.empty() && metrics.empty() && options.http.empty()) {
    *error = "--metrics-web-config belongs to --metrics or --http";
    return false;
  }
  if (!metrics.empty() && !options.http.empty() && metrics == options.http && port != 0) {
    *error = "--metrics and --http name the same address; --http serves /metrics too";
    return false;
  }
  return true;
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
