// Commands from the host with any code, input bytes and output buffer size, against a device in
// each settings mode with a built document. Writes are then served and judged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kCommands[] = {206, 210, 310, 320, 801, 803, 0, 1};
constexpr int kModes[] = {1, 3, 5, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morla_fuzz::EnterPrivateWorkDir();
  morla_fuzz::SilenceStdout();
  FuzzedDataProvider in(data, size);
  static morla_fuzz::ArrayLink link;

  morla_fuzz::FuzzMORLA device;
  device.InstallModbusLink(&link);
  device.b_mode_ = in.PickValueInArray(kModes);
  device.RefreshStatus();
  device.ServeRequests();  // a full round: the document is built

  const int command =
      in.ConsumeBool() ? in.PickValueInArray(kCommands) : in.ConsumeIntegral<int16_t>();
  const int output_length = in.ConsumeIntegralInRange<int>(-4, 70000);
  const bool null_input = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const int claimed_extra = in.ConsumeIntegralInRange<int>(-2, 0);
  link.echo_override = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : -1;
  std::vector<uint8_t> input = in.ConsumeRemainingBytes<uint8_t>();
  const int input_length = static_cast<int>(input.size()) + claimed_extra;

  std::vector<uint8_t> output(output_length > 0 ? static_cast<size_t>(output_length) : 0);
  int result_length = -7;
  const int result = device.DeviceIoControl(command, null_input ? nullptr : input.data(),
                                            input_length, output.empty() ? nullptr : output.data(),
                                            output_length, result_length);
  if (result == 0 && (command == 801 || command == 803)) {
    morla_fuzz::Check(result_length >= 0 && result_length <= output_length,
                      "a finished output command stays inside the output buffer");
  }
  device.ServeRequests();  // the write, if one was issued, and its echo
  morla_fuzz::Check(
      device.writeResult_ == -1 || device.writeResult_ == 1 || device.writeResult_ == 3,
      "write result is -1, 1 or 3");
  device.InstallModbusLink(nullptr);
  return 0;
}
