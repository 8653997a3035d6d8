#include "tools/bench_host/outputs/round_view.h"

#include <charconv>
#include <cstring>
#include <iterator>

#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_glosses.h"

namespace morla_tools {
namespace {

// The key values of the summary, by the names the catalogues give them.
struct SummaryValue {
  const char* label;  // what the summary calls it
  const char* key;    // the signal's name
  const char* unit;
};

// clang-format off
constexpr SummaryValue kSummaryValues[] = {
    // label                     key             unit
    {"return air",               "1#回风温度",   "°C"},
    {"",                         "1#回风湿度",   "%"},
    {"supply air",               "1#出风温度",   "°C"},
    {"",                         "1#出风湿度",   "%"},
    {"set points",               "温度设定点",   "°C"},
    {"",                         "加湿设定点",   "%"},
};
constexpr SummaryValue kSummaryStates[] = {
    // label                     key                 unit
    {"unit",                     "系统开关机状态",   ""},
    {"supervision",              "监控开关机",       ""},
};
// clang-format on

// Where the summary's signals stand among the decoded values, found once, as the catalogues
// never change; -1 for a key no catalogue has.
struct SummaryLayout {
  int values[std::size(kSummaryValues)];
  int states[std::size(kSummaryStates)];
};

int IndexOf(const char* key, ValueKind kind) {
  const std::vector<RecordSignal>& signals = RecordSignals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].kind == kind && std::strcmp(signals[i].name, key) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const SummaryLayout& Layout() {
  static const SummaryLayout layout = [] {
    SummaryLayout l{};
    for (std::size_t i = 0; i < std::size(kSummaryValues); ++i) {
      l.values[i] = IndexOf(kSummaryValues[i].key, ValueKind::kNumber);
    }
    for (std::size_t i = 0; i < std::size(kSummaryStates); ++i) {
      l.states[i] = IndexOf(kSummaryStates[i].key, ValueKind::kState);
    }
    return l;
  }();
  return layout;
}

// Appends `n` in decimal.
template <typename Integer>
void AppendDecimal(std::string* text, Integer n) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
  text->append(digits, end.ptr);
}

// The chosen members of `decoded` into `view`.
void ChosenInto(const RecordValues& decoded, const std::vector<std::string>& chosen,
                RoundView* view) {
  for (const std::string& name : chosen) {
    const RecordValue* v = decoded.Find(name);
    if (v == nullptr) continue;
    switch (v->kind()) {
      case ValueKind::kNumber:
        view->values.push_back({v->name(), v->name(), v->value, v->unit()});
        break;
      case ValueKind::kState:
        view->states.push_back({v->name(), v->name(), v->text});
        break;
      case ValueKind::kAlarm:
        // As the document shows an alarm member.
        view->states.push_back({v->name(), v->name(), v->active() ? "告警" : "正常"});
        break;
    }
  }
}

}  // namespace

RoundView ViewOf(const RecordValues& decoded, const std::vector<std::string>* chosen) {
  RoundView view;
  if (decoded.empty()) return view;
  if (chosen != nullptr && !chosen->empty()) {
    view.time = decoded.time;
    ChosenInto(decoded, *chosen, &view);
    for (const RecordValue& v : decoded.values) {
      if (v.active()) view.alarms.push_back(v.name());
    }
    return view;
  }
  const SummaryLayout& layout = Layout();
  view.time = decoded.time;
  view.values.reserve(std::size(kSummaryValues));
  for (std::size_t i = 0; i < std::size(kSummaryValues); ++i) {
    const SummaryValue& v = kSummaryValues[i];
    const int at = layout.values[i];
    view.values.push_back(
        {v.label, v.key, at < 0 ? 0 : decoded.values[static_cast<std::size_t>(at)].value, v.unit});
  }
  view.states.reserve(std::size(kSummaryStates));
  for (std::size_t i = 0; i < std::size(kSummaryStates); ++i) {
    const SummaryValue& s = kSummaryStates[i];
    const int at = layout.states[i];
    view.states.push_back(
        {s.label, s.key, at < 0 ? "?" : decoded.values[static_cast<std::size_t>(at)].text});
  }
  for (const RecordValue& v : decoded.values) {
    if (v.active()) view.alarms.push_back(v.name());
  }
  return view;
}

RoundView ViewOf(std::string_view record) { return ViewOf(DecodeRecord(record)); }

namespace {

// `name`, and with `english` its English gloss after it when it has one.
void AppendName(std::string* line, const char* name, bool english) {
  *line += name;
  if (!english) return;
  const std::string_view gloss = GlossOf(name);
  if (gloss.empty()) return;
  *line += " (";
  line->append(gloss.data(), gloss.size());
  *line += ')';
}

// The view's active alarms by name, "none" without one.
void AppendAlarms(std::string* line, const RoundView& view, bool english) {
  if (view.alarms.empty()) *line += "none";
  for (std::size_t i = 0; i < view.alarms.size(); ++i) {
    if (i > 0) *line += ", ";
    AppendName(line, view.alarms[i], english);
  }
}

}  // namespace

std::string RoundSummary(long round, const RoundView& view, const RoundCalls& calls, bool english) {
  std::string round_text;
  AppendDecimal(&round_text, round);
  std::string line;
  line.reserve(512);
  line += "round ";
  line += round_text;
  line += " at ";
  // The one time format of every line, as a failed round's.
  line += LocalIsoTime(view.time);
  line += ':';
  const char* separator = " ";
  for (const KeyValue& v : view.values) {
    if (v.label[0] != '\0') {
      line += separator;
      AppendName(&line, v.label, english);
    }
    line += ' ';
    line += NumberText(v.value);
    if (v.unit[0] != '\0') {
      line += ' ';
      line += v.unit;
    }
    separator = ", ";
  }
  for (const KeyState& s : view.states) {
    line += separator;
    AppendName(&line, s.label, english);
    line += ' ';
    line += s.text;
  }
  line += "\nround ";
  line += round_text;
  line += " alarms: ";
  AppendAlarms(&line, view, english);
  line += "\nround ";
  line += round_text;
  line += " reported: ";
  AppendDecimal(&line, calls.alarm_states);
  line += " alarm states (";
  AppendDecimal(&line, calls.active_states);
  line += " active), ";
  AppendDecimal(&line, calls.limit_checks);
  line += " limit checks, ";
  AppendDecimal(&line, calls.value_reports);
  line += " value reports\n";
  return line;
}

}  // namespace morla_tools
