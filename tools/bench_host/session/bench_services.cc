#include "tools/bench_host/session/bench_services.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/morla_data.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

Json::Value Args() { return Json::Value(Json::arrayValue); }

// Single-precision values go to the trace widened, with all their digits.
Json::Value Widened(float value) { return Json::Value(static_cast<double>(value)); }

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

template <typename Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], const char* key) {
  for (const Row& row : rows) {
    if (std::strcmp(row.key, key) == 0) return &row;
  }
  return nullptr;
}

}  // namespace

void BenchServices::SendSP(int code, const unsigned char* record, unsigned length, bool flag) {
  ++records_sent_;
  last_record_.assign(reinterpret_cast<const char*>(record), length);
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(code);
  args.append(Trace::Hex(record, length));
  args.append(length);
  args.append(flag);
  trace_->Call("SendSP", args);
}

void BenchServices::SaveDeviceHistory(const unsigned char* record, unsigned length) {
  if (history_ != nullptr && save_error_.empty()) {
    const std::string bytes(reinterpret_cast<const char*>(record), length);
    const RowKind kind = reloading_ ? RowKind::kReload : RowKind::kRound;
    if (history_->Save(data_id_, RecordTime(bytes), kind, record, length, &save_error_)) {
      ++records_saved_;
    } else if (save_error_.empty()) {
      save_error_ = "the history refused the record";
    }
  }
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(Trace::Hex(record, length));
  args.append(length);
  trace_->Call("SaveDeviceHistory", args);
}

void BenchServices::SaveOutage(long long started, int slave, const std::string& reason) {
  if (history_ == nullptr || !save_error_.empty()) return;
  if (!history_->SaveOutage(data_id_, slave, LocalTime(started), reason, &save_error_) &&
      save_error_.empty()) {
    save_error_ = "the history refused the failed round";
  }
}

void BenchServices::CheckThreshold(const std::string& id, const std::string& name, float value,
                                   int flag) {
  ++calls_.limit_checks;
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(id);
  args.append(name);
  args.append(Widened(value));
  args.append(flag);
  trace_->Call("CheckThreshold", args);
}

void BenchServices::CheckThresholdBool(int level, const std::string& text2,
                                       const std::string& text3, const std::string& text4,
                                       const std::string& text5, bool state,
                                       unsigned short sequence) {
  ++calls_.alarm_states;
  if (state) ++calls_.active_states;
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(level);
  args.append(text2);
  args.append(text3);
  args.append(text4);
  args.append(text5);
  args.append(state);
  args.append(sequence);
  trace_->Call("CheckThresholdBool", args);
}

bool BenchServices::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  if (trace_ != nullptr) {
    Json::Value args = Args();
    args.append(static_cast<Json::UInt64>(rules.size()));
    trace_->Call("DoBatchCheckThreshold", args);
  }
  return false;
}

void BenchServices::CheckAOReport(const std::string& signal_id, float value) {
  ++calls_.value_reports;
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(signal_id);
  args.append(Widened(value));
  trace_->Call("CheckAOReport", args);
}

int BenchServices::DeviceIoControl(int command, const void*, int input_length, void*,
                                   int output_length, int& /*result_length*/) {
  if (trace_ != nullptr) {
    Json::Value args = Args();
    args.append(command);
    args.append(input_length);
    args.append(output_length);
    trace_->Call("DeviceIoControl", args);
  }
  // The bench host has no command handling of its own: it accepts what the device passes on
  // and leaves the device's result length as the device set it.
  return 0;
}

namespace {

// Appends `n` in decimal, a field of unsigned digits zero-padded to `width`, as "%0*u" writes it.
template <typename Integer>
void AppendDecimal(std::string* text, Integer n, int width = 0) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
  for (int pad = width - static_cast<int>(end.ptr - digits); pad > 0; --pad) text->push_back('0');
  text->append(digits, end.ptr);
}

// Where the summary's words lie in a record, and the alarm rows with theirs: found once, as the
// catalogues never change.
struct SummaryLayout {
  int values[std::size(kSummaryValues)];  // record offset, -1 for a key no catalogue has
  int value_divisors[std::size(kSummaryValues)];
  const morla::EnumRow* states[std::size(kSummaryStates)];
  int state_offsets[std::size(kSummaryStates)];
  int alarms[morla::kAlarmCount];  // record offset of each catalogue row
};

const SummaryLayout& Layout() {
  static const SummaryLayout layout = [] {
    SummaryLayout l{};
    for (std::size_t i = 0; i < std::size(kSummaryValues); ++i) {
      const morla::NumericRow* row = FindRow(morla::kAnalogSignals, kSummaryValues[i].key);
      if (row == nullptr) row = FindRow(morla::kStatusNumbers, kSummaryValues[i].key);
      l.values[i] = row == nullptr ? -1 : morla::RecordOffset(row->block, row->reg);
      l.value_divisors[i] = row == nullptr ? 0 : row->divisor;
    }
    for (std::size_t i = 0; i < std::size(kSummaryStates); ++i) {
      l.states[i] = FindRow(morla::kStatusTexts, kSummaryStates[i].key);
      l.state_offsets[i] =
          l.states[i] == nullptr ? -1 : morla::RecordOffset(l.states[i]->block, l.states[i]->reg);
    }
    for (const morla::AlarmBlock& block : morla::kAlarmBlocks) {
      for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
        l.alarms[i] = morla::RecordOffset(block.first, morla::kAlarmCatalogue[i].reg);
      }
    }
    return l;
  }();
  return layout;
}

uint16_t WordAt(const std::string& record, int offset) {
  uint16_t word;
  std::memcpy(&word, record.data() + offset, sizeof word);
  return word;
}

}  // namespace

std::string RecordTime(const std::string& record) {
  if (record.size() < morla::kRecordSize) return std::string();
  ttime t;
  std::memcpy(&t, record.data() + offsetof(MORLA_Data_t, time), sizeof t);
  std::string text;
  text.reserve(24);
  AppendDecimal(&text, t.year, 4);
  text.push_back('-');
  AppendDecimal(&text, t.month, 2);
  text.push_back('-');
  AppendDecimal(&text, t.day, 2);
  text.push_back(' ');
  AppendDecimal(&text, t.hour, 2);
  text.push_back(':');
  AppendDecimal(&text, t.minute, 2);
  text.push_back(':');
  AppendDecimal(&text, t.second, 2);
  return text;
}

RoundView ViewOf(const std::string& record) {
  RoundView view;
  if (record.size() != morla::kRecordSize) return view;
  const SummaryLayout& layout = Layout();
  view.time = RecordTime(record);
  view.values.reserve(std::size(kSummaryValues));
  for (std::size_t i = 0; i < std::size(kSummaryValues); ++i) {
    const SummaryValue& v = kSummaryValues[i];
    KeyValue value{v.label, v.key, 0, v.unit};
    if (layout.values[i] >= 0) {
      value.value = morla::ConvertWord(WordAt(record, layout.values[i]), layout.value_divisors[i]);
    }
    view.values.push_back(value);
  }
  view.states.reserve(std::size(kSummaryStates));
  for (std::size_t i = 0; i < std::size(kSummaryStates); ++i) {
    const SummaryValue& s = kSummaryStates[i];
    const morla::EnumRow* row = layout.states[i];
    view.states.push_back(
        {s.label, s.key,
         row == nullptr ? "?"
                        : morla::TextOf(*row->texts, WordAt(record, layout.state_offsets[i]))});
  }
  for (int i = 0; i < morla::kAlarmCount; ++i) {
    if (WordAt(record, layout.alarms[i]) != 0)
      view.alarms.push_back(morla::kAlarmCatalogue[i].name);
  }
  return view;
}

namespace {

// Number's text, appended.
void AppendNumber(std::string* text, double value) {
  char digits[32];
  const std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
  if (end.ec == std::errc()) {
    text->append(digits, end.ptr);
  } else {
    // Beyond 31 characters: printf, which needs no bound.
    std::snprintf(digits, sizeof digits, "%.1f", value);
    text->append(digits);
  }
}

}  // namespace

std::string Number(double value) {
  std::string text;
  AppendNumber(&text, value);
  return text;
}

std::string RoundSummary(long round, const RoundView& view, const RoundCalls& calls) {
  std::string round_text;
  AppendDecimal(&round_text, round);
  std::string line;
  line.reserve(512);
  line += "round ";
  line += round_text;
  line += " at ";
  line += view.time;
  line += ':';
  const char* separator = " ";
  for (const KeyValue& v : view.values) {
    if (v.label[0] != '\0') {
      line += separator;
      line += v.label;
    }
    line += ' ';
    line += NumberText(v.value);
    line += ' ';
    line += v.unit;
    separator = ", ";
  }
  for (const KeyState& s : view.states) {
    line += separator;
    line += s.label;
    line += ' ';
    line += s.text;
  }
  line += "\nround ";
  line += round_text;
  line += " alarms: ";
  if (view.alarms.empty()) line += "none";
  for (std::size_t i = 0; i < view.alarms.size(); ++i) {
    if (i > 0) line += ", ";
    line += view.alarms[i];
  }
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
