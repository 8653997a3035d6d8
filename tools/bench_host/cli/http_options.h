// The options of morla-host's HTTP server: --http (the API, the page and /metrics on one port),
// its tokens, TLS and page folder, and --metrics-web-config for the metrics endpoint.
#ifndef TOOLS_BENCH_HOST_CLI_HTTP_OPTIONS_H_
#define TOOLS_BENCH_HOST_CLI_HTTP_OPTIONS_H_

#include <string>

namespace CLI {
class App;
}

namespace morla_tools {

struct HttpOptions {
  std::string http;                // "HOST:PORT" or "PORT", "" for none
  std::string root;                // the page's folder, "" for the default
  std::string tokens;              // "NAME ROLE SHA256" lines; "" leaves the API read-only
  std::string cert, key;           // both or neither: TLS on --http
  std::string metrics_web_config;  // exporter web config of the metrics endpoint
};

// Adds the options to `app`, in its current group.
void AddHttpOptions(CLI::App* app, HttpOptions* options);
// Checks what can be checked before a file is read; `metrics` is --metrics. False with a reason.
bool CheckHttpOptions(const HttpOptions& options, const std::string& metrics, std::string* error);

// "HOST:PORT" or "PORT" (on the loopback address), as --metrics and --http take it; "[::1]:PORT"
// for an IPv6 address. False with a reason.
bool ParseListenAddress(const std::string& option, const std::string& text, std::string* host,
                        int* port, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_HTTP_OPTIONS_H_
