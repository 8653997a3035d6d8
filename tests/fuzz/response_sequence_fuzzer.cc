// Any interleaving of round starts, responses with any content, failed exchanges and write
// commands, as a host and a misbehaving unit could produce them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/commands.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morla_fuzz::SilenceStdout();
  FuzzedDataProvider in(data, size);
  // A fresh unit per input, so that an input replays the same way whatever ran before it.
  const auto unit = std::make_unique<morla_fuzz::MemoryLink>();
  morla_fuzz::MemoryLink& link = *unit;
  bool fail_next = false;
  int echo_override = -1;
  link.fail = [&](const ModbusRequest&) { return std::exchange(fail_next, false); };
  morla_fuzz::OverrideEchoes(link, &echo_override);
  morla_fuzz::ProbedMORLA device;
  device.InstallModbusLink(&link);
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        device.RefreshStatus();
        break;
      case 1: {  // a response of any content handed straight to the handler
        const int count = in.ConsumeIntegralInRange<int>(0, 125);
        for (int i = 0; i < count; ++i) device.response_[i] = in.ConsumeIntegral<uint16_t>();
        device.process_payload(static_cast<enum SPModbus::tab_type>(device.tab_type),
                               static_cast<unsigned>(count));
        break;
      }
      case 2:  // the pump against a unit whose registers the fuzzer changes
        for (int i = in.ConsumeIntegralInRange<int>(0, 32); i > 0; --i) {
          link.registers[in.ConsumeIntegral<uint16_t>()] = in.ConsumeIntegral<uint16_t>();
        }
        device.ServeRequests();
        break;
      case 3:
        fail_next = true;
        device.ServeRequests();
        break;
      case 4: {  // a write command
        static constexpr int kWrites[] = {morla::kRawWriteCommand, morla::kRawMultiWriteCommand,
                                          morla::kSetPointCommand, morla::kStartStopCommand};
        const int command = in.PickValueInArray(kWrites);
        const std::string input = in.ConsumeRandomLengthString(64);
        int result_length = 0;
        device.DeviceIoControl(command, input.data(), static_cast<int>(input.size()), nullptr, 0,
                               result_length);
        echo_override = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : -1;
        break;
      }
      case 5: {  // the result query
        int32_t result = 0;
        int result_length = 0;
        device.DeviceIoControl(0, nullptr, 0, &result, sizeof result, result_length);
        morla_fuzz::Check(result == -1 || result == 1 || result == 3, "write result");
        break;
      }
    }
  }
  device.InstallModbusLink(nullptr);
  return 0;
}
