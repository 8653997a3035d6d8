#include "tests/fake_host.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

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
}

void RecordingHost::CheckThresholdBool(int level, const std::string& text2,
                                       const std::string& text3, const std::string& text4,
                                       const std::string& text5, bool state,
                                       unsigned short sequence) {
  events_->push_back("CheckThresholdBool");
  bools.push_back(BoolCall{level, text2, text3, text4, text5, state, sequence});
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

void ScriptedLink::Requested(const ModbusRequest& request) {
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      events_->push_back("modbus_read_registers");
      break;
    case ModbusRequest::kWriteSingle:
      events_->push_back("modbus_write_register");
      break;
    case ModbusRequest::kWriteMultiple:
      events_->push_back("modbus_write_registers");
      break;
  }
  requests.push_back(request);
}

void ScriptedLink::OpenPort() {
  events_->push_back("OpenPort");
  ++opens;
}

void ScriptedLink::Reset() {
  events_->push_back("Reset");
  ++resets;
}

bool ScriptedLink::Transact(const ModbusRequest& request, unsigned short* response,
                            std::string* error) {
  transactions.push_back(request);
  if (fail && fail(request)) {
    *error = "timed out";
    return false;
  }
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      for (int i = 0; i < request.count; ++i) {
        const auto it = registers.find(request.address + i);
        response[i] = it == registers.end() ? 0 : it->second;
      }
      return true;
    case ModbusRequest::kWriteSingle:
      registers[request.address] = request.values.at(0);
      response[0] = request.values.at(0);
      break;
    case ModbusRequest::kWriteMultiple:
      for (int i = 0; i < request.count; ++i) registers[request.address + i] = request.values[i];
      response[0] = 16;
      response[1] = static_cast<unsigned short>(request.count);
      break;
  }
  if (echo) echo(request, response);
  return true;
}

DeviceTest::DeviceTest() {
  device.InstallHostServices(&host);
  device.InstallModbusLink(&link);
}

DeviceTest::~DeviceTest() {
  device.InstallHostServices(nullptr);
  device.InstallModbusLink(nullptr);
}

SPModbus::Outcome DeviceTest::RunRound() {
  device.RefreshStatus();
  return device.ServeRequests();
}

ScopedWorkDir::ScopedWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morla-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void ScopedWorkDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
}

std::string CaptureStdout(const std::function<void()>& fn) {
  std::cout.flush();
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::cout.flush();
  return testing::internal::GetCapturedStdout();
}

}  // namespace morla_test
