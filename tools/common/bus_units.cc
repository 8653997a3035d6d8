#include "tools/common/bus_units.h"

#include <set>
#include <sstream>

#include "tools/common/bounded_file.h"
#include "tools/common/cli_support.h"

namespace morla_tools {

const std::string* UnitDescription::Find(const std::string& key) const {
  const std::string* found = nullptr;
  for (const auto& [name, value] : settings) {
    if (name == key) found = &value;
  }
  return found;
}

std::vector<std::string> UnitDescription::All(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : settings) {
    if (name == key) values.push_back(value);
  }
  return values;
}

namespace {

std::string KeyNames(const std::vector<UnitKey>& keys) {
  std::string names;
  for (const UnitKey& key : keys) names += (names.empty() ? "" : ", ") + std::string(key.name);
  return names.empty() ? "no keys" : "takes " + names;
}

const UnitKey* KeyNamed(const std::vector<UnitKey>& keys, const std::string& name) {
  for (const UnitKey& key : keys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

// One "KEY=VALUE" of a description, checked against the tool's keys.
bool ParseSetting(const std::string& text, const std::vector<UnitKey>& keys, UnitDescription* unit,
                  std::string* error) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    *error = Quoted(text) + " is not KEY=VALUE";
    return false;
  }
  const std::string name = text.substr(0, equals);
  const UnitKey* key = KeyNamed(keys, name);
  if (key == nullptr) {
    *error = "unknown key " + Quoted(name) + " (" + KeyNames(keys) + ")";
    return false;
  }
  if (!key->repeatable && unit->Find(name) != nullptr) {
    *error = Quoted(name) + " given twice";
    return false;
  }
  unit->settings.emplace_back(name, text.substr(equals + 1));
  return true;
}

}  // namespace

bool ParseUnitDescription(const std::string& text, const std::vector<UnitKey>& keys,
                          UnitDescription* unit, std::string* error) {
  *unit = UnitDescription();
  const std::size_t colon = text.find(':');
  int64_t slave = 0;
  if (!ParseInt(text.substr(0, colon), kFirstSlave, kLastSlave, &slave)) {
    *error = "slave address " + Quoted(text.substr(0, colon)) + " is not " +
             std::to_string(kFirstSlave) + " to " + std::to_string(kLastSlave);
    return false;
  }
  unit->slave = static_cast<int>(slave);
  if (colon == std::string::npos) return true;
  const std::string rest = text.substr(colon + 1);
  for (std::size_t begin = 0; begin <= rest.size();) {
    std::size_t comma = rest.find(',', begin);
    if (comma == std::string::npos) comma = rest.size();
    if (!ParseSetting(rest.substr(begin, comma - begin), keys, unit, error)) return false;
    begin = comma + 1;
  }
  return true;
}

bool ReadUnitsFile(const std::string& path, const std::vector<UnitKey>& keys,
                   std::vector<UnitDescription>* units, std::string* error) {
  std::string text;
  std::string reason;
  if (ReadBounded(path, FileKind::kPlain, kMostLineFileBytes, &text, &reason) !=
      ReadRefusal::kNone) {
    *error = "cannot read units file " + path + ": " + reason;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    line = line.substr(0, line.find('#'));
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    UnitDescription unit;
    std::string reason;
    if (!ParseUnitDescription(line, keys, &unit, &reason)) {
      *error = path + ":" + std::to_string(number) + ": " + reason;
      return false;
    }
    unit.origin = path + ":" + std::to_string(number);
    units->push_back(std::move(unit));
  }
  if (in.bad()) {
    *error = "cannot read units file " + path;
    return false;
  }
  return true;
}

bool CheckDistinctSlaves(const std::vector<UnitDescription>& units, std::string* error) {
  std::set<int> seen;
  for (const UnitDescription& unit : units) {
    if (!seen.insert(unit.slave).second) {
      *error = "slave address " + std::to_string(unit.slave) + " given twice (" + unit.origin + ")";
      return false;
    }
  }
  return true;
}

std::string UnitKeyHelp(const std::vector<UnitKey>& keys) {
  std::string help;
  for (const UnitKey& key : keys) {
    std::string name = "  " + std::string(key.name);
    if (name.size() < 18) name.resize(18, ' ');
    help += name + " " + key.help + (key.repeatable ? " (may be given again)" : "") + "\n";
  }
  return help;
}

}  // namespace morla_tools
