// The address an option asks a server of morla-host to listen on.
#ifndef TOOLS_BENCH_HOST_CLI_LISTEN_ADDRESS_H_
#define TOOLS_BENCH_HOST_CLI_LISTEN_ADDRESS_H_

#include <string>

namespace morla_tools {

// "HOST:PORT" or "PORT" (on the loopback address), as --metrics takes it; "[::1]:PORT" for an
// IPv6 address. False with a reason naming `option`.
bool ParseListenAddress(const std::string& option, const std::string& text, std::string* host,
                        int* port, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_LISTEN_ADDRESS_H_
