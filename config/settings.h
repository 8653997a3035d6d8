// The device's configuration: the settings mode, the INI settings file of configuration-file
// mode and the limit rules and alarm IDs of the JSON settings value.
//
// All functions run inside InitSetting on the host's calling thread and fill containers that the
// device owns. Log lines go to standard output, one flushed line each. Errors of the INI reader
// (boost::property_tree::ini_parser_error, ptree_bad_path) and of jsoncpp are not caught: they
// reach the host, leaving the containers as they were at that moment.
#ifndef CONFIG_SETTINGS_H_
#define CONFIG_SETTINGS_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "speed/counted_nodes.h"

namespace morla {

// The largest INI settings file the module reads; a larger one (or one that is no regular file)
// raises ini_parser_error. The example INI file with every alarm is 8 KiB.
constexpr std::size_t kMostSettingsFileBytes = std::size_t{4} << 20;  // 4 MiB

// Settings modes (b_mode_).
constexpr int kFileMode = 1;     // INI settings file: alarm IDs and analog signals
constexpr int kKeyedIdMode = 3;  // alarm IDs keyed by signal, from "thresholdSetting"
constexpr int kRuleMode = 5;     // the module's own limit rules, from "thresholdSetting"

// One limit rule of threshold-rule mode.
struct ThresholdEntry {
  std::string alarmId;
  float limitValue = 0;
  float recoverValue = 0;
  bool raised = false;  // written only by the threshold-map check
  int alarmLevel = 0;
};

// Ordered by byte-wise key order, which is also the order of every report. The comparator is
// transparent, so catalogue names (C strings) are looked up without building a std::string.
// The rounds keep where they found the entries of these maps, so the maps count their elements'
// changes (speed/counted_nodes.h).
// Signal name -> rule.
using ThresholdMap = std::map<std::string, ThresholdEntry, std::less<>,
                              CountingAllocator<std::pair<const std::string, ThresholdEntry>>>;
// Analog signal name -> (signal ID, display name).
using AiSignalMap =
    std::map<std::string, std::pair<std::string, std::string>, std::less<>,
             CountingAllocator<std::pair<const std::string, std::pair<std::string, std::string>>>>;
using TextMap = std::map<std::string, std::string, std::less<>,
                         CountingAllocator<std::pair<const std::string, std::string>>>;

// Reads "appSetting" / "b_mode" into `mode` (its text as a base-10 integer, 0 without digits) and
// logs it; leaves `mode` alone when "appSetting" is not an object or "b_mode" is null. A "b_mode"
// that is an array or an object raises Json::LogicError before `mode` changes.
void ReadSettingsMode(const Json::Value& settings, unsigned data_id, int& mode);

// The first settings-file candidate that exists under ./ini/ or ./ini/norvel/ (relative to the
// working directory), named after the data id or the device type, ".yaml" before ".ini"; "" after
// logging the not-found line when none exists.
std::string SelectSettingsFile(unsigned data_id, const std::string& device_type);

// Configuration-file mode: selects the settings file, logs the choice, reads an ".ini" file into
// the two maps and reports `ai` (also for a ".yaml" choice, which is not read).
void LoadFileSettings(unsigned data_id, const std::string& device_type, AiSignalMap& ai,
                      TextMap& alarm_ids);

// Reads the [AI] and [ALARM] sections of the INI file `name` into the maps, adding or replacing
// entries, then reports `ai`. Both sections must be in the file; one whose header has no lines
// under it is empty. Raises ini_parser_error (file and line in its text) before any map changes,
// and ptree_bad_path naming the file when a section is missing, after [AI] is stored if [ALARM]
// is the missing one.
void LoadSettingsFile(const std::string& name, unsigned data_id, AiSignalMap& ai,
                      TextMap& alarm_ids);

// Logs "AI <data id>" and one line per entry of `ai` in key order.
void ReportAiSignalMap(unsigned data_id, const AiSignalMap& ai);

// Threshold-rule mode: empties the four maps and fills them from the objects under
// "thresholdSetting", in member order. A member text that is an array or an object raises
// Json::LogicError, leaving the rules stored up to that point.
void LoadThresholdRules(const Json::Value& settings, ThresholdMap& up, ThresholdMap& up2,
                        ThresholdMap& low, ThresholdMap& low2);

// Where one rule map's rule is in a "thresholdSetting" entry: its value, recovery and level keys,
// and the suffix its alarm ID gets.
struct RuleKeys {
  const char* value;
  const char* recover;
  const char* level;
  const char* suffix;
};

// Fills the rule of `signal` in `rules` from one "thresholdSetting" entry, read at the keys of
// its row `keys`, when the entry has non-empty texts under all three keys.
void LoadThresholdRule(const Json::Value& entry, const std::string& signal, const std::string& id,
                       const RuleKeys& keys, ThresholdMap& rules);

// Keyed alarm-ID mode: fills the two keyed maps from the members of a "thresholdSetting" object
// and logs each entry with the host's level and value for its key (inserting 0 for a missing
// key). The maps are not emptied first. A member text that is an array or an object raises
// Json::LogicError, leaving the entries stored up to that point.
void LoadKeyedAlarmIds(const Json::Value& settings, unsigned data_id,
                       std::map<std::string, int>& levels, std::map<std::string, float>& values,
                       TextMap& keyed_ids, TextMap& keyed_names);

}  // namespace morla

#endif  // CONFIG_SETTINGS_H_
