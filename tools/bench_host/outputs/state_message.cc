#include "tools/bench_host/outputs/state_message.h"

#include <json/json.h>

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

// Puts `object` where the round's text holds the placeholder of `member`.
void Splice(std::string* text, const Spliced& member, const std::string& object) {
  const std::size_t at = text->find(member.placeholder);
  if (at == std::string::npos) return;
  text->replace(at + member.member.size(), member.placeholder.size() - member.member.size(),
                object);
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

void StateMessageWriter::Refresh(const RoundResult& round, std::vector<Member>* members) {
  for (Member& m : *members) {
    const RecordValue& v = round.values.values[m.signal];
    if (m.written && m.word == v.word) continue;
    m.value = v.kind() == ValueKind::kNumber
                  ? Json::valueToString(ReadableNumber(v.value), kJsonPrecision)
                  : Quoted(v.text);
    m.word = v.word;
    m.written = true;
  }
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
  Json::Value state = RoundJson(round);
  if (!round.ok() || round.values.values.size() != RecordSignals().size()) {
    return ToolJson(state);
  }
  const std::vector<Spliced>& spliced = SplicedMembers();
  for (const Spliced& member : spliced) state[member.name] = kPlaceholder;
  std::string text = ToolJson(state);
  Refresh(round, &values_);
  Refresh(round, &states_);
  Splice(&text, spliced[0], ObjectText(values_));
  Splice(&text, spliced[1], units_);
  Splice(&text, spliced[2], ObjectText(states_));
  return text;
}

std::string StateMessage(const RoundResult& round, const FittedSignals& fitted) {
  return StateMessageWriter(fitted).Message(round);
}

}  // namespace morla_tools
