// Commands from the host with any code, input bytes and output buffer size, against a device in
// each settings mode with a built document. Writes are then served and judged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config/settings.h"
#include "control/commands.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int kCommands[] = {morla::kRawWriteCommand,
                             morla::kRawMultiWriteCommand,
                             morla::kSetPointCommand,
                             morla::kStartStopCommand,
                             morla::kDocumentTextCommand,
                             morla::kDocumentRefCommand,
                             0,
                             1};  // 0, 1: the result query
constexpr int kModes[] = {morla::kFileMode, morla::kKeyedIdMode, morla::kRuleMode, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morla_fuzz::SilenceStdout();
  FuzzedDataProvider in(data, size);
  // A fresh unit per input: writes are stored, and an input must replay the same way.
  const auto unit = std::make_unique<morla_fuzz::MemoryLink>();
  morla_fuzz::MemoryLink& link = *unit;
  int echo_override = -1;
  morla_fuzz::OverrideEchoes(link, &echo_override);

  morla_fuzz::ProbedMORLA device;
  device.InstallModbusLink(&link);
  device.b_mode_ = in.PickValueInArray(kModes);
  device.RefreshStatus();
  device.ServeRequests();  // a full round: the document is built

  const int command =
      in.ConsumeBool() ? in.PickValueInArray(kCommands) : in.ConsumeIntegral<int16_t>();
  const int output_length = in.ConsumeIntegralInRange<int>(-4, 70000);
  const bool null_input = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const int claimed_extra = in.ConsumeIntegralInRange<int>(-2, 0);
  echo_override = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : -1;
  std::vector<uint8_t> input = in.ConsumeRemainingBytes<uint8_t>();
  const int input_length = static_cast<int>(input.size()) + claimed_extra;

  std::vector<uint8_t> output(output_length > 0 ? static_cast<size_t>(output_length) : 0);
  int result_length = -7;
  const int result = device.DeviceIoControl(command, null_input ? nullptr : input.data(),
                                            input_length, output.empty() ? nullptr : output.data(),
                                            output_length, result_length);
  if (result == 0 &&
      (command == morla::kDocumentTextCommand || command == morla::kDocumentRefCommand)) {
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
