// The files a morla-host user hands in: the settings value and the report settings (JSON), and
// any file read whole (the cached record). Each reader ends the run with a Failure naming the
// file and what is wrong with it.
#ifndef TOOLS_BENCH_HOST_CLI_INPUT_FILES_H_
#define TOOLS_BENCH_HOST_CLI_INPUT_FILES_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

#include "host/smd_device.h"
#include "tools/common/bounded_file.h"

namespace morla_tools {

// "" when `path` is a regular file or missing; else what it is ("a directory", "a FIFO"), for a
// refusal before a reader that would block or fail on it.
std::string NotRegularFile(const std::string& path);

// The largest settings value and INI settings file the host hands the module: the module reads
// whatever it is given, so one fed without end would grow the process without bound. The
// example INI file with every alarm is 8 KiB.
constexpr std::uintmax_t kMostSettingsBytes = std::uintmax_t{4} << 20;  // 4 MiB

// The bytes of the regular file at `path`, read through the bounded reader; `what` names it in
// the failure ("cache file"). One larger than `most` bytes is refused, however it claims its size.
std::string ReadFile(const std::string& path, const char* what, std::uintmax_t most = UINTMAX_MAX);

// The JSON object in the file at `path`, of at most `most` bytes.
Json::Value ReadJson(const std::string& path, const char* what,
                     std::uintmax_t most = kMostSettingsBytes);

// Ends the run with a Failure when the INI settings file the module takes from the working
// directory in configuration-file mode (the first of ./ini/ and ./ini/norvel/, by data id or
// type, .yaml or .ini) is larger than kMostSettingsBytes.
void CheckSettingsFileSizes(unsigned data_id);

// The settings mode the module takes from `settings` ("appSetting"/"b_mode"), which decides the
// form of a start or stop command's input: as the module reads it, the member's text as a
// base-10 integer from its start (0 without digits, clamped to int), the configuration-file mode
// when "appSetting" is no object or "b_mode" is null. For a "b_mode" the module refuses (an
// array or an object) the configuration-file mode.
int SettingsMode(const Json::Value& settings);

// Report settings of analog values: a JSON object from an ID text to its report fields.
std::map<std::string, SMDVDevice::BAOSetting> ReadReportSettings(const std::string& path);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_INPUT_FILES_H_
