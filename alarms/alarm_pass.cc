#include "alarms/alarm_pass.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "presentation/alarm_catalogue.h"
#include "speed/name_order.h"

namespace morla {

namespace {

// Every register alarm of the unit is reported at this level.
constexpr int kAlarmLevel = 2;

// Each catalogue alarm's entry of the map, found in one walk over both in name order.
void FindEntries(const TextMap& alarm_ids,
                 std::array<const TextMap::value_type*, kAlarmCount>& entries) {
  entries.fill(nullptr);
  auto entry = alarm_ids.begin();
  for (const NamedAlarm& alarm : kAlarmsByName) {
    int order = -1;
    while (entry != alarm_ids.end() && (order = CompareNames(entry->first, alarm.name)) < 0) {
      ++entry;
    }
    if (entry == alarm_ids.end()) break;
    if (order == 0) entries[alarm.row] = &*entry;
  }
}

}  // namespace

void RunAlarmPass(const MORLA_Data_t& image, const TextMap& alarm_ids, SMDVDevice& host) {
  AlarmEntries found;
  RunAlarmPass(image, alarm_ids, found, host);
}

void RunAlarmPass(const MORLA_Data_t& image, const TextMap& alarm_ids, AlarmEntries& found,
                  SMDVDevice& host) {
  // The map changes only with the settings: most rounds find every entry where the last one did.
  const auto& entries = found.Of(alarm_ids, FindEntries);
  // Which alarms are reported, read for all of them before the first report, in a loop of loads
  // alone with no call to the host between them (cache misses: speed/stamped_view.h).
  bool reported[kAlarmCount];
  for (int i = 0; i < kAlarmCount; ++i) {
    reported[i] = entries[i] != nullptr && !entries[i]->second.empty();
  }

  uint16_t snapshot[kLargestBlockCount];
  for (const AlarmBlock& alarm_block : kAlarmBlocks) {
    const RegisterBlock& block = *BlockStartingAt(alarm_block.first);
    // The whole block at once, so its alarms are judged on one consistent copy.
    CopyBlock(image, block, snapshot);
    for (int i = alarm_block.first_row; i < alarm_block.first_row + alarm_block.rows; ++i) {
      if (!reported[i]) continue;
      // The map's key is the alarm's name, byte for byte: passed as it is, with no copy.
      const std::string& name = entries[i]->first;
      const std::string& alarm_id = entries[i]->second;
      const AlarmRow& row = kAlarmCatalogue[i];
      const bool active = snapshot[row.reg - block.first] != 0;
      host.CheckThresholdBool(kAlarmLevel, alarm_id, alarm_id, name, name, active,
                              host.check_sequence_);
      // Only reported alarms are numbered, so the numbers of one pass have no gaps; the
      // counter is 16 bits and wraps from 65535 to 0.
      ++host.check_sequence_;
    }
  }
}

}  // namespace morla
