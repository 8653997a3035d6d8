#include "tools/bench_host.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "alarms/alarm_catalogue.h"
#include "common/morla_data.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"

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

uint16_t Word(const std::string& record, int block_first, int reg) {
  const int offset = morla::RecordOffset(block_first, reg);
  if (offset < 0 || record.size() < morla::kRecordSize) return 0;
  uint16_t word;
  std::memcpy(&word, record.data() + offset, sizeof word);
  return word;
}

template <typename Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], const char* key) {
  for (const Row& row : rows) {
    if (std::strcmp(row.key, key) == 0) return &row;
  }
  return nullptr;
}

std::string NumberText(const std::string& record, const char* key) {
  const morla::NumericRow* row = FindRow(morla::kAnalogSignals, key);
  if (row == nullptr) row = FindRow(morla::kStatusNumbers, key);
  if (row == nullptr) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                morla::ConvertWord(Word(record, row->block, row->reg), row->divisor));
  return text;
}

std::string StateText(const std::string& record, const char* key) {
  const morla::EnumRow* row = FindRow(morla::kStatusTexts, key);
  if (row == nullptr) return "?";
  return morla::TextOf(*row->texts, Word(record, row->block, row->reg));
}

}  // namespace

void BenchHost::SendSP(int code, const unsigned char* record, unsigned length, bool flag) {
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

void BenchHost::SaveDeviceHistory(const unsigned char* record, unsigned length) {
  history_error_.clear();
  if (history_ != nullptr) {
    const std::string bytes(reinterpret_cast<const char*>(record), length);
    if (!history_->Save(data_id_, RecordTime(bytes), record, length, &history_error_)) {
      std::cerr << "morla-host: " << history_error_ << std::endl;
    }
  }
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(Trace::Hex(record, length));
  args.append(length);
  trace_->Call("SaveDeviceHistory", args);
}

void BenchHost::CheckThreshold(const std::string& id, const std::string& name, float value,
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

void BenchHost::CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                                   const std::string& text4, const std::string& text5, bool state,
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

bool BenchHost::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  if (trace_ != nullptr) {
    Json::Value args = Args();
    args.append(static_cast<Json::UInt64>(rules.size()));
    trace_->Call("DoBatchCheckThreshold", args);
  }
  return false;
}

void BenchHost::CheckAOReport(const std::string& signal_id, float value) {
  ++calls_.value_reports;
  if (trace_ == nullptr) return;
  Json::Value args = Args();
  args.append(signal_id);
  args.append(Widened(value));
  trace_->Call("CheckAOReport", args);
}

int BenchHost::DeviceIoControl(int command, const void*, int input_length, void*, int output_length,
                               int& /*result_length*/) {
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

std::string RecordTime(const std::string& record) {
  if (record.size() < morla::kRecordSize) return std::string();
  ttime t;
  std::memcpy(&t, record.data() + offsetof(MORLA_Data_t, time), sizeof t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year},
                unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                unsigned{t.second});
  return text;
}

std::string RoundSummary(long round, const std::string& record, const RoundCalls& calls) {
  std::string line = "round " + std::to_string(round) + " at " + RecordTime(record) + ":";
  const char* separator = " ";
  for (const SummaryValue& v : kSummaryValues) {
    if (v.label[0] != '\0') {
      line += separator;
      line += v.label;
    }
    line += " " + NumberText(record, v.key) + " " + v.unit;
    separator = ", ";
  }
  for (const SummaryValue& s : kSummaryStates) {
    line += separator;
    line += std::string(s.label) + " " + StateText(record, s.key);
  }
  std::string alarms;
  for (const morla::AlarmBlock& block : morla::kAlarmBlocks) {
    for (int i = block.first_row; i < block.first_row + block.rows; ++i) {
      const morla::AlarmRow& alarm = morla::kAlarmCatalogue[i];
      if (Word(record, block.first, alarm.reg) == 0) continue;
      if (!alarms.empty()) alarms += ", ";
      alarms += alarm.name;
    }
  }
  line += "\nround " + std::to_string(round) + " alarms: " + (alarms.empty() ? "none" : alarms);
  line += "\nround " + std::to_string(round) + " reported: " + std::to_string(calls.alarm_states) +
          " alarm states (" + std::to_string(calls.active_states) + " active), " +
          std::to_string(calls.limit_checks) + " limit checks, " +
          std::to_string(calls.value_reports) + " value reports";
  return line + "\n";
}

}  // namespace morla_tools
