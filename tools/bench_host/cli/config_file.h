// The --config file of morla-host: KEY = VALUE lines, KEY a long option without its dashes, read
// through the bounded reader and turned into command-line words that go before the command
// line's own, so that the command line wins for every option it gives. Refusals end the run
// with status 2 and one line naming the file.
#ifndef TOOLS_BENCH_HOST_CLI_CONFIG_FILE_H_
#define TOOLS_BENCH_HOST_CLI_CONFIG_FILE_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace morla_tools {

// The largest config file read; the example with every key is 3 KiB.
constexpr std::uintmax_t kMostConfigFileBytes = std::uintmax_t{1} << 20;  // 1 MiB

// The last --config value among the option words `words` ("--config FILE", "--config=FILE");
// "" when none is given.
std::string ConfigPath(const std::vector<std::string>& words);

// The options of the file at `path` as words for `app`, leaving out every option `command_line`
// (option words) gives, and every link (--serial, --tcp, --simulate) when it gives one. Refused:
// a key given twice, a key no option has, a key without a value, a flag set to anything but true
// (a flag is off by leaving its key out).
std::vector<std::string> ConfigFileWords(const CLI::App& app, const std::string& path,
                                         const std::vector<std::string>& command_line);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_CONFIG_FILE_H_
