// The files a morla-host user hands in: the settings value and the report settings (JSON), and
// any file read whole (the cached record). Each reader ends the run with a Failure naming the
// file and what is wrong with it.
#ifndef TOOLS_BENCH_HOST_INPUT_FILES_H_
#define TOOLS_BENCH_HOST_INPUT_FILES_H_

#include <json/value.h>

#include <map>
#include <string>

#include "host/smd_device.h"

namespace morla_tools {

// "" when `path` is a regular file or missing; else what it is ("a directory", "a FIFO"), for a
// refusal before a reader that would block or fail on it.
std::string NotRegularFile(const std::string& path);

// The bytes of the regular file at `path`; `what` names it in the failure ("cache file").
std::string ReadFile(const std::string& path, const char* what);

// The JSON object in the file at `path`.
Json::Value ReadJson(const std::string& path, const char* what);

// Report settings of analog values: a JSON object from an ID text to its report fields.
std::map<std::string, SMDVDevice::BAOSetting> ReadReportSettings(const std::string& path);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_INPUT_FILES_H_
