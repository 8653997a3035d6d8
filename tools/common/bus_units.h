// The units on one bus as a person names them, for morla-sim and morla-host alike: one unit per
// `--unit SLAVE[:KEY=VALUE[,KEY=VALUE]...]` (e.g. "2:registers=unit2.txt,fault=drop:5"), or one
// per line of a units file in the same form ('#' starts a comment; blank lines are skipped). A
// value runs to the next comma, so it may hold colons ("fault=drop:5") but no comma. Each tool
// says which keys it takes; a key that may be given twice collects its values in order.
#ifndef TOOLS_COMMON_BUS_UNITS_H_
#define TOOLS_COMMON_BUS_UNITS_H_

#include <string>
#include <utility>
#include <vector>

namespace morla_tools {

// Slave addresses a unit on a serial bus may have (0 is the broadcast address, 248 to 255 are
// reserved).
constexpr int kFirstSlave = 1;
constexpr int kLastSlave = 247;

// A key a tool takes in a unit's description.
struct UnitKey {
  const char* name;
  bool repeatable;  // may be given more than once (e.g. "fault")
  const char* help;
};

struct UnitDescription {
  int slave = kFirstSlave;
  std::vector<std::pair<std::string, std::string>> settings;  // in the order given
  std::string origin;  // where it was given, for error lines: "--unit 2:..." or "units.txt:4"

  // The last value given for `key`, or nullptr.
  const std::string* Find(const std::string& key) const;
  // Every value given for `key`, in order.
  std::vector<std::string> All(const std::string& key) const;
};

// Parses one unit's description against the keys the tool takes. Returns false with a reason
// ("unknown key 'x' (takes registers, fault)", "slave address must be 1 to 247").
bool ParseUnitDescription(const std::string& text, const std::vector<UnitKey>& keys,
                          UnitDescription* unit, std::string* error);

// Reads a units file. Returns false with "FILE:LINE: reason" for the first bad line, or the
// reason the file cannot be read (one that is not a regular file is not opened).
bool ReadUnitsFile(const std::string& path, const std::vector<UnitKey>& keys,
                   std::vector<UnitDescription>* units, std::string* error);

// Returns false with a reason when two units share a slave address.
bool CheckDistinctSlaves(const std::vector<UnitDescription>& units, std::string* error);

// One help line per key ("  registers=FILE  ..."), each ending in a newline.
std::string UnitKeyHelp(const std::vector<UnitKey>& keys);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_BUS_UNITS_H_
