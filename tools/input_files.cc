/*
 * Reads the JSON files a user hands in and turns report settings into the per-signal map the
 * device takes. ReadFile supplies the bytes, ReadJson insists on a JSON object, and
 * ReadReportSettings checks each entry field by field. Bad input at any of these steps goes to
 * Fail with the file named, so a caller gets either a complete result or none.
 */
#include "tools/input_files.h"

#include <json/reader.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/host_failure.h"

namespace morla_tools {

std::string ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  // The reason comes from errno, so nothing that could change it belongs between the open and this
  // test.
  if (!in) Fail(std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value ReadJson(const std::string& path, const char* what) {
  const std::string text = ReadFile(path, what);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    // jsoncpp reports "* Line 1, Column 2\n  Syntax error: ...": keep it on one line.
    std::string reason;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(" *");
      if (start == std::string::npos) continue;
      if (!reason.empty()) reason += ": ";
      reason += line.substr(start);
    }
    Fail(std::string("the ") + what + " " + path + " is not JSON: " + reason);
  }
  if (!value.isObject()) Fail(std::string("the ") + what + " " + path + " is not a JSON object");
  return value;
}

std::map<std::string, SMDVDevice::BAOSetting> ReadReportSettings(const std::string& path) {
  const Json::Value root = ReadJson(path, "report settings");
  std::map<std::string, SMDVDevice::BAOSetting> settings;
  for (const std::string& id : root.getMemberNames()) {
    const Json::Value& entry = root[id];
    const std::string where = "report settings " + path + ", \"" + id + "\"";
    if (!entry.isObject()) Fail(where + ": expected an object of report fields");
    SMDVDevice::BAOSetting s;
    struct BoolField {
      const char* name;
      bool* field;
    };
    struct FloatField {
      const char* name;
      float* field;
    };
    // These tables tie JSON names to members of the local s, so a new bool or float field needs
    // just one more row.
    const BoolField bools[] = {{"absoluteEnabled", &s.absoluteEnabled},
                               {"percentEnabled", &s.percentEnabled},
                               {"periodicEnabled", &s.periodicEnabled}};
    const FloatField floats[] = {{"absoluteDelta", &s.absoluteDelta},
                                 {"percentDelta", &s.percentDelta},
                                 {"periodMinutes", &s.periodMinutes},
                                 {"lastReportValue", &s.lastReportValue}};
    for (const std::string& name : entry.getMemberNames()) {
      const Json::Value& v = entry[name];
      // Stays false unless a table or the time field claims the name, so a misspelt field is
      // reported instead of being silently dropped.
      bool known = false;
      for (const BoolField& f : bools) {
        if (name != f.name) continue;
        if (!v.isBool()) Fail(where + ": " + name + " must be true or false");
        *f.field = v.asBool();
        known = true;
      }
      for (const FloatField& f : floats) {
        if (name != f.name) continue;
        if (!v.isNumeric()) Fail(where + ": " + name + " must be a number");
        *f.field = v.asFloat();
        known = true;
      }
      if (name == "lastReportTime") {
        // Refuses fractions such as 1.5, negative numbers and values beyond 4294967295, so that
        // asUInt below cannot fail.
        if (!v.isIntegral() || !v.isUInt()) {
          Fail(where + ": lastReportTime must be whole seconds since the epoch");
        }
        s.lastReportTime = v.asUInt();
        known = true;
      }
      if (!known) Fail(where + ": unknown field '" + name + "'");
    }
    settings[id] = s;
  }
  return settings;
}

}  // namespace morla_tools
