#include "control/commands.h"

#include <json/reader.h>
#include <json/value.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/compact_json.h"
#include "config/settings.h"
#include "locks/shared_state.h"

namespace morla {

const SignalWrite* FindSignalWrite(int command, std::string_view signal_id) {
  for (const SignalWrite& w : kSignalWrites) {
    if (w.command == command && signal_id == w.signal_id) return &w;
  }
  return nullptr;
}

std::optional<int16_t> SetPointTenths(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // An embedded terminator also stops strtod short of the text's end.
  if (end == begin || end != begin + text.size() || !std::isfinite(value)) return std::nullopt;
  const double tenths = std::trunc(value * 10);
  if (tenths < INT16_MIN || tenths > INT16_MAX) return std::nullopt;
  return static_cast<int16_t>(tenths);
}

namespace {

constexpr int kDone = kCommandDone;
constexpr int kRefused = kCommandRefused;

// One call of the command entry: its arguments, and the device state the commands change.
struct CommandCall {
  CommandDevice& device;
  const void* input;
  int input_length;  // checked against the command's row before its handler runs
  void* output;
  int output_length;
  int& result_length;

  std::string InputText() const {
    if (input_length == 0) return std::string();
    return std::string(static_cast<const char*>(input), static_cast<std::size_t>(input_length));
  }
  // The i-th 16-bit input value, host byte order; the input need not be aligned.
  uint16_t InputWord(int i) const {
    uint16_t word;
    std::memcpy(&word, static_cast<const unsigned char*>(input) + 2 * i, sizeof word);
    return word;
  }
  // True when the output holds `bytes`; a missing buffer holds nothing.
  bool OutputHolds(std::size_t bytes) const {
    return output != nullptr && output_length >= 0 &&
           static_cast<std::size_t>(output_length) >= bytes;
  }
};

// A write is about to be issued: from now on the poll step in progress is abandoned and the
// response handler waits for the acknowledgement in `state`. The state, the result and the echo
// (when the write has one yet) are all set before OpenPort: once the port is open, the write's
// echo may already be on its way back.
void AwaitWrite(CommandCall& c, int state, std::optional<int> echo = std::nullopt) {
  StoreState(c.device.modbus.tab_type, state);
  c.device.write_result.store(kWritePending, std::memory_order_relaxed);
  if (echo) c.device.expected_echo.store(*echo, std::memory_order_relaxed);
  c.device.modbus.OpenPort();
}

void WriteSignal(CommandCall& c, const SignalWrite& row, int16_t value) {
  AwaitWrite(c, row.ack_state, value);
  c.device.modbus.modbus_write_register(row.reg, static_cast<uint16_t>(value));
}

// The JSON object of a command's input; empty when the text is unreadable or not an object. The
// reader throws on some inputs (nesting deeper than its stack limit): those are unreadable too,
// and nothing the host sends may throw out of the command entry.
std::optional<Json::Value> InputObject(const CommandCall& c) {
  const std::string text = c.InputText();
  Json::Value root;
  Json::Reader reader;
  try {
    if (!reader.parse(text.data(), text.data() + text.size(), root, false)) return std::nullopt;
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  if (!root.isObject()) return std::nullopt;
  return root;
}

// The text of a member given as a JSON string or number; empty when missing, null or otherwise.
std::optional<std::string> MemberText(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  if (member.isString() || member.isNumeric()) return member.asString();
  return std::nullopt;
}

// Handlers return kDone or kRefused. A refused command is never passed on to the host.

int RawWrite(CommandCall& c) {
  const uint16_t address = c.InputWord(0);
  const uint16_t value = c.InputWord(1);
  AwaitWrite(c, kRawWriteCommand, value);
  c.device.modbus.modbus_write_register(address, value);
  return kDone;
}

int RawMultiWrite(CommandCall& c) {
  // The first word is the start address, every further whole word a value.
  const int count = c.input_length / 2 - 1;
  std::vector<unsigned short> values(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values[i] = c.InputWord(1 + i);
  AwaitWrite(c, kRawMultiWriteCommand, count);
  c.device.modbus.modbus_write_registers(c.InputWord(0), count, values.data());
  return kDone;
}

int SetPoint(CommandCall& c) {
  AwaitWrite(c, kSetPointCommand);
  const std::optional<Json::Value> input = InputObject(c);
  if (!input) return kRefused;
  const std::optional<std::string> id = MemberText(*input, "signal_id");
  const SignalWrite* row = id ? FindSignalWrite(kSetPointCommand, *id) : nullptr;
  if (row == nullptr) return kDone;
  const Json::Value& set_value = (*input)["SetValue"];
  if (set_value.isNull()) return kDone;
  const std::optional<std::string> text = MemberText(*input, "SetValue");
  // A set point drives the unit: anything but a number that fits the register is refused.
  const std::optional<int16_t> tenths = text ? SetPointTenths(*text) : std::nullopt;
  if (!tenths) return kRefused;
  WriteSignal(c, *row, *tenths);
  return kDone;
}

int StartStop(CommandCall& c) {
  AwaitWrite(c, kStartStopCommand);
  std::optional<std::string> id;
  if (c.device.mode == kFileMode) {
    id = c.InputText();
  } else {
    const std::optional<Json::Value> input = InputObject(c);
    if (!input) return kRefused;
    id = MemberText(*input, "signal_id");
  }
  const SignalWrite* row = id ? FindSignalWrite(kStartStopCommand, *id) : nullptr;
  if (row != nullptr) WriteSignal(c, *row, static_cast<int16_t>(row->value));
  return kDone;
}

int SendDocumentText(CommandCall& c) {
  c.device.build_document();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(c.device.document_mutex);
    text = CompactJson(c.device.document.document());
  }
  // Ended by a newline, which its length counts, as Json::FastWriter ends a text; the names stay
  // UTF-8 where that writer would escape them.
  text += '\n';
  c.result_length = static_cast<int>(text.size());
  if (!c.OutputHolds(text.size())) return kRefused;
  std::memcpy(c.output, text.data(), text.size());
  return kDone;
}

int SendDocumentRef(CommandCall& c) {
  c.device.build_document();
  Json::Value* address = nullptr;
  c.result_length = static_cast<int>(sizeof address);
  if (!c.OutputHolds(sizeof address)) return kRefused;
  {
    // Before the address leaves: from here on the host may change the document, and the
    // builds must no longer trust where they left its members.
    std::lock_guard<std::mutex> lock(c.device.document_mutex);
    address = c.device.document.HandOut();
  }
  std::memcpy(c.output, &address, sizeof address);
  return kDone;
}

int ResultQuery(CommandCall& c) {
  const int32_t result = c.device.write_result.load(std::memory_order_relaxed);
  if (c.OutputHolds(sizeof result)) {
    std::memcpy(c.output, &result, sizeof result);
    c.result_length = static_cast<int>(sizeof result);
  } else {
    c.result_length = 0;
  }
  return kDone;
}

// Input bytes a command needs; kNoInput: it reads none, so its input is not checked.
constexpr int kNoInput = -1;
constexpr int kAddressAndValue = 2 * 2;  // two 16-bit words

struct CommandRow {
  int code;
  int (*handler)(CommandCall&);
  int min_input;
  bool passed_on;  // handed to the host's default handling unless refused
};

// clang-format off
constexpr CommandRow kCommands[] = {
    // code                 handler           min input         passed on
    {kRawWriteCommand,      RawWrite,         kAddressAndValue, false},
    {kRawMultiWriteCommand, RawMultiWrite,    kAddressAndValue, false},
    {kSetPointCommand,      SetPoint,         0,                true},
    {kStartStopCommand,     StartStop,        0,                true},
    {kDocumentTextCommand,  SendDocumentText, kNoInput,         false},
    {kDocumentRefCommand,   SendDocumentRef,  kNoInput,         false},
};
// Every other code.
constexpr CommandRow kResultQuery = {0, ResultQuery, kNoInput, true};
// clang-format on

const CommandRow& FindCommand(int code) {
  for (const CommandRow& row : kCommands) {
    if (row.code == code) return row;
  }
  return kResultQuery;
}

// An input the command cannot read whole: a negative length, bytes promised from no buffer, or
// fewer bytes than the command takes.
bool InputUnreadable(const CommandRow& row, const void* input, int input_length) {
  if (row.min_input == kNoInput) return false;
  return input_length < 0 || (input == nullptr && input_length != 0) ||
         input_length < row.min_input;
}

}  // namespace

CommandOutcome RunCommand(CommandDevice& device, int command, const void* input, int input_length,
                          void* output, int output_length, int& result_length) {
  const CommandRow& row = FindCommand(command);
  if (InputUnreadable(row, input, input_length)) return {kRefused, false};
  CommandCall call{device, input, input_length, output, output_length, result_length};
  const int result = row.handler(call);
  return {result, result != kRefused && row.passed_on};
}

}  // namespace morla
