// The host framework stand-in: idle services, the request pump and the record time.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "tests/fake_host.h"

namespace morla_test {
namespace {

// A device that asks for the next register after each response, up to a limit.
class CountingDevice : public SPModbus {
 public:
  int process_payload(enum tab_type, unsigned int length) override {
    lengths.push_back(length);
    if (++responses < 3) modbus_read_registers(100 + responses, 2);
    return responses < limit ? 1 : 0;
  }
  int responses = 0;
  int limit = 10;
  std::vector<unsigned> lengths;
};

TEST(HostTest, DeviceWithNothingInstalledIsAnIdleHost) {
  CountingDevice device;
  device.SendSP(5156, nullptr, 0, false);
  device.SaveDeviceHistory(nullptr, 0);
  device.CheckThresholdBool(2, "a", "b", "c", "d", true, 1);
  device.CheckAOReport("id", 1.0f);
  EXPECT_FALSE(device.DoBatchCheckThreshold({}));
  int length = -1;
  EXPECT_EQ(device.SMDVDevice::DeviceIoControl(801, nullptr, 0, nullptr, 0, length), 0);
  device.modbus_read_registers(1, 1);
  EXPECT_EQ(device.ServeRequests().kind, SPModbus::Outcome::kNoLink);
  EXPECT_EQ(device.OpenPort(), 0);
}

TEST(HostTest, CheckThresholdCollectsOneRulePerCall) {
  CountingDevice device;
  device.CheckThreshold("140860281010", "回风温度", 24.5f, 1);
  device.CheckThreshold("x", "y", 1.0f, 0);
  ASSERT_EQ(device.rule_values_.size(), 2u);
  EXPECT_EQ(device.rule_values_[0].id, "140860281010");
  EXPECT_EQ(device.rule_values_[0].name, "回风温度");
  EXPECT_EQ(device.rule_values_[0].value, 24.5f);
  EXPECT_EQ(device.rule_values_[0].flag, 1);
}

TEST(HostTest, PumpServesRequestsUntilTheDeviceEndsTheExchange) {
  std::vector<std::string> events;
  MemoryLink link(&events);
  CountingDevice device;
  device.InstallModbusLink(&link);
  device.modbus_read_registers(100, 2);
  SPModbus::Outcome outcome = device.ServeRequests();
  EXPECT_EQ(outcome.kind, SPModbus::Outcome::kIdle);  // the device stopped asking
  EXPECT_EQ(outcome.exchanges, 3);
  EXPECT_EQ(device.responses, 3);
  EXPECT_EQ(device.lengths, (std::vector<unsigned>{2, 2, 2}));

  device.responses = 0;
  device.limit = 2;
  device.modbus_read_registers(100, 2);
  outcome = device.ServeRequests();
  EXPECT_EQ(outcome.kind, SPModbus::Outcome::kEnded);
  EXPECT_EQ(outcome.exchanges, 2);
}

TEST(HostTest, FailedTransactionCallsOnErrorAndStops) {
  std::vector<std::string> events;
  MemoryLink link(&events);
  link.fail = [](const ModbusRequest&) { return true; };
  CountingDevice device;
  device.InstallModbusLink(&link);
  device.modbus_write_register(1024, 21);
  SPModbus::Outcome outcome;
  const std::string out = CaptureStdout([&] { outcome = device.ServeRequests(); });
  EXPECT_EQ(outcome.kind, SPModbus::Outcome::kFailed);
  EXPECT_EQ(outcome.error, "timed out");
  EXPECT_EQ(out, "SPModbus get error\n");
  EXPECT_EQ(device.responses, 0);
}

TEST(HostTest, RecordTimeIsTheLocalTimeFieldByField) {
  const auto time = boost::posix_time::time_from_string("2024-03-05 07:08:09");
  const ttime t = get_ttime(time);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 7);
  EXPECT_EQ(t.minute, 8);
  EXPECT_EQ(t.second, 9);
  const ttime none = get_ttime(boost::posix_time::ptime());
  EXPECT_EQ(none.year, 0);
}

TEST(HostTest, BaseValueQuerySaysNotReady) {
  CountingDevice device;
  try {
    device.Get_Value(1, "x");
    FAIL() << "Get_Value returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

}  // namespace
}  // namespace morla_test
