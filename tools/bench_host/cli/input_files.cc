#include "tools/bench_host/cli/input_files.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "config/settings.h"
#include "tools/bench_host/cli/host_failure.h"
#include "tools/common/bounded_file.h"

namespace morla_tools {

std::string NotRegularFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::string();
  return KindOfFile(info.st_mode);
}

std::string ReadFile(const std::string& path, const char* what, std::uintmax_t most) {
  std::string text;
  std::string reason;
  if (ReadBounded(path, FileKind::kPlain, most, &text, &reason) != ReadRefusal::kNone) {
    Fail(std::string("cannot read the ") + what + " " + path + ": " + reason);
  }
  return text;
}

Json::Value ReadJson(const std::string& path, const char* what, std::uintmax_t most) {
  const std::string text = ReadFile(path, what, most);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& e) {
    // jsoncpp throws past its nesting limit.
    errors = e.what();
  }
  if (!parsed) {
    // jsoncpp reports "* Line 1, Column 2\n  Syntax error: ...": keep it on one line.
    std::string reason;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(" *");
      if (start == std::string::npos) continue;
      if (!reason.empty()) reason += ": ";
      reason += line.substr(start);
    }
    Fail(std::string("the ") + what + " " + path + " is not JSON: " + Shortened(reason, 200));
  }
  if (!value.isObject()) Fail(std::string("the ") + what + " " + path + " is not a JSON object");
  return value;
}

namespace {

using ReportSetting = SMDVDevice::BAOSetting;

// The fields of a report setting, as its JSON names them.
struct BoolField {
  const char* name;
  bool ReportSetting::*field;
};
struct FloatField {
  const char* name;
  float ReportSetting::*field;
};
constexpr BoolField kBoolFields[] = {{"absoluteEnabled", &ReportSetting::absoluteEnabled},
                                     {"percentEnabled", &ReportSetting::percentEnabled},
                                     {"periodicEnabled", &ReportSetting::periodicEnabled}};
constexpr FloatField kFloatFields[] = {{"absoluteDelta", &ReportSetting::absoluteDelta},
                                       {"percentDelta", &ReportSetting::percentDelta},
                                       {"periodMinutes", &ReportSetting::periodMinutes},
                                       {"lastReportValue", &ReportSetting::lastReportValue}};

// The field `name` of `setting` set to `v`; false for a name no field has. A value of the wrong
// type ends the run, naming `where`.
bool ReadReportField(const std::string& where, const std::string& name, const Json::Value& v,
                     ReportSetting* setting) {
  for (const BoolField& f : kBoolFields) {
    if (name != f.name) continue;
    if (!v.isBool()) Fail(where + ": " + name + " must be true or false");
    setting->*f.field = v.asBool();
    return true;
  }
  for (const FloatField& f : kFloatFields) {
    if (name != f.name) continue;
    if (!v.isNumeric()) Fail(where + ": " + name + " must be a number");
    setting->*f.field = v.asFloat();
    return true;
  }
  if (name != "lastReportTime") return false;
  if (!v.isIntegral() || !v.isUInt()) {
    Fail(where + ": lastReportTime must be whole seconds since the epoch");
  }
  setting->lastReportTime = v.asUInt();
  return true;
}

}  // namespace

std::map<std::string, SMDVDevice::BAOSetting> ReadReportSettings(const std::string& path) {
  const Json::Value root = ReadJson(path, "report settings");
  std::map<std::string, SMDVDevice::BAOSetting> settings;
  for (const std::string& id : root.getMemberNames()) {
    const Json::Value& entry = root[id];
    const std::string where = "report settings " + path + ", \"" + id + "\"";
    if (!entry.isObject()) Fail(where + ": expected an object of report fields");
    ReportSetting setting;
    for (const std::string& name : entry.getMemberNames()) {
      if (!ReadReportField(where, name, entry[name], &setting)) {
        Fail(where + ": unknown field '" + name + "'");
      }
    }
    settings[id] = setting;
  }
  return settings;
}

void CheckSettingsFileSizes(unsigned data_id) {
  // The module's candidates, in its order: by data id, then by the device type; it reads the
  // first that exists.
  const std::string names[] = {std::to_string(data_id), "morla"};
  for (const char* dir : {"./ini/", "./ini/norvel/"}) {
    for (const std::string& name : names) {
      for (const char* ending : {".yaml", ".ini"}) {
        const std::string path = dir + name + ending;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) {
          Fail("the INI settings file " + path + " is " + KindOfFile(info.st_mode) +
               ", not a regular file; the module is not given it");
        }
        if (static_cast<std::uintmax_t>(info.st_size) > kMostSettingsBytes) {
          Fail("the INI settings file " + path + " is larger than " + SizeText(kMostSettingsBytes) +
               "; the module is not given it");
        }
        return;  // the module takes the first that exists
      }
    }
  }
}

int SettingsMode(const Json::Value& settings) {
  const Json::Value& app = settings["appSetting"];
  if (!app.isObject()) return morla::kFileMode;
  const Json::Value& b_mode = app["b_mode"];
  if (b_mode.isNull() || b_mode.isArray() || b_mode.isObject()) return morla::kFileMode;
  const long value = std::strtol(b_mode.asString().c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace morla_tools
