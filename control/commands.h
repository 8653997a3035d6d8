// The command entry: its codes, which writes each command issues and the acknowledgement each
// write then awaits, how a set point text becomes the register value, and RunCommand, which
// MORLA::DeviceIoControl calls. These tables are the one source of the write states: the poll
// cycle (acquisition/poll_cycle.h) judges an echo by AwaitedEcho.
#ifndef CONTROL_COMMANDS_H_
#define CONTROL_COMMANDS_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/smd_device.h"
#include "plugin/contract.h"
#include "presentation/document_cache.h"

namespace morla {

// The command codes and write results are the contract's (plugin/contract.h); every code
// without a command of its own is the write-result query.

// How the unit's echo confirms a write.
enum class EchoForm {
  kValue,          // single-register write: the echo carries the value written
  kRegisterCount,  // multi-register write: 16, then the count of registers written
};

// A raw write: its command code is also the state in which its echo is awaited.
struct RawWrite {
  int command;
  EchoForm echo;
};

// clang-format off
constexpr RawWrite kRawWrites[] = {
    // command               echo
    {kRawWriteCommand,       EchoForm::kValue},
    {kRawMultiWriteCommand,  EchoForm::kRegisterCount},
};
// clang-format on

// The value column of a set point row: the value comes from the command's "SetValue".
constexpr int kValueFromSetValue = -1;

// One signal ID that makes a command write a single register, and the acknowledgement it then
// awaits (in the form EchoForm::kValue).
struct SignalWrite {
  int command;
  const char* signal_id;
  int reg;        // register written
  int value;      // value written, or kValueFromSetValue
  int ack_state;  // tab_type while the echo is awaited; the echo must carry the value written
};

// clang-format off
constexpr SignalWrite kSignalWrites[] = {
    // command           signal_id       register  value               ack state
    {kStartStopCommand,  "140800280010", 1024,     21,                 500},  // "开机" (start)
    {kStartStopCommand,  "140800300010", 1024,     23,                 506},  // "关机" (stop)
    {kSetPointCommand,   "150800310010", 768,      kValueFromSetValue, 600},  // "温度设定点"
    {kSetPointCommand,   "150800340010", 786,      kValueFromSetValue, 602},  // "加湿设定点"
};
// clang-format on

// How the echo awaited in `state` confirms its write; empty when no write awaits in `state`.
constexpr std::optional<EchoForm> AwaitedEcho(int state) {
  for (const RawWrite& w : kRawWrites) {
    if (w.command == state) return w.echo;
  }
  for (const SignalWrite& w : kSignalWrites) {
    if (w.ack_state == state) return EchoForm::kValue;
  }
  return std::nullopt;
}

// The row of `command` for `signal_id` (compared byte for byte), or nullptr: that ID writes
// nothing.
const SignalWrite* FindSignalWrite(int command, std::string_view signal_id);

// The register value of a set point text: its number in tenths, truncated toward zero. Empty when
// the text is not one finite number as a whole (leading blanks aside, as strtod reads it) or its
// tenths do not fit the signed 16-bit register; such a set point must not be written.
std::optional<int16_t> SetPointTenths(const std::string& text);

// What the command entry uses of its device. Every reference outlives the call; the write result
// and the expected echo are shared with the poll cycle, which may run on another thread.
struct CommandDevice {
  SPModbus& modbus;  // tab_type, OpenPort and the writes
  std::atomic<int>& write_result;
  std::atomic<int>& expected_echo;
  int mode;                              // settings mode
  DocumentCache& document;               // guarded by `document_mutex`
  std::mutex& document_mutex;            // not held by the caller
  std::function<void()> build_document;  // GenJsonData, which takes the mutex itself
};

// The result of a command, and whether the device hands the command on to the host's default
// handling (whose result then replaces it).
struct CommandOutcome {
  int result;  // 0 done, -1 refused
  bool pass_on;
};

// Runs command `command` with the host's arguments: issues its write, or hands out the document
// or the write result. Throws nothing of its own; an input it cannot read is refused.
CommandOutcome RunCommand(CommandDevice& device, int command, const void* input, int input_length,
                          void* output, int output_length, int& result_length);

}  // namespace morla

#endif  // CONTROL_COMMANDS_H_
