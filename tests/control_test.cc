// The command entry: writes issued on the Modbus link, their acknowledgement through the poll
// cycle, the write-result query, the document by text and by address, and refused inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/compact_json.h"
#include "config/settings.h"
#include "control/commands.h"
#include "presentation/document.h"
#include "tests/fake_host.h"

namespace morla_test {
namespace {

using ::testing::ElementsAre;

// 42 differs from the -1 of a refusal and from the 0 a raw write answers with, so a command's
// result alone tells whether the host had the last word.
constexpr int kHostResult = 42;  // what the recording host answers a passed-on command with
constexpr int kQuery = 1;        // any code without a command of its own queries the write result

// 16-bit input values as the host lays them out: host byte order.
std::string Words(const std::vector<uint16_t>& words) {
  // The command input is raw bytes with an explicit length, so zero bytes inside it are kept. On a
  // little-endian host Words({1024, 21}) is the four bytes 00 04 15 00, and its size() is what
  // goes in as the input length.
  std::string bytes(2 * words.size(), '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

// Drives the inherited device through its one entry, DeviceIoControl, and reads the effects from
// the device's fields, the link's requests and the host's recorded calls. QueryResult goes through
// Command as well, so each query adds a call to host.io_calls; a test that counts those calls must
// clear them or avoid the query.
class ControlTest : public DeviceTest {
 protected:
  ControlTest() { host.io_result = kHostResult; }

  // Runs one command with `input` as its whole input; `log` receives what it printed.
  int Command(int command, const std::string& input, void* output = nullptr, int output_length = 0,
              int* result_length = nullptr, std::string* log = nullptr) {
    // -7 is no length the tests expect from a command that sets one, so finding it afterwards
    // means that the device left the length alone.
    int length = -7;
    int result = 0;
    // The device prints a line for each call, which is captured here to keep the test output
    // readable and to let a test compare it. The input goes in as pointer and size, so an embedded
    // zero byte does not cut it short.
    const std::string out = CaptureStdout([&] {
      result = device.DeviceIoControl(command, input.data(), static_cast<int>(input.size()), output,
                                      output_length, length);
    });
    if (result_length != nullptr) *result_length = length;
    if (log != nullptr) *log = out;
    return result;
  }

  // The write result as the query hands it out.
  int32_t QueryResult() {
    // 99 is none of the outcomes expected here (-1 pending, 1 confirmed, 3 failed), so a buffer
    // that was not filled cannot pass for a result. The length check is an EXPECT because an
    // ASSERT can only be used in a function returning void.
    int32_t result = 99;
    int length = 0;
    Command(kQuery, "", &result, sizeof result, &length);
    EXPECT_EQ(length, 4);
    return result;
  }
};

// An expected register write, compared field by field with the ModbusRequest the link recorded.
// Values are unsigned register words, so a negative set point appears in two's complement.
struct Write {
  ModbusRequest::Kind kind;
  int address;
  std::vector<unsigned short> values;
};
// Holds the value as a one-element list, so that the same checks of count and values serve single
// and multiple writes.
std::optional<Write> Single(int address, unsigned short value) {
  return Write{ModbusRequest::kWriteSingle, address, {value}};
}
std::optional<Write> Multiple(int address, std::vector<unsigned short> values) {
  return Write{ModbusRequest::kWriteMultiple, address, std::move(values)};
}
constexpr std::nullopt_t kNoWrite = std::nullopt;

// In the cases below the first ID leads to register 768 and state 600, the second to register 786
// and state 602.
const char kTemp[] = "150800310010";
const char kHumid[] = "150800340010";
// A set point command's input; `value` is JSON (a quoted text, a number, null, ...).
std::string SetPointInput(const std::string& id, const std::string& value) {
  // The value is pasted in as it stands, so a text must bring its own quotes: R"("23.5")" gives
  // "SetValue":"23.5", while 23.5 gives a JSON number. Nothing is escaped, which lets a case pass
  // null, true or an array.
  return R"({"signal_id":")" + id + R"(","SetValue":)" + value + "}";
}

// Every command that takes input: what it writes, the state and echo it leaves and its result.
// A command passed on answers with the host's result; all others must not reach the host.
TEST_F(ControlTest, CommandsWriteAndPassOn) {
  // One row of the table. For 310 the value is ten times the set point with the fraction dropped:
  // "23.46" gives 234 and "-0.05" gives 0. "-1.5" gives -15, which goes out as 65536 - 15 = 0xFFF1
  // while the expected echo stays -15. The limits are those of a signed 16-bit word: "3276.7"
  // gives 32767 and is written, "3276.8" would give 32768 and is refused.
  struct Case {
    const char* name;
    int mode;
    int command;
    std::string input;
    // Empty when the command must not write; the checks then also demand that the expected echo is
    // still 0.
    std::optional<Write> write;
    int state;  // tab_type afterwards
    // For 310 this is the signed value, for 206 the unsigned word (0xFFFF, not -1), and for 210
    // the number of values written. Ten bytes are five words, an address and four values, so the
    // echo is 4.
    int echo;   // expected echo afterwards (checked with a write)
    // Also decides the host check: kHostResult demands exactly one passed-on call, any other
    // result demands none.
    int result;
  };
  const auto sp = SetPointInput;
  constexpr int kHost = kHostResult;
  // clang-format off
  const Case cases[] = {
      // name                          mode cmd  input                             write                  state echo    result
      // Set points: tenths truncated toward zero, as a signed 16-bit word.
      {"310 temperature 23.5",         1,   310, sp(kTemp, R"("23.5")"),           Single(768, 235),      600,  235,    kHost},
      {"310 truncates 23.46",          1,   310, sp(kTemp, R"("23.46")"),          Single(768, 234),      600,  234,    kHost},
      {"310 negative -1.5",            1,   310, sp(kTemp, R"("-1.5")"),           Single(768, 0xFFF1),   600,  -15,    kHost},
      {"310 truncates -0.05 to 0",     1,   310, sp(kTemp, R"("-0.05")"),          Single(768, 0),        600,  0,      kHost},
      {"310 humidification 45",        5,   310, sp(kHumid, R"("45")"),            Single(786, 450),      602,  450,    kHost},
      {"310 top of register",          1,   310, sp(kTemp, R"("3276.7")"),         Single(768, 32767),    600,  32767,  kHost},
      {"310 bottom of register",       1,   310, sp(kTemp, R"("-3276.8")"),        Single(768, 0x8000),   600,  -32768, kHost},
      {"310 exponent",                 1,   310, sp(kTemp, R"("2.35e1")"),         Single(768, 235),      600,  235,    kHost},
      {"310 SetValue as number",       1,   310, sp(kTemp, "23.5"),                Single(768, 235),      600,  235,    kHost},
      {"310 SetValue as integer",      1,   310, sp(kTemp, "-20"),                 Single(768, 0xFF38),   600,  -200,   kHost},
      {"310 signal_id as number",      3,   310, R"({"signal_id":150800340010,"SetValue":"50"})",
                                                                                   Single(786, 500),      602,  500,    kHost},
      {"310 other members ignored",    1,   310, R"({"x":[1],"SetValue":"21","signal_id":"150800310010"})",
                                                                                   Single(768, 210),      600,  210,    kHost},
      // No write, still passed on.
      {"310 unknown signal_id",        1,   310, sp("140800280010", R"("23.5")"),  kNoWrite,              310,  0,      kHost},
      {"310 missing signal_id",        1,   310, R"({"SetValue":"23.5"})",         kNoWrite,              310,  0,      kHost},
      {"310 null signal_id",           1,   310, R"({"signal_id":null,"SetValue":"2"})",
                                                                                   kNoWrite,              310,  0,      kHost},
      {"310 missing SetValue",         1,   310, R"({"signal_id":"150800310010"})", kNoWrite,             310,  0,      kHost},
      {"310 null SetValue",            1,   310, sp(kTemp, "null"),                kNoWrite,              310,  0,      kHost},
      {"310 unknown id, bad SetValue", 1,   310, sp("1", R"("abc")"),              kNoWrite,              310,  0,      kHost},
      // A set point that is not a number fitting the register is refused outright.
      {"310 empty SetValue",           1,   310, sp(kTemp, R"("")"),               kNoWrite,              310,  0,      -1},
      {"310 SetValue abc",             1,   310, sp(kTemp, R"("abc")"),            kNoWrite,              310,  0,      -1},
      {"310 trailing text",            1,   310, sp(kTemp, R"("23.5abc")"),        kNoWrite,              310,  0,      -1},
      {"310 trailing blank",           1,   310, sp(kTemp, R"("23.5 ")"),          kNoWrite,              310,  0,      -1},
      {"310 nan",                      1,   310, sp(kTemp, R"("nan")"),            kNoWrite,              310,  0,      -1},
      {"310 inf",                      1,   310, sp(kTemp, R"("inf")"),            kNoWrite,              310,  0,      -1},
      {"310 overflowing exponent",     1,   310, sp(kTemp, R"("1e400")"),          kNoWrite,              310,  0,      -1},
      {"310 above register",           1,   310, sp(kTemp, R"("3276.8")"),         kNoWrite,              310,  0,      -1},
      {"310 below register",           1,   310, sp(kHumid, R"("-3276.9")"),       kNoWrite,              310,  0,      -1},
      {"310 large number",             1,   310, sp(kTemp, "100000"),              kNoWrite,              310,  0,      -1},
      {"310 SetValue bool",            1,   310, sp(kTemp, "true"),                kNoWrite,              310,  0,      -1},
      {"310 SetValue array",           1,   310, sp(kTemp, "[23.5]"),              kNoWrite,              310,  0,      -1},
      // Unreadable or non-object JSON.
      {"310 unreadable JSON",          1,   310, R"({"signal_id":)",               kNoWrite,              310,  0,      -1},
      {"310 empty input",              1,   310, "",                               kNoWrite,              310,  0,      -1},
      {"310 JSON array",               1,   310, R"(["150800310010","23.5"])",     kNoWrite,              310,  0,      -1},
      {"310 JSON string",              1,   310, R"("150800310010")",              kNoWrite,              310,  0,      -1},
      // Start and stop: in configuration-file mode the whole input is the signal ID.
      {"320 start, text",              1,   320, "140800280010",                   Single(1024, 21),      500,  21,     kHost},
      {"320 stop, text",               1,   320, "140800300010",                   Single(1024, 23),      506,  23,     kHost},
      {"320 text with terminator",     1,   320, std::string("140800280010\0", 13), kNoWrite,             320,  0,      kHost},
      {"320 text prefix",              1,   320, "14080028001",                    kNoWrite,              320,  0,      kHost},
      {"320 set point ID",             1,   320, kTemp,                            kNoWrite,              320,  0,      kHost},
      {"320 JSON in file mode",        1,   320, R"({"signal_id":"140800280010"})", kNoWrite,             320,  0,      kHost},
      {"320 empty text",               1,   320, "",                               kNoWrite,              320,  0,      kHost},
      {"320 start, JSON",              5,   320, R"({"signal_id":"140800280010"})", Single(1024, 21),     500,  21,     kHost},
      {"320 stop, JSON number",        3,   320, R"({"signal_id":140800300010})",  Single(1024, 23),      506,  23,     kHost},
      {"320 JSON unknown id",          5,   320, R"({"signal_id":"140800280011"})", kNoWrite,             320,  0,      kHost},
      {"320 JSON missing id",          5,   320, R"({"id":"140800280010"})",       kNoWrite,              320,  0,      kHost},
      {"320 plain text in rule mode",  5,   320, "140800280010",                   kNoWrite,              320,  0,      -1},
      {"320 JSON array",               3,   320, R"(["140800280010"])",            kNoWrite,              320,  0,      -1},
      // Raw writes: any register, any value; never passed on.
      {"206 write",                    1,   206, Words({1024, 21}),                Single(1024, 21),      206,  21,     0},
      {"206 extra words ignored",      1,   206, Words({100, 0xFFFF, 7}),          Single(100, 0xFFFF),   206,  0xFFFF, 0},
      {"210 ten bytes",                1,   210, Words({768, 1, 2, 3, 4}),         Multiple(768, {1, 2, 3, 4}), 210, 4, 0},
      {"210 odd byte ignored",         1,   210, Words({768, 1, 2, 3, 4}) + "z",   Multiple(768, {1, 2, 3, 4}), 210, 4, 0},
      {"210 one value",                1,   210, Words({0xFFFF, 0x8001}),          Multiple(0xFFFF, {0x8001}),  210, 1, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case gets its own device, link and host, so neither state nor requests carry over from
    // the row before. The event log is the fixture's, shared by link and host, which puts their
    // events in one order.
    ProbedMORLA fresh;
    MemoryLink fresh_link(&events);
    RecordingHost fresh_host(&events);
    fresh_host.io_result = kHostResult;
    fresh.InstallModbusLink(&fresh_link);
    fresh.InstallHostServices(&fresh_host);
    fresh.b_mode_ = c.mode;
    // The poll step and the last result start at values that no row expects afterwards, so the
    // checks show that the command really changed them. The echo starts at 0, the value it must
    // keep when nothing is written.
    fresh.tab_type = 17;     // a poll round in progress
    fresh.writeResult_ = 1;  // the last write was confirmed
    fresh.expectedEcho_ = 0;
    // The log is shared by all rows. Without this the search for the write event below could find
    // one from an earlier row.
    events.clear();
    int length = -7;
    int result = 0;
    const std::string log = CaptureStdout([&] {
      result = fresh.DeviceIoControl(c.command, c.input.data(), static_cast<int>(c.input.size()),
                                     nullptr, 0, length);
    });
    // The whole capture is compared, so any further output fails too, including for refused input.
    EXPECT_EQ(log, "MORLA::DeviceIoControl " + std::to_string(c.command) + "\n") << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(fresh.tab_type, c.state) << c.name;
    // Every command that takes input announces a write: the last result no longer stands.
    EXPECT_EQ(fresh.writeResult_, -1) << c.name;
    if (c.write) {
      // An ASSERT, because the next line reads the first request. Exactly one is allowed: a
      // command must not write twice.
      ASSERT_EQ(fresh_link.requests.size(), 1u) << c.name;
      const ModbusRequest& r = fresh_link.requests[0];
      EXPECT_EQ(r.kind, c.write->kind) << c.name;
      EXPECT_EQ(r.address, c.write->address) << c.name;
      EXPECT_EQ(r.count, static_cast<int>(c.write->values.size())) << c.name;
      EXPECT_EQ(r.values, c.write->values) << c.name;
      EXPECT_EQ(fresh.expectedEcho_, c.echo) << c.name;
      // The port is opened right before the write goes out.
      const auto write_event =
          std::find(events.begin(), events.end(),
                    c.write->kind == ModbusRequest::kWriteSingle ? "modbus_write_register"
                                                                 : "modbus_write_registers");
      // Checked before stepping back by one, since there is no event before the first. The event
      // just before the write must be the opening, so nothing else that is logged may come between
      // the two.
      ASSERT_NE(write_event, events.begin()) << c.name;
      EXPECT_EQ(*(write_event - 1), "OpenPort") << c.name;
    } else {
      EXPECT_TRUE(fresh_link.requests.empty()) << c.name;
      EXPECT_EQ(fresh.expectedEcho_, 0) << c.name;
    }
    // This holds for refused rows as well. Unreadable JSON and unfit set points are turned down
    // only after the write has been announced and the port opened, unlike the null, short or
    // negative-length inputs of the next test, which leave the port closed.
    EXPECT_GE(fresh_link.opens, 1) << c.name;
    // A passed-on command must reach the host with its code and input unchanged, even where the
    // device has already acted on it. The row with a trailing zero byte expects all 13 bytes to
    // arrive.
    if (c.result == kHostResult) {
      ASSERT_EQ(fresh_host.io_calls.size(), 1u) << c.name;
      EXPECT_EQ(fresh_host.io_calls[0].command, c.command) << c.name;
      EXPECT_EQ(fresh_host.io_calls[0].input, c.input) << c.name;
      EXPECT_EQ(fresh_host.io_calls[0].input_length, static_cast<int>(c.input.size())) << c.name;
    } else {
      EXPECT_TRUE(fresh_host.io_calls.empty()) << c.name;
    }
    // The link and the host are declared after the device and so are destroyed before it. Taking
    // them out first leaves the device with no pointer to a dead object.
    fresh.InstallModbusLink(nullptr);
    fresh.InstallHostServices(nullptr);
  }
}

// Inputs a command cannot read are refused before anything changes: the poll step, the last
// write result and the port are left alone, and the host never sees the call.
TEST_F(ControlTest, UnreadableInputsAreRefusedUntouched) {
  // Pointer and length are kept apart here and passed to DeviceIoControl directly, because Command
  // takes a std::string, which can express neither a null input nor a negative length.
  struct Case {
    const char* name;
    int mode;
    int command;
    const void* input;
    int input_length;
  };
  // The buffer holds six readable bytes, so in the rows using it only the stated length is wrong.
  // A raw write needs at least four bytes, an address and one value; three are refused, while the
  // test above accepts four for both 206 and 210.
  const std::string words = Words({1024, 21, 3});
  // A well-formed set point command, so that its negative length is the only ground for refusing
  // it. Length 0 with a valid pointer is a different matter: the test above has 310 with empty
  // input move the poll step to 310 before it answers -1.
  const std::string json = R"({"signal_id":"150800310010","SetValue":"23.5"})";
  const Case cases[] = {
      {"206 three bytes", 1, 206, words.data(), 3},
      {"206 two bytes", 1, 206, words.data(), 2},
      {"206 no bytes", 1, 206, words.data(), 0},
      {"206 negative length", 1, 206, words.data(), -4},
      {"206 null input", 1, 206, nullptr, 4},
      {"210 three bytes", 1, 210, words.data(), 3},
      {"210 null input", 1, 210, nullptr, 6},
      {"210 negative length", 1, 210, words.data(), -1},
      {"310 null input", 1, 310, nullptr, 10},
      {"310 negative length", 1, 310, json.data(), -1},
      {"320 null input, text", 1, 320, nullptr, 12},
      {"320 negative length, text", 1, 320, "140800280010", -12},
      {"320 null input, JSON", 5, 320, nullptr, 3},
  };
  for (const Case& c : cases) {
    // The device is shared by all rows, so its state is set anew each time. The values differ from
    // what an accepted command would leave, which makes any change visible.
    device.b_mode_ = c.mode;
    device.tab_type = 17;
    device.writeResult_ = 1;
    device.expectedEcho_ = 5;
    int length = -7;
    int result = 0;
    const std::string log = CaptureStdout([&] {
      result = device.DeviceIoControl(c.command, c.input, c.input_length, nullptr, 0, length);
    });
    EXPECT_EQ(log, "MORLA::DeviceIoControl " + std::to_string(c.command) + "\n") << c.name;
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(device.tab_type, 17) << c.name;
    EXPECT_EQ(device.writeResult_, 1) << c.name;
    EXPECT_EQ(device.expectedEcho_, 5) << c.name;
    // The length is left alone too, so a caller cannot rely on it after such a refusal.
    EXPECT_EQ(length, -7) << c.name;
  }
  // Nothing clears these records inside the loop, so one check at the end covers all the rows.
  EXPECT_TRUE(link.requests.empty());
  EXPECT_EQ(link.opens, 0);
  EXPECT_TRUE(host.io_calls.empty());
}

// JSON nested beyond the reader's limit (which makes it throw) is unreadable JSON like any other:
// -1, no write, nothing passed on, nothing thrown to the host. In configuration-file mode 320
// takes its input as a plain signal ID, which names no signal: no write, passed on.
TEST_F(ControlTest, DeeplyNestedJsonIsUnreadable) {
  for (const int depth : {1000, 100000}) {
    // The brackets are never closed, and neither are the objects below, so the texts are invalid
    // JSON at any depth limit. The expected answer is therefore -1 whether the reader throws or
    // reports an error.
    const std::string arrays(static_cast<std::size_t>(depth), '[');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += R"({"signal_id":)";
    for (const int mode : {0, morla::kFileMode, morla::kKeyedIdMode, morla::kRuleMode}) {
      for (const int command : {morla::kSetPointCommand, morla::kStartStopCommand}) {
        // The cast gives both pointers the same type; a braced list in a range-for cannot be
        // deduced from const std::string* and std::string* together.
        for (const std::string* input : {&arrays, static_cast<const std::string*>(&objects)}) {
          const std::string name = std::to_string(command) + " in mode " + std::to_string(mode) +
                                   ", depth " + std::to_string(depth) +
                                   (input == &arrays ? " of arrays" : " of objects");
          device.b_mode_ = mode;
          link.requests.clear();
          host.io_calls.clear();
          // If the call threw, result would stay 0, which is neither of the two answers expected
          // below.
          int result = 0;
          EXPECT_NO_THROW(result = Command(command, *input)) << name;
          // Only 320 in configuration-file mode skips the JSON reader. 310 reads JSON in every
          // mode tried here, that one included.
          const bool plain_text = command == morla::kStartStopCommand && mode == morla::kFileMode;
          EXPECT_EQ(result, plain_text ? kHostResult : -1) << name;
          EXPECT_TRUE(link.requests.empty()) << name;
          EXPECT_EQ(host.io_calls.size(), plain_text ? 1u : 0u) << name;
          // The refusal comes after the announcement: the poll step has moved to the command's
          // code and the last result is gone, although nothing was written.
          EXPECT_EQ(device.tab_type, command) << name;
          EXPECT_EQ(device.writeResult_, -1) << name;
        }
      }
    }
  }
}

// A recognised 310 or 320 write has its state, the pending result and the expected echo in place
// when it opens the port, as the raw writes have their state and result: the port may hand back
// the echo once it is open.
TEST_F(ControlTest, SignalWritesAreAwaitedBeforeThePortOpens) {
  // The device's fields as they stood at one opening of the port, copied because the command may
  // go on to change them.
  struct Snapshot {
    int state;
    int result;
    int echo;
  };
  // Replaces the recording of MemoryLink's OpenPort rather than adding to it, so only the
  // snapshots tell of openings. It reads the device while the command is still running, which
  // checks afterwards could not do. The device must outlive the link.
  class WatchingLink : public MemoryLink {
   public:
    explicit WatchingLink(const ProbedMORLA& device) : device_(device) {}
    void OpenPort() override {
      opened.push_back({device_.tab_type, device_.writeResult_, device_.expectedEcho_});
    }
    std::vector<Snapshot> opened;

   private:
    const ProbedMORLA& device_;
  };
  struct Case {
    const char* name;
    int mode;
    int command;
    std::string input;
    int state;
    int echo;
  };
  const Case cases[] = {
      {"310 temperature", 1, 310, SetPointInput(kTemp, R"("23.5")"), 600, 235},
      {"310 humidification", 3, 310, SetPointInput(kHumid, R"("45")"), 602, 450},
      {"320 start", 1, 320, "140800280010", 500, 21},
      {"320 stop", 5, 320, R"({"signal_id":"140800300010"})", 506, 23},
  };
  for (const Case& c : cases) {
    ProbedMORLA fresh;
    WatchingLink watching(fresh);
    fresh.InstallModbusLink(&watching);
    fresh.b_mode_ = c.mode;
    // Starts as confirmed with no echo expected, so a port opened too early would show 1 or 0 in
    // its snapshot instead of -1 and the new echo.
    fresh.writeResult_ = 1;
    fresh.expectedEcho_ = 0;
    int length = 0;
    CaptureStdout([&] {
      fresh.DeviceIoControl(c.command, c.input.data(), static_cast<int>(c.input.size()), nullptr, 0,
                            length);
    });
    // back() on an empty list is undefined, hence the ASSERT. Only the last opening is judged; a
    // command may open the port earlier, before it has recognised the signal.
    ASSERT_FALSE(watching.opened.empty()) << c.name;
    const Snapshot& last = watching.opened.back();  // the opening right before the write
    EXPECT_EQ(last.state, c.state) << c.name;
    EXPECT_EQ(last.result, -1) << c.name;
    EXPECT_EQ(last.echo, c.echo) << c.name;
    fresh.InstallModbusLink(nullptr);
  }
}

// A write, then the unit's echo through the poll cycle: pending until judged, then confirmed or
// failed.
TEST_F(ControlTest, WriteResultFollowsTheEcho) {
  // Each row issues a write, asks for the result while it is pending, lets the poll cycle fetch
  // the echo and asks again: 1 if the echo matched, 3 if it did not.
  struct Case {
    const char* name;
    int mode;
    int command;
    std::string input;
    bool falsify;  // the unit echoes something else than it was sent
    int32_t result;
  };
  const std::string temp = R"({"signal_id":"150800310010","SetValue":"23.5"})";
  // The unit echoes the word 0xFFF1 while the device expects -15, so the comparison must take the
  // sign into account. The 206 rows pull the other way: 0xABCD has its top bit set and must still
  // match as an unsigned value.
  const std::string negative = R"({"signal_id":"150800340010","SetValue":"-1.5"})";
  const Case cases[] = {
      {"310 echoed", 1, 310, temp, false, 1},
      {"310 other echo", 1, 310, temp, true, 3},
      {"310 negative echoed", 1, 310, negative, false, 1},
      {"310 negative other echo", 1, 310, negative, true, 3},
      {"320 start echoed", 1, 320, "140800280010", false, 1},
      {"320 stop other echo", 5, 320, R"({"signal_id":"140800300010"})", true, 3},
      {"206 echoed", 1, 206, Words({2000, 0xABCD}), false, 1},
      {"206 other echo", 1, 206, Words({2000, 0xABCD}), true, 3},
      {"210 count echoed", 1, 210, Words({1792, 9, 8, 7}), false, 1},
      {"210 other count", 1, 210, Words({1792, 9, 8, 7}), true, 3},
  };
  for (const Case& c : cases) {
    device.b_mode_ = c.mode;
    // The link lives on through all the rows, so a falsified echo would otherwise stay in force
    // for the next one.
    link.echo = nullptr;
    if (c.falsify) {
      link.echo = [](const ModbusRequest& r, unsigned short* response) {
        // A single write is judged by the value in the first word, a multiple write by the count
        // in the second. For the 210 row with values 9, 8 and 7 the count 3 becomes 4, so the
        // result is 3, the code for failed.
        response[r.kind == ModbusRequest::kWriteMultiple ? 1 : 0] += 1;
      };
    }
    // Not compared with one fixed value, because 206 answers 0 and the signal commands answer with
    // the host's result.
    EXPECT_NE(Command(c.command, c.input), -1) << c.name;
    // Asking must not disturb the write: the query is itself a command, yet the echo served next
    // is still judged.
    EXPECT_EQ(QueryResult(), -1) << c.name << ": pending";
    const SPModbus::Outcome outcome = Serve();
    EXPECT_EQ(outcome.kind, SPModbus::Outcome::kEnded) << c.name;
    // The acknowledgement takes a single exchange, after which the cycle ends instead of going on
    // to poll registers.
    EXPECT_EQ(outcome.exchanges, 1) << c.name;
    EXPECT_EQ(QueryResult(), c.result) << c.name << ": judged";
    // The result stands until the next write.
    EXPECT_EQ(QueryResult(), c.result) << c.name << ": asked again";
  }
}

// Starts a poll round while a write still waits for its echo. The round wins: the write is never
// sent, and its result stays pending, neither confirmed nor failed.
TEST_F(ControlTest, NewRoundAbandonsAPendingAcknowledgement) {
  Command(310, R"({"signal_id":"150800310010","SetValue":"23.5"})");
  ASSERT_EQ(device.tab_type, 600);
  CaptureStdout([&] { EXPECT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
  EXPECT_EQ(host.sent.size(), 1u);  // the round completed from register 1 on
  EXPECT_EQ(link.requests.front().kind, ModbusRequest::kWriteSingle);
  // requests holds what the device asked of the link, transactions what was actually exchanged.
  // The write comes first in the one and a register read first in the other, which shows that it
  // was dropped.
  EXPECT_EQ(link.transactions.front().kind, ModbusRequest::kReadHolding);  // write never went out
  EXPECT_EQ(QueryResult(), -1);
}

// A command that announces a write but issues none leaves the previous outcome behind.
TEST_F(ControlTest, UnrecognisedSignalClearsTheLastResult) {
  // A real write with a served echo, not a seeded field, so there is a confirmed result to lose.
  // The ASSERT below keeps the test from passing when there was none.
  Command(206, Words({5, 6}));
  Serve();
  ASSERT_EQ(QueryResult(), 1);
  Command(320, "140800280099");
  EXPECT_EQ(QueryResult(), -1);
  // Idle means that no exchange was due, so nothing can arrive later to turn the -1 into a result.
  EXPECT_EQ(Serve().kind, SPModbus::Outcome::kIdle);
  EXPECT_EQ(QueryResult(), -1);
}

// The result is stored only if there is a buffer and at least four bytes of room; otherwise the
// length is 0 and the buffer stays as it was. The call goes on to the host in both cases, and the
// host's answer is returned. The codes vary to show that zero, negative and unassigned ones all
// act as the query.
TEST_F(ControlTest, ResultQueryFillsABufferThatHoldsIt) {
  struct Case {
    const char* name;
    int command;
    bool with_buffer;
    int output_length;
    bool stored;
  };
  const Case cases[] = {
      {"exact buffer", 0, true, 4, true},   {"larger buffer", 999, true, 8, true},
      {"negative code", -5, true, 4, true}, {"three bytes", 207, true, 3, false},
      {"no room", 802, true, 0, false},     {"negative length", 1, true, -4, false},
      {"no buffer", 1, false, 4, false},
  };
  device.writeResult_ = 3;
  for (const Case& c : cases) {
    host.io_calls.clear();
    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    int length = -7;
    std::string log;
    const int result =
        Command(c.command, "in", c.with_buffer ? buffer : nullptr, c.output_length, &length, &log);
    EXPECT_EQ(log, "MORLA::DeviceIoControl " + std::to_string(c.command) + "\n") << c.name;
    EXPECT_EQ(result, kHostResult) << c.name;
    int32_t stored;
    // Copied out by memcpy because a byte buffer need not be aligned for an int32_t. In rows where
    // nothing was stored this yields only the filler and is not looked at.
    std::memcpy(&stored, buffer, sizeof stored);
    if (c.stored) {
      EXPECT_EQ(length, 4) << c.name;
      EXPECT_EQ(stored, 3) << c.name;
      // The fifth byte still holds the filler, so exactly four bytes were written even when eight
      // were offered.
      EXPECT_EQ(buffer[4], 0xEE) << c.name;
    } else {
      EXPECT_EQ(length, 0) << c.name;
      EXPECT_EQ(buffer[0], 0xEE) << c.name;
    }
    // The host sees the query with the caller's arguments.
    ASSERT_EQ(host.io_calls.size(), 1u) << c.name;
    EXPECT_EQ(host.io_calls[0].command, c.command) << c.name;
    EXPECT_EQ(host.io_calls[0].input, "in") << c.name;
    EXPECT_EQ(host.io_calls[0].output_length, c.output_length) << c.name;
  }
  // A query leaves the poll step alone and issues no write, unlike the commands that take input.
  EXPECT_EQ(device.tab_type, 0);
  EXPECT_TRUE(link.requests.empty());
}

// Starts each test with a known document. No round has completed, so the document commands find
// nothing to rebuild and hand out these members as they are; after a round they would rebuild the
// document first.
class DocumentCommandTest : public ControlTest {
 protected:
  DocumentCommandTest() {
    // A document the device holds before its first round (no rebuild is due).
    device.document_()["回风温度"] = 23.5;
    device.document_()["开关机状态"] = "开机";
    device.document_()["AlertArray"] = Json::Value(Json::arrayValue);
  }
};

TEST_F(DocumentCommandTest, TextIsCopiedWhenItFits) {
  const std::string text = morla::CompactJson(device.document_()) + "\n";
  // Guards the row that offers one byte less than needed: with an almost empty document the sizes
  // would prove little.
  ASSERT_GT(text.size(), 10u);
  const int size = static_cast<int>(text.size());
  struct Case {
    const char* name;
    bool with_buffer;
    int output_length;
    int result;
  };
  const Case cases[] = {
      {"exact fit", true, size, 0},           {"room to spare", true, size + 16, 0},
      {"one byte short", true, size - 1, -1}, {"no room", true, 0, -1},
      {"negative length", true, -1, -1},      {"no buffer", false, size, -1},
  };
  for (const Case& c : cases) {
    // Sixteen bytes longer than the text, so the roomy row stays within the buffer and a write
    // past the text shows up as a lost 'X'.
    std::string buffer(text.size() + 16, 'X');
    int length = -7;
    const int result =
        Command(801, "", c.with_buffer ? buffer.data() : nullptr, c.output_length, &length);
    EXPECT_EQ(result, c.result) << c.name;
    // The needed length is reported even without a buffer, so a caller can ask first, allocate and
    // call again. It counts the newline but no terminating zero. The result query differs here: it
    // reports 0 when its value does not fit.
    EXPECT_EQ(length, size) << c.name;  // needed length either way
    if (c.result == 0) {
      EXPECT_EQ(buffer.substr(0, text.size()), text) << c.name;
      EXPECT_EQ(buffer.substr(text.size()), std::string(16, 'X')) << c.name << ": no terminator";
    } else {
      EXPECT_EQ(buffer, std::string(text.size() + 16, 'X')) << c.name;
    }
  }
  EXPECT_TRUE(host.io_calls.empty());
  EXPECT_TRUE(link.requests.empty());
}

// The text is Json::FastWriter's, newline and all, except that names and texts stay UTF-8 where
// that writer escapes them.
TEST_F(ControlTest, DocumentTextIsTheFastWritersWithUtf8Kept) {
  struct Case {
    const char* name;
    const char* document;
    bool ascii;  // FastWriter's text byte for byte
  };
  const Case cases[] = {
      {"ascii", R"({"a":1.5,"b":[true,null],"c":"on","d":-0.0,"e":{}})", true},
      {"utf-8 names", R"({"回风温度":23.5,"开关机状态":"开机","AlertArray":[]})", false},
  };
  for (const Case& c : cases) {
    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(c.document, document)) << c.name;
    device.document_() = document;
    std::string buffer(1024, 'X');
    int length = -7;
    // An ASSERT, because the length set by this call decides how much of the buffer is read as
    // text; the text carries no terminator to stop at.
    ASSERT_EQ(Command(801, "", buffer.data(), static_cast<int>(buffer.size()), &length), 0)
        << c.name;
    const std::string text = buffer.substr(0, static_cast<std::size_t>(length));
    const std::string fast = Json::FastWriter().write(document);
    EXPECT_EQ(text.back(), '\n') << c.name << ": " << text;
    if (c.ascii) {
      EXPECT_EQ(text, fast) << c.name;
    } else {
      EXPECT_NE(text.find("回风温度"), std::string::npos) << c.name << ": " << text;
      Json::Value read_back;
      ASSERT_TRUE(Json::Reader().parse(text, read_back)) << c.name;
      // The two writers spell these names differently, so the text is compared by meaning: reading
      // it back must give the same document.
      EXPECT_EQ(read_back, document) << c.name;
    }
  }
}

// 803 hands out the address of the device's own document, not a copy, so the caller sees later
// changes through it and must not use it once the device is gone.
TEST_F(DocumentCommandTest, AddressIsStoredWhenAPointerFits) {
  constexpr int kPointer = static_cast<int>(sizeof(void*));
  struct Case {
    const char* name;
    int output_length;
    int result;
  };
  const Case cases[] = {
      {"pointer size", kPointer, 0},
      {"larger", kPointer + 4, 0},
      {"one byte short", kPointer - 1, -1},
      {"no room", 0, -1},
  };
  for (const Case& c : cases) {
    unsigned char buffer[2 * sizeof(void*)];
    std::memset(buffer, 0xEE, sizeof buffer);
    int length = -7;
    EXPECT_EQ(Command(803, "", buffer, c.output_length, &length), c.result) << c.name;
    EXPECT_EQ(length, kPointer) << c.name;
    if (c.result == 0) {
      const Json::Value* address;
      std::memcpy(&address, buffer, sizeof address);
      EXPECT_EQ(address, &device.document_()) << c.name;
      EXPECT_EQ((*address)["回风温度"].asDouble(), 23.5) << c.name;
      // Only the pointer itself is stored; the byte after it keeps the filler even when more room
      // was offered.
      EXPECT_EQ(buffer[kPointer], 0xEE) << c.name;
    } else {
      EXPECT_EQ(buffer[0], 0xEE) << c.name;
    }
  }
  // Enough room is claimed but there is no buffer, so the refusal must come from the null pointer
  // and not from the length.
  int length = -7;
  EXPECT_EQ(Command(803, "", nullptr, kPointer, &length), -1) << "no buffer";
  EXPECT_TRUE(host.io_calls.empty());
}

// Both document commands bring the document up to the last completed round first.
TEST_F(ControlTest, DocumentCommandsRebuildForANewRound) {
  device.b_mode_ = 3;  // a mode whose round builds no document itself
  for (int command : {801, 803}) {
    // A round is run for each command, because the first command brings the document up to date
    // and would leave the second nothing to rebuild.
    CaptureStdout([&] { RunRound(); });
    // Makes sure the document is behind before the command runs; otherwise the equality checked
    // afterwards would prove nothing.
    ASSERT_NE(device.documentRound_(), device.completedRounds_) << command;
    std::string buffer(1 << 16, '\0');
    int length = 0;
    EXPECT_EQ(Command(command, "", buffer.data(), static_cast<int>(buffer.size()), &length), 0)
        << command;
    EXPECT_EQ(device.documentRound_(), device.completedRounds_) << command;
    EXPECT_EQ(device.documentTime_(), device.last_round_time_) << command;
    if (command == 801) {
      // The command must copy the text after the rebuild, not before it: the buffer has to match
      // the document as it stands now.
      EXPECT_EQ(buffer.substr(0, length), morla::CompactJson(device.document_()) + "\n");
    }
  }
}

}  // namespace
}  // namespace morla_test
