// The test fixture every test file shares: recording fakes of the host's services and of the
// Modbus link, a device with its protected state opened for inspection, and hermetic helpers
// (a fresh temporary directory, standard-output capture).
#ifndef TESTS_FAKE_HOST_H_
#define TESTS_FAKE_HOST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/morla_data.h"
#include "device/morla.h"
#include "host/host_services.h"
#include "host/smd_device.h"

namespace morla_test {

// A MORLA whose protected state tests may read and set.
class ProbedMORLA : public MORLA {
 public:
  using MORLA::aiSignalMap_;
  using MORLA::alarmSignalIdMap_;
  using MORLA::b_mode_;
  using MORLA::completedRounds_;
  using MORLA::data_;
  using MORLA::document_;
  using MORLA::documentMutex_;
  using MORLA::documentRound_;
  using MORLA::documentTime_;
  using MORLA::expectedEcho_;
  using MORLA::keyedIdMap_;
  using MORLA::keyedNameMap_;
  using MORLA::low2ThresholdMap_;
  using MORLA::lowThresholdMap_;
  using MORLA::RunAnalogPass;
  using MORLA::RunRulePass;
  using MORLA::up2ThresholdMap_;
  using MORLA::upThresholdMap_;
  using MORLA::writeResult_;
};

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
  struct BoolCall {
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
  std::vector<BoolCall> bools;
  std::vector<std::size_t> batches;  // size of each rule list handed over
  std::vector<ReportCall> reports;
  std::vector<IoCall> io_calls;
  bool batch_result = false;
  int io_result = 0;

 private:
  std::vector<std::string>* events_;
};

// A unit behind a Modbus link: serves holding registers from `registers` (absent ones read 0),
// answers writes with the standard echo and stores the written values. `fail` makes a chosen
// request fail; `echo` replaces the echo of writes.
class ScriptedLink : public ModbusLink {
 public:
  explicit ScriptedLink(std::vector<std::string>* events) : events_(events) {}

  void Requested(const ModbusRequest& request) override;
  void OpenPort() override;
  void Reset() override;
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override;

  std::map<int, uint16_t> registers;
  std::vector<ModbusRequest> requests;                              // as issued by the device
  std::vector<ModbusRequest> transactions;                          // as performed
  std::function<bool(const ModbusRequest&)> fail;                   // true: time out
  std::function<void(const ModbusRequest&, unsigned short*)> echo;  // overrides write echoes
  int opens = 0;
  int resets = 0;

 private:
  std::vector<std::string>* events_;
};

// A device wired to a recording host and a scripted link.
class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest();
  ~DeviceTest() override;

  // One poll round: RefreshStatus, then the request pump until the round ends.
  SPModbus::Outcome RunRound();
  // Serves the requests the device has issued (after a write command, say).
  SPModbus::Outcome Serve() { return device.ServeRequests(); }
  // Makes the unit serve `value` in register `reg` (both copies of registers 287 to 295).
  void SetRegister(int reg, uint16_t value) { link.registers[reg] = value; }

  std::vector<std::string> events;
  RecordingHost host{&events};
  ScriptedLink link{&events};
  ProbedMORLA device;
};

// A fresh temporary directory that is the working directory for the object's life.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `relative` (creating its directories).
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  std::string previous_;
};

// Runs `fn` and returns what it wrote to standard output.
std::string CaptureStdout(const std::function<void()>& fn);

// Bytes of `record` as a string of the record's length.
inline std::string RecordBytes(const MORLA_Data_t& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace morla_test

#endif  // TESTS_FAKE_HOST_H_
