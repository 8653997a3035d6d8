#include "alarms/threshold_passes.h"

#include <optional>
#include <string_view>
#include <utility>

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

namespace {

// Each entry of the map with its slot. The map is in member order, so the slots are found in one
// walk over the document's names.
template <typename Map, typename Slot>
void FindSlots(Map& map, std::vector<Slot>& slots) {
  slots.clear();
  slots.reserve(map.size());
  SlotCursor cursor;
  for (auto& entry : map) {
    Slot slot{};
    slot.entry = &entry;
    slot.slot = cursor.Find(entry.first);
    slots.push_back(std::move(slot));
  }
}

// The value of the analog signal `name` in `slot`, when the document holds it as a number.
std::optional<float> AnalogValue(DocumentCache& document, bool trusted, int slot,
                                 const std::string& name) {
  if (trusted && slot >= 0) return document.BuiltNumberOf(slot);
  Json::Value* kept = slot >= 0 ? document.Member(slot) : nullptr;
  const Json::Value& member = kept != nullptr ? *kept : document.document()[name];
  if (!member.isNumeric()) return std::nullopt;
  return member.asFloat();
}

// The same for a rule's signal, which the document lacking it does not gain.
std::optional<float> RuleValue(const DocumentCache& document, bool trusted, int slot,
                               const std::string& name) {
  if (trusted && slot >= 0) return document.BuiltNumberOf(slot);
  const Json::Value* member = slot >= 0 ? document.Member(slot) : nullptr;
  if (member == nullptr) member = document.document().find(name.data(), name.data() + name.size());
  if (member == nullptr || !member->isNumeric()) return std::nullopt;
  return member->asFloat();
}

// The host's limit check and the report check of one analog signal; `alarm_id` is the pass's
// buffer.
void CheckAnalog(const AiSignalMap::value_type& entry, float value, std::string& alarm_id,
                 ReportSettings& reports, SMDVDevice& host) {
  const auto& [signal_id, display_name] = entry.second;
  if (!DeriveAlarmId(signal_id, alarm_id)) return;
  host.CheckThreshold(alarm_id, display_name, value, 1);
  // Most devices have no report settings: no call per signal then.
  if (!reports.empty()) ReportValueIfDue(reports, alarm_id, signal_id, value, host);
}

void CheckRules(const DocumentCache& document, bool trusted, ThresholdMap& rules,
                StampedView<std::vector<RuleSlot>>& view, const RuleCheck& check) {
  for (RuleSlot& kept : view.Of(rules, FindSlots<ThresholdMap, RuleSlot>)) {
    auto& [signal, rule] = *kept.entry;
    if (const std::optional<float> value = RuleValue(document, trusted, kept.slot, signal)) {
      CheckRule(check, signal, rule, kept.memo, *value);
    }
  }
}

}  // namespace

void RunAnalogPass(DocumentCache& document, const AiSignalMap& ai, AnalogSlots& slots,
                   ReportSettings& reports, SMDVDevice& host) {
  // The map changes only with the settings: most rounds find every slot where the last one did.
  const std::vector<AnalogSlot>& kept = slots.Of(ai, FindSlots<const AiSignalMap, AnalogSlot>);
  // The host's list gains at most one check per signal: reserved at that size once, instead of
  // growing by doubling to hold up to twice as many.
  host.rule_values_.reserve(host.rule_values_.size() + ai.size());
  const bool trusted = document.IndexTrusted();
  std::string alarm_id;  // reused: one buffer for the pass
  // Each entry is asked for a few signals ahead of its use, and its display name and its place
  // in the host's list (which the host copies the name into) half as far ahead, once the entry
  // has come in (cache misses: speed/stamped_view.h). Hints only: nothing is read or written
  // through them.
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
    const AiSignalMap::value_type& entry = *kept[k].entry;
    if (const std::optional<float> value =
            AnalogValue(document, trusted, kept[k].slot, entry.first)) {
      CheckAnalog(entry, *value, alarm_id, reports, host);
    }
  }
}

void RunRulePass(DocumentCache& document, RuleMaps rules, RuleSlots& slots, SMDVDevice& host) {
  const bool trusted = document.IndexTrusted();
  // The locale's decimal point read once for the pass's texts.
  const RuleCheck upper{true, DecimalPoint(), host};
  const RuleCheck lower{false, upper.point, host};
  CheckRules(document, trusted, rules.up, slots.up, upper);
  CheckRules(document, trusted, rules.up2, slots.up2, upper);
  CheckRules(document, trusted, rules.low, slots.low, lower);
  CheckRules(document, trusted, rules.low2, slots.low2, lower);
}

}  // namespace morla
