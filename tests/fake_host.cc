#include "tests/fake_host.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "control/commands.h"

namespace morla_test {

void RecordingHost::SendSP(int code, const unsigned char* record, unsigned length, bool flag) {
  events_->push_back("SendSP");
  sent.push_back(SendSPCall{code, std::vector<unsigned char>(record, record + length), flag});
}

void RecordingHost::SaveDeviceHistory(const unsigned char* record, unsigned length) {
  events_->push_back("SaveDeviceHistory");
  histories.emplace_back(record, record + length);
}

void RecordingHost::CheckThreshold(const std::string& id, const std::string& name, float value,
                                   int flag) {
  events_->push_back("CheckThreshold");
  thresholds.push_back(ThresholdCall{id, name, value, flag});
  if (on_threshold) on_threshold(id);
}

void RecordingHost::CheckThresholdBool(int level, const std::string& text2,
                                       const std::string& text3, const std::string& text4,
                                       const std::string& text5, bool state,
                                       unsigned short sequence) {
  events_->push_back("CheckThresholdBool");
  bool_checks.push_back(BoolCheckCall{level, text2, text3, text4, text5, state, sequence});
}

bool RecordingHost::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  events_->push_back("DoBatchCheckThreshold");
  batches.push_back(rules.size());
  return batch_result;
}

void RecordingHost::CheckAOReport(const std::string& signal_id, float value) {
  events_->push_back("CheckAOReport");
  reports.push_back(ReportCall{signal_id, value});
}

int RecordingHost::DeviceIoControl(int command, const void* input, int input_length, void*,
                                   int output_length, int&) {
  events_->push_back("DeviceIoControl");
  std::string bytes;
  if (input != nullptr && input_length > 0) {
    bytes.assign(static_cast<const char*>(input), static_cast<std::size_t>(input_length));
  }
  io_calls.push_back(IoCall{command, bytes, input_length, output_length});
  return io_result;
}

DeviceTest::DeviceTest() {
  device.InstallHostServices(&host);
  device.InstallModbusLink(&link);
}

DeviceTest::~DeviceTest() {
  device.InstallHostServices(nullptr);
  device.InstallModbusLink(nullptr);
}

void DeviceTest::SetRegisters(const std::map<int, uint16_t>& registers) {
  std::fill(std::begin(link.registers), std::end(link.registers), 0);
  for (const auto& [reg, value] : registers) link.registers[reg] = value;
}

Json::Value& DeviceTest::HostsDocument() {
  Json::Value* address = nullptr;
  int length = 0;
  CaptureStdout([&] {
    EXPECT_EQ(device.DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0, &address,
                                     sizeof address, length),
              0);
  });
  EXPECT_EQ(address, &device.document_());
  return *address;
}

SPModbus::Outcome DeviceTest::RunRound() {
  device.RefreshStatus();
  return device.ServeRequests();
}

}  // namespace morla_test
