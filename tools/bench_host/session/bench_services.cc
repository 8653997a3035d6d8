#include "tools/bench_host/session/bench_services.h"

#include <charconv>
#include <cstdio>

#include "tools/common/record_values.h"

namespace morla_tools {
namespace {

Json::Value Args() { return Json::Value(Json::arrayValue); }

// Single-precision values go to the trace widened, with all their digits.
Json::Value Widened(float value) { return Json::Value(static_cast<double>(value)); }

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

}  // namespace morla_tools
