// The test fixture every test file shares: a recording fake of the host's services and a device
// test wired to it and to the in-memory unit, over the support library (tests/support/).
#ifndef TESTS_FAKE_HOST_H_
#define TESTS_FAKE_HOST_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "host/host_services.h"
#include "host/smd_device.h"
#include "tests/support/memory_link.h"
#include "tests/support/probed_device.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/work_dir.h"

namespace morla_test {

// Records every service call; `events` (shared with the link) keeps the order of all calls.
class RecordingHost : public HostServices {
 public:
  struct SendSPCall {
    int code;
    std::vector<unsigned char> record;
    bool flag;
  };
  struct ThresholdCall {
    std::string id;
    std::string name;
    float value;
    int flag;
  };
  struct BoolCheckCall {
    int level;
    std::string text2, text3, text4, text5;
    bool state;
    unsigned short sequence;
  };
  struct ReportCall {
    std::string signal_id;
    float value;
  };
  struct IoCall {
    int command;
    std::string input;  // the input bytes as passed
    int input_length;
    int output_length;
  };

  explicit RecordingHost(std::vector<std::string>* events) : events_(events) {}

  void SendSP(int code, const unsigned char* record, unsigned length, bool flag) override;
  void SaveDeviceHistory(const unsigned char* record, unsigned length) override;
  void CheckThreshold(const std::string& id, const std::string& name, float value,
                      int flag) override;
  void CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                          const std::string& text4, const std::string& text5, bool state,
                          unsigned short sequence) override;
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules) override;
  void CheckAOReport(const std::string& signal_id, float value) override;
  int DeviceIoControl(int command, const void* input, int input_length, void* output,
                      int output_length, int& result_length) override;

  std::vector<SendSPCall> sent;
  std::vector<std::vector<unsigned char>> histories;
  std::vector<ThresholdCall> thresholds;
  std::vector<BoolCheckCall> bool_checks;
  std::vector<std::size_t> batches;  // size of each rule list handed over
  std::vector<ReportCall> reports;
  std::vector<IoCall> io_calls;
  bool batch_result = false;
  int io_result = 0;
  // Called by CheckThreshold with the alarm ID, after it is recorded; nothing when empty.
  std::function<void(const std::string& id)> on_threshold;

 private:
  std::vector<std::string>* events_;
};

// A device wired to a recording host and an in-memory unit that records its calls.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest();
  ~DeviceTest() override;

  // One poll round: RefreshStatus, then the request pump until the round ends.
  SPModbus::Outcome RunRound();
  // The document as a host holds it: through the address command 803 hands out.
  Json::Value& HostsDocument();
  // Serves the requests the device has issued (after a write command, say).
  SPModbus::Outcome Serve() { return device.ServeRequests(); }
  // Makes the unit serve `value` in register `reg` (both copies of registers 287 to 295).
  void SetRegister(int reg, uint16_t value) { link.registers[reg] = value; }
  // Makes the unit serve exactly `registers`; every other register reads 0.
  void SetRegisters(const std::map<int, uint16_t>& registers);

  std::vector<std::string> events;
  RecordingHost host{&events};
  MemoryLink link{&events};
  ProbedMORLA device;
};

// Bytes of `record` as a string of the record's length.
inline std::string RecordBytes(const MORLA_Data_t& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace morla_test

#endif  // TESTS_FAKE_HOST_H_
