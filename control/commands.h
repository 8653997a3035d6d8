// The command entry's knowledge of the unit: which signal IDs write which register, and how a
// set point text becomes the register value. MORLA::DeviceIoControl walks these tables.
#ifndef CONTROL_COMMANDS_H_
#define CONTROL_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morla {

// Command codes of the command entry; every other code is the write-result query.
constexpr int kRawWriteCommand = 206;       // input: register address, value (16-bit each)
constexpr int kRawMultiWriteCommand = 210;  // input: start address, then the values
constexpr int kSetPointCommand = 310;       // input: JSON with "signal_id" and "SetValue"
constexpr int kStartStopCommand = 320;      // input: signal ID text, or JSON with "signal_id"
constexpr int kDocumentTextCommand = 801;   // output: the data document as compact JSON text
constexpr int kDocumentRefCommand = 803;    // output: the address of the live data document

// The value column of a set point row: the value comes from the command's "SetValue".
constexpr int kValueFromSetValue = -1;

// One signal ID that makes a command write a register, and the acknowledgement it then awaits.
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

// The row of `command` for `signal_id` (compared byte for byte), or nullptr: that ID writes
// nothing.
const SignalWrite* FindSignalWrite(int command, std::string_view signal_id);

// The register value of a set point text: its number in tenths, truncated toward zero. Empty when
// the text is not one finite number as a whole (leading blanks aside, as strtod reads it) or its
// tenths do not fit the signed 16-bit register; such a set point must not be written.
std::optional<int16_t> SetPointTenths(const std::string& text);

}  // namespace morla

#endif  // CONTROL_COMMANDS_H_
