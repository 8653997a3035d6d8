#include "tools/bench_host/cli/listen_address.h"

#include <cstdint>

#include "tools/common/cli_support.h"

namespace morla_tools {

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
