#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace morla {
namespace {

using boost::property_tree::ptree;

// One diagnostic line, flushed at once so that the host's log shows it even if a later step
// raises.
void Log(const std::string& line) { std::cout << line << std::endl; }

// A base-10 integer from the start of `text` (0 when it has none). A value outside the int range
// gives the nearest int limit, as strtol itself does where long is 32 bits wide.
int TextToInt(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// A number from the start of `text` (0 when it has none), narrowed to single precision.
float TextToFloat(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// Settings-file candidates in probe order: directory, what the file is named after, ending.
enum class NamedAfter { kDataId, kDeviceType };
struct Candidate {
  const char* directory;
  NamedAfter named_after;
  const char* ending;
};
// clang-format off
constexpr Candidate kCandidates[] = {
    {"./ini/",        NamedAfter::kDataId,     ".yaml"},
    {"./ini/",        NamedAfter::kDataId,     ".ini"},
    {"./ini/",        NamedAfter::kDeviceType, ".yaml"},
    {"./ini/",        NamedAfter::kDeviceType, ".ini"},
    {"./ini/norvel/", NamedAfter::kDataId,     ".yaml"},
    {"./ini/norvel/", NamedAfter::kDataId,     ".ini"},
    {"./ini/norvel/", NamedAfter::kDeviceType, ".yaml"},
    {"./ini/norvel/", NamedAfter::kDeviceType, ".ini"},
};
// clang-format on

constexpr char kYamlEnding[] = ".yaml";
constexpr char kIniEnding[] = ".ini";
constexpr char kAiSection[] = "AI";
constexpr char kAlarmSection[] = "ALARM";

// The bytes of the settings file `name`, opened without waiting (a FIFO with no writer would hold
// the host's thread) and read up to kMostSettingsFileBytes, whatever size the file claims: a
// link to a device that never ends would otherwise grow the process without bound. A file that
// cannot be read raises ini_parser_error naming it, as the reader does for a missing one.
std::string ReadSettingsText(const std::string& name) {
  using boost::property_tree::ini_parser_error;
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw ini_parser_error(std::string("cannot open file: ") + std::strerror(errno), name, 0);
  struct stat status {};
  std::string why;
  if (fstat(fd, &status) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
  }
  std::string text;
  char buffer[65536];
  while (why.empty()) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
    } else if (text.size() + static_cast<std::size_t>(got) > kMostSettingsFileBytes) {
      why = "larger than " + std::to_string(kMostSettingsFileBytes >> 20) + " MiB";
    } else {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  if (!why.empty()) throw ini_parser_error("cannot open file: " + why, name, 0);
  return text;
}

// Whether the INI text `text` has a header line for `section`, with the reader's own rules for
// blanks, comments and brackets. The reader drops a section that has no keys, so an empty
// section leaves no trace in the tree; only the file itself tells it apart from a missing one.
bool HasSectionHeader(const std::string& text, const std::string& section,
                      const std::locale& locale) {
  std::istringstream in(text);
  in.imbue(locale);
  std::string line;
  while (std::getline(in, line)) {
    boost::algorithm::trim(line, locale);
    if (line.empty() || line[0] != '[') continue;
    const std::string::size_type end = line.find(']');
    if (end == std::string::npos) continue;
    if (boost::algorithm::trim_copy(line.substr(1, end - 1), locale) == section) return true;
  }
  return false;
}

// The entries of `section` of the tree read from `name`: none when the section's header stands
// alone in the file. A file without the section raises ptree_bad_path naming the file.
boost::optional<const ptree&> FindSection(const ptree& tree, const char* section,
                                          const std::string& name, const std::string& text,
                                          const std::locale& locale) {
  boost::optional<const ptree&> child = tree.get_child_optional(section);
  // A section in the tree always has entries; a childless node of that name is a key written
  // before the first header, which belongs to no section.
  if (child && !child->empty()) return child;
  if (HasSectionHeader(text, section, locale)) return boost::none;
  throw boost::property_tree::ptree_bad_path(name + ": No such node", ptree::path_type(section));
}

// The limit-rule maps of threshold-rule mode, in loading order: the keys of an entry that make
// up one rule and the suffix its alarm ID gets.
// clang-format off
constexpr RuleKeys kRuleKeys[] = {
    // value key    recovery key          level key         suffix
    {"UpValue",     "UpReconverValue",    "UpAlarmLevel",   "001"},  // first upper limit
    {"Up2Value",    "Up2ReconverValue",   "Up2AlarmLevel",  "002"},  // second upper limit
    {"LowValue",    "LowReconverValue",   "LowAlarmLevel",  "003"},  // first lower limit
    {"Low2Value",   "Low2ReconverValue",  "Low2AlarmLevel", "004"},  // second lower limit
};
// clang-format on

// The fields of a keyed alarm-ID entry that make up its joined ID text, in joining order.
constexpr const char* kKeyedIdFields[] = {"NMAlarmID", "ID", "SignalNumber"};

// The text of `value` when it is present and non-empty; asString() refuses arrays and objects
// with Json::LogicError, which is left to the caller.
bool NonEmptyText(const Json::Value& value, std::string& text) {
  if (value.isNull()) return false;
  text = value.asString();
  return !text.empty();
}

}  // namespace

void ReadSettingsMode(const Json::Value& settings, unsigned data_id, int& mode) {
  const Json::Value& app = settings["appSetting"];
  if (app.isNull() || app.type() != Json::objectValue) return;
  const Json::Value& b_mode = app["b_mode"];
  if (b_mode.isNull()) return;
  mode = TextToInt(b_mode.asString());
  Log("InitSetting " + std::to_string(data_id) + " b_mode_:" + std::to_string(mode));
}

std::string SelectSettingsFile(unsigned data_id, const std::string& device_type) {
  const std::string id = boost::lexical_cast<std::string>(data_id);
  for (const Candidate& candidate : kCandidates) {
    const std::string name = std::string(candidate.directory) +
                             (candidate.named_after == NamedAfter::kDataId ? id : device_type) +
                             candidate.ending;
    if (access(name.c_str(), F_OK) == 0) return name;
  }
  Log("data_id:" + id + " model:" + device_type + " b ini not found");
  return std::string();
}

void LoadFileSettings(unsigned data_id, const std::string& device_type, AiSignalMap& ai,
                      TextMap& alarm_ids) {
  const std::string name = SelectSettingsFile(data_id, device_type);
  Log("parse ini/yaml filename:" + name);
  if (EndsWith(name, kIniEnding)) {
    LoadSettingsFile(name, data_id, ai, alarm_ids);
  } else if (EndsWith(name, kYamlEnding)) {
    // No layout is defined for a ".yaml" file: the choice only shows the map as it stands.
    ReportAiSignalMap(data_id, ai);
  }
}

void LoadSettingsFile(const std::string& name, unsigned data_id, AiSignalMap& ai,
                      TextMap& alarm_ids) {
  const std::locale locale;
  ptree tree;
  const std::string text = ReadSettingsText(name);
  {
    std::istringstream in(text);
    in.imbue(locale);
    try {
      boost::property_tree::read_ini(in, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
      // The stream reader knows no file name; give it the one the file reader would.
      throw boost::property_tree::ini_parser_error(e.message(), name, e.line());
    }
  }

  if (boost::optional<const ptree&> section = FindSection(tree, kAiSection, name, text, locale)) {
    for (const ptree::value_type& line : *section) {
      const std::string& value = line.second.data();
      const std::string::size_type comma = value.find(',');
      if (comma == std::string::npos) {
        ai[line.first] = std::make_pair(value, value);
      } else {
        ai[line.first] = std::make_pair(value.substr(0, comma), value.substr(comma + 1));
      }
    }
  }

  if (boost::optional<const ptree&> section =
          FindSection(tree, kAlarmSection, name, text, locale)) {
    for (const ptree::value_type& line : *section) {
      const std::string& value = line.second.data();
      const std::string id = value.substr(0, value.find(','));
      alarm_ids[line.first] = id;
      Log("alarmSignalIdMap_ " + line.first + " : " + id);
    }
  }

  ReportAiSignalMap(data_id, ai);
}

void ReportAiSignalMap(unsigned data_id, const AiSignalMap& ai) {
  Log("AI " + std::to_string(data_id));
  for (const auto& entry : ai) {
    Log("first:" + entry.first + " second:" + entry.second.first + " name:" + entry.second.second);
  }
}

void LoadThresholdRules(const Json::Value& settings, ThresholdMap& up, ThresholdMap& up2,
                        ThresholdMap& low, ThresholdMap& low2) {
  ThresholdMap* const maps[] = {&up, &up2, &low, &low2};
  static_assert(sizeof maps / sizeof maps[0] == sizeof kRuleKeys / sizeof kRuleKeys[0],
                "one key row per rule map");
  // Re-applied settings start from no rules, so no alarm stays raised from before.
  for (ThresholdMap* map : maps) map->clear();

  const Json::Value& rules = settings["thresholdSetting"];
  if (rules.isNull() || rules.type() != Json::objectValue) return;
  for (const Json::Value& entry : rules) {
    if (entry.type() != Json::objectValue) continue;
    std::string id;
    if (!NonEmptyText(entry["ID"], id)) continue;
    std::string signal;
    if (!NonEmptyText(entry["SignalName"], signal)) continue;
    for (std::size_t i = 0; i < sizeof maps / sizeof maps[0]; ++i) {
      LoadThresholdRule(entry, signal, id, kRuleKeys[i], *maps[i]);
    }
  }
}

void LoadThresholdRule(const Json::Value& entry, const std::string& signal, const std::string& id,
                       const RuleKeys& keys, ThresholdMap& rules) {
  const Json::Value& value = entry[keys.value];
  const Json::Value& recover = entry[keys.recover];
  const Json::Value& level = entry[keys.level];
  if (value.isNull() || recover.isNull() || level.isNull()) return;
  std::string value_text, recover_text, level_text;
  if (!NonEmptyText(value, value_text) || !NonEmptyText(recover, recover_text) ||
      !NonEmptyText(level, level_text)) {
    return;
  }
  // The whole rule is replaced: a rule loaded again starts with its alarm cleared.
  rules[signal] = ThresholdEntry{id + keys.suffix, TextToFloat(value_text),
                                 TextToFloat(recover_text), false, TextToInt(level_text)};
}

void LoadKeyedAlarmIds(const Json::Value& settings, unsigned data_id,
                       std::map<std::string, int>& levels, std::map<std::string, float>& values,
                       TextMap& keyed_ids, TextMap& keyed_names) {
  // "here 1", "here 2" and "here " + key are a kept log format: logs already gathered from
  // installed units, and whatever reads them, know the keyed alarm-ID load by exactly these
  // lines, so they stay word for word however little they say (the configuration tests pin them).
  Log("here 1");
  const Json::Value& keyed = settings["thresholdSetting"];
  if (keyed.isNull()) return;
  Log("here 2");
  // Only an object has keyed members; the elements of an array carry no signal key.
  if (keyed.type() != Json::objectValue) return;
  for (Json::Value::const_iterator it = keyed.begin(); it != keyed.end(); ++it) {
    const std::string key = it.name();
    Log("here " + key);
    const Json::Value& entry = *it;
    if (entry.type() != Json::objectValue) continue;
    const Json::Value& signal = entry["SignalName"];
    if (!signal.isNull()) keyed_names[key] = signal.asString();
    std::string joined;
    for (const char* field : kKeyedIdFields) {
      const Json::Value& part = entry[field];
      if (part.isNull()) {
        Log(std::to_string(data_id) + " " + field + " is missing");
      } else {
        joined += part.asString();
      }
      joined += ';';
    }
    // The level and value in the stream's default format, whatever the process's locale.
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "velmar:" << key << ":" << joined << " level:" << levels[key]
         << " value:" << values[key];
    Log(line.str());
    keyed_ids[key] = joined;
  }
}

}  // namespace morla
