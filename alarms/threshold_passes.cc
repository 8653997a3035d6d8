#include "alarms/threshold_passes.h"

#include <ctime>
#include <string_view>

#include "alarms/threshold_map_check.h"

namespace morla {

bool DeriveAlarmId(const std::string& signal_id, std::string& alarm_id) {
  if (signal_id.size() < 9) return false;
  alarm_id.assign(signal_id);
  alarm_id[3] = '6';
  alarm_id[8] = '1';
  return true;
}

std::string DerivedAlarmId(const std::string& signal_id) {
  std::string alarm_id;
  DeriveAlarmId(signal_id, alarm_id);
  return alarm_id;
}

void RunAnalogPass(Json::Value& document, const MemberIndex& index, DocumentHolders holders,
                   const AiSignalMap& ai, AnalogSlots& slots, ReportSettings& reports,
                   SMDVDevice& host) {
  // The map changes only with the settings: most rounds find every slot where the last one did.
  if (!slots.stamp.Matches(ai)) {
    MapStamp stamp;
    stamp.Take(ai);
    slots.slots.clear();
    slots.slots.reserve(ai.size());
    SlotCursor cursor;  // the map is in member order, so its slots are found in one walk
    for (const auto& entry : ai) slots.slots.push_back({&entry, cursor.Find(entry.first)});
    slots.stamp = stamp;
  }
  // One clock reading for the pass: its checks all belong to the round.
  const std::time_t now = std::time(nullptr);
  std::string alarm_id;  // reused: one buffer for the pass
  // The host's list gains at most one check per signal: reserved at that size once, instead of
  // growing by doubling to hold up to twice as many.
  host.rule_values_.reserve(host.rule_values_.size() + ai.size());
  const bool built = IndexCurrent(index, holders);
  // The kept entries, not a walk of the map: one device's map nodes lie all over the heap, and
  // with many devices each step from node to node is a cache miss. For the same reason each
  // signal's entry is asked for a few signals ahead of its use, and its display name and its place
  // in the host's list (which the host copies the name into) half as far ahead, once the entry
  // has come in: the misses then overlap instead of following one another. Hints only: nothing is
  // read or written through them.
  const std::vector<AnalogSlots::Slot>& kept = slots.slots;
  const std::size_t count = kept.size();
  constexpr std::size_t kAhead = 8;
  for (std::size_t k = 0; k < kAhead && k < count; ++k) __builtin_prefetch(&kept[k].entry->second);
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) __builtin_prefetch(&kept[k + kAhead].entry->second);
    if (k + kAhead / 2 < count) {
      __builtin_prefetch(kept[k + kAhead / 2].entry->second.second.data());
      // Within the capacity reserved above: the list has gained at most k checks of this pass.
      __builtin_prefetch(host.rule_values_.data() + host.rule_values_.size() + kAhead / 2, 1);
    }
    const auto& [name, signal] = *kept[k].entry;
    const int slot = kept[k].slot;
    float value;
    if (built && slot >= 0) {
      // The round's value without reading the member: one device's members lie all over the
      // heap, and with many devices each read is a cache miss.
      const std::optional<float> number = BuiltNumber(index, slot);
      if (!number) continue;
      value = *number;
    } else {
      const Json::Value& member =
          slot >= 0 && index[slot] != nullptr ? *index[slot] : document[name];
      if (!member.isNumeric()) continue;
      value = member.asFloat();
    }
    const std::string& signal_id = signal.first;
    if (!DeriveAlarmId(signal_id, alarm_id)) continue;
    host.CheckThreshold(alarm_id, signal.second, value, 1);
    CheckAOReport(reports, alarm_id, signal_id, value, now, host);
  }
}

namespace {

void CheckRules(const Json::Value& document, const MemberIndex& index, bool built,
                ThresholdMap& rules, bool upper, SMDVDevice& host) {
  for (auto& [signal, rule] : rules) {
    // A rule's slot is its name's, found once.
    if (rule.memberSlot == ThresholdEntry::kSlotUnknown) rule.memberSlot = DocumentSlot(signal);
    const int slot = rule.memberSlot;
    if (built && slot >= 0) {
      if (const std::optional<float> number = BuiltNumber(index, slot)) {
        CheckRule(signal, rule, upper, *number, host);
      }
      continue;
    }
    const Json::Value* member = slot >= 0 && index[slot] != nullptr
                                    ? index[slot]
                                    : document.find(signal.data(), signal.data() + signal.size());
    if (member != nullptr && member->isNumeric()) {
      CheckRule(signal, rule, upper, member->asFloat(), host);
    }
  }
}

}  // namespace

void RunRulePass(const Json::Value& document, const MemberIndex& index, DocumentHolders holders,
                 ThresholdMap& up, ThresholdMap& up2, ThresholdMap& low, ThresholdMap& low2,
                 SMDVDevice& host) {
  const bool built = IndexCurrent(index, holders);
  CheckRules(document, index, built, up, true, host);
  CheckRules(document, index, built, up2, true, host);
  CheckRules(document, index, built, low, false, host);
  CheckRules(document, index, built, low2, false, host);
}

}  // namespace morla
