#include "tools/bench_host/outputs/state_message.h"

#include <json/json.h>

#include <algorithm>
#include <map>

#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/number_text.h"
#include "tools/common/record_values.h"

namespace morla_tools {
namespace {

// Stands in for an object in the round's text until that object's text takes its place; a
// member's name and a string value come escaped, so the text can hold this sequence nowhere
// else.
constexpr char kPlaceholder[] = "\x01";

std::string Quoted(const char* text) { return ToolJson(Json::Value(text)); }

// The three objects a round's text holds placeholders for, and how each placeholder reads.
struct Spliced {
  const char* name;
  std::string member;       // the name, quoted, and the colon
  std::string placeholder;  // the member with the placeholder as its value
};

const std::vector<Spliced>& SplicedMembers() {
  static const std::vector<Spliced> members = [] {
    std::vector<Spliced> all;
    for (const char* name : {"values", "units", "states"}) {
      const std::string member = Quoted(name) + ":";
      all.push_back({name, member, member + Quoted(kPlaceholder)});
    }
    return all;
  }();
  return members;
}

// The round's text with each member's placeholder replaced by its object's text, in one copy.
std::string WithObjects(const std::string& text, const std::vector<Spliced>& members,
                        const std::string* const objects[]) {
  struct Cut {
    std::size_t at, length;
    const std::string* object;
  };
  std::vector<Cut> cuts;
  std::size_t size = text.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t at = text.find(members[i].placeholder);
    if (at == std::string::npos) continue;
    const std::size_t member = members[i].member.size();
    cuts.push_back({at + member, members[i].placeholder.size() - member, objects[i]});
    size += objects[i]->size();
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });
  std::string whole;
  whole.reserve(size);
  std::size_t from = 0;
  for (const Cut& cut : cuts) {
    whole.append(text, from, cut.at - from);
    whole += *cut.object;
    from = cut.at + cut.length;
  }
  whole.append(text, from, std::string::npos);
  return whole;
}

}  // namespace

StateMessageWriter::StateMessageWriter(const FittedSignals& fitted) {
  // A name given twice keeps its last signal's value, as an object member assigned twice does.
  std::map<std::string, std::size_t> values, states;
  Json::Value units(Json::objectValue);
  const std::vector<RecordSignal>& signals = RecordSignals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const RecordSignal& s = signals[i];
    if (!fitted.Has(s.name)) continue;
    if (s.kind == ValueKind::kNumber) {
      values[s.name] = i;
      if (*s.unit != '\0') units[s.name] = s.unit;
    } else if (s.kind == ValueKind::kState) {
      states[s.name] = i;
    }
  }
  for (const auto& [name, i] : values) values_.push_back(Member{i, Quoted(name.c_str()) + ":"});
  for (const auto& [name, i] : states) states_.push_back(Member{i, Quoted(name.c_str()) + ":"});
  units_ = ToolJson(units);
}

bool StateMessageWriter::Refresh(const RoundResult& round, std::vector<Member>* members) {
  bool changed = false;
  for (Member& m : *members) {
    const RecordValue& v = round.values.values[m.signal];
    if (m.written && m.word == v.word) continue;
    m.value = v.kind() == ValueKind::kNumber
                  ? Json::valueToString(ReadableNumber(v.value), kJsonPrecision)
                  : Quoted(v.text);
    m.word = v.word;
    m.written = true;
    changed = true;
  }
  return changed;
}

std::string StateMessageWriter::ObjectText(const std::vector<Member>& members) {
  std::size_t size = 2;
  for (const Member& m : members) size += m.name.size() + m.value.size() + 1;
  std::string text;
  text.reserve(size);
  text += '{';
  for (const Member& m : members) {
    if (text.size() > 1) text += ',';
    text += m.name;
    text += m.value;
  }
  text += '}';
  return text;
}

std::string StateMessageWriter::Message(const RoundResult& round) {
  if (!round.ok() || round.values.values.size() != RecordSignals().size()) {
    return ToolJson(RoundJson(round));
  }
  Json::Value state = RoundJson(round, nullptr, false);
  const std::vector<Spliced>& spliced = SplicedMembers();
  for (const Spliced& member : spliced) state[member.name] = kPlaceholder;
  if (Refresh(round, &values_) || values_text_.empty()) values_text_ = ObjectText(values_);
  if (Refresh(round, &states_) || states_text_.empty()) states_text_ = ObjectText(states_);
  const std::string* const objects[] = {&values_text_, &units_, &states_text_};
  return WithObjects(ToolJson(state), spliced, objects);
}

std::string StateMessage(const RoundResult& round, const FittedSignals& fitted) {
  return StateMessageWriter(fitted).Message(round);
}

}  // namespace morla_tools
