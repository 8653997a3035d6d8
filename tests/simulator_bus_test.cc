// Several simulated units behind one line and the line's time: requests dispatched by slave
// address, frames cut by the silences of a paced line, the wire time of a round at 9600 baud,
// frames broken by a silence inside them, partial frames dropped, units behind a serial port,
// TCP clients served fairly, and the refusals of unit descriptions.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/morla_data.h"
#include "tests/fake_host.h"
#include "tests/tool_output.h"
#include "tests/tool_process.h"
#include "tests/tools_fixture.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"
#include "tools/simulator/line_timing.h"
#include "tools/simulator/pty_port.h"
#include "tools/simulator/rtu_line.h"
#include "tools/simulator/unit_simulator.h"

namespace morla_test {
namespace {

using morla_tools::RegisterValues;
using Clock = std::chrono::steady_clock;

// RTU request frames as a master sends them: libmodbus adds the CRC.
class RtuFrames {
 public:
  RtuFrames() {
    ctx_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
    modbus_set_socket(ctx_, pair_[0]);
  }
  ~RtuFrames() {
    modbus_set_socket(ctx_, -1);
    modbus_free(ctx_);
    close(pair_[0]);
    close(pair_[1]);
  }
  std::vector<uint8_t> Frame(std::vector<uint8_t> pdu) {
    modbus_send_raw_request(ctx_, pdu.data(), static_cast<int>(pdu.size()));
    std::vector<uint8_t> frame(300);
    const ssize_t got = recv(pair_[1], frame.data(), frame.size(), MSG_DONTWAIT);
    frame.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return frame;
  }

 private:
  modbus_t* ctx_ = nullptr;
  int pair_[2] = {-1, -1};
};

TEST(UnitSimulator, EachAddressIsServedByItsOwnUnitAndNoOtherAddressAnswers) {
  RegisterValues second = morla_tools::BuiltInProfile();
  second[256] = 301;
  morla_tools::Faults drop_all;
  drop_all.drop_every = 1;
  morla_tools::UnitSimulator simulator({{1, morla_tools::BuiltInProfile(), {}, false},
                                        {2, second, {}, false},
                                        {3, {}, drop_all, false}},
                                       nullptr);
  std::string error;
  ASSERT_TRUE(simulator.Ready(&error)) << error;
  RtuFrames frames;
  const std::vector<uint8_t> read2 = frames.Frame({2, 3, 1, 0, 0, 1});  // slave 2, read 256 x1
  std::vector<uint8_t> damaged = read2;
  damaged.back() ^= 0xFF;
  std::vector<uint8_t> two = read2;
  const std::vector<uint8_t> read1 = frames.Frame({1, 3, 1, 0, 0, 1});
  two.insert(two.end(), read1.begin(), read1.end());
  using K = morla_tools::Exchange::Kind;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole;  // the line fell silent after them
    K kind;
    std::size_t consumed;
    std::vector<uint8_t> answer_pdu;  // after the address, before the CRC
  };
  const Case cases[] = {
      {"slave 1, the running unit", read1, false, K::kAnswered, 8, {3, 2, 0, 245}},
      {"slave 2, its own registers", read2, false, K::kAnswered, 8, {3, 2, 1, 45}},
      {"slave 3 drops every request", frames.Frame({3, 3, 1, 0, 0, 1}), false, K::kSilent, 8, {}},
      {"no unit at 4", frames.Frame({4, 3, 1, 0, 0, 1}), false, K::kSilent, 8, {}},
      {"half a frame",
       std::vector<uint8_t>(read2.begin(), read2.begin() + 5),
       false,
       K::kIncomplete,
       5,
       {}},
      {"half a frame, then silence",
       std::vector<uint8_t>(read2.begin(), read2.begin() + 5),
       true,
       K::kBad,
       5,
       {}},
      {"damaged CRC", damaged, false, K::kBad, 8, {}},
      {"two frames at once: the first", two, false, K::kAnswered, 8, {3, 2, 1, 45}},
      {"two frames as one: bad", two, true, K::kBad, 16, {}},
      {"broadcast write", frames.Frame({0, 6, 3, 0, 0, 200}), false, K::kSilent, 8, {}},
  };
  for (const Case& c : cases) {
    const morla_tools::Exchange exchange =
        simulator.Take(morla_tools::Framing::kRtu, c.bytes.data(), c.bytes.size(), c.whole);
    EXPECT_EQ(exchange.kind, c.kind) << c.name;
    EXPECT_EQ(exchange.consumed, c.consumed) << c.name;
    if (c.answer_pdu.empty()) {
      EXPECT_TRUE(exchange.answer.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(exchange.answer.size(), c.answer_pdu.size() + 3) << c.name;
    EXPECT_EQ(exchange.answer[0], c.bytes[0]) << c.name << ": answered as the slave asked";
    EXPECT_EQ(std::vector<uint8_t>(exchange.answer.begin() + 1, exchange.answer.end() - 2),
              c.answer_pdu)
        << c.name;
  }
  for (int slave : {1, 2}) {
    EXPECT_EQ(simulator.Unit(slave)->Register(768), 200) << "slave " << slave << ": broadcast";
  }
  EXPECT_EQ(simulator.Unit(3)->Register(768), 0) << "slave 3 loses the broadcast as all else";
  EXPECT_EQ(simulator.Unit(4), nullptr);
}

TEST(PacedReceiver, AFrameEndsAfterItsWireTimeAndASilenceInsideItBreaksIt) {
  using std::chrono::microseconds;
  morla_tools::LineTiming slow;  // 9600 8N1: a character is 1041.7 us
  slow.paced = true;
  morla_tools::LineTiming fast = slow;  // above 19200 the silences are fixed
  fast.baud = 115200;
  const auto c = slow.Character();
  struct Chunk {
    std::size_t bytes;
    std::chrono::nanoseconds at;  // when it is read, from the first
  };
  struct Case {
    const char* name;
    morla_tools::LineTiming timing;
    bool serialized;
    std::vector<Chunk> chunks;
    bool broken;
    std::chrono::nanoseconds due;  // from the first chunk
  };
  const Case cases[] = {
      {"one write", slow, true, {{8, {}}}, false, c * 8 + c * 7 / 2},
      {"written in two at once",
       slow,
       true,
       {{4, {}}, {4, microseconds(100)}},
       false,
       c * 8 + c * 7 / 2},
      {"a silence of one character", slow, true, {{4, {}}, {4, c * 5}}, false, c * 9 + c * 7 / 2},
      {"a silence of two characters", slow, true, {{4, {}}, {4, c * 6}}, true, c * 10 + c * 7 / 2},
      {"longer than any frame", slow, true, {{200, {}}, {100, {}}}, true, c * 300 + c * 7 / 2},
      {"fast: 700 us of silence",
       fast,
       true,
       {{4, {}}, {4, fast.Character() * 4 + microseconds(700)}},
       false,
       fast.Character() * 8 + microseconds(700) + microseconds(1750)},
      {"fast: 800 us of silence",
       fast,
       true,
       {{4, {}}, {4, fast.Character() * 4 + microseconds(800)}},
       true,
       fast.Character() * 8 + microseconds(800) + microseconds(1750)},
      {"serial port: gaps unseen, the port's delay waited for",
       slow,
       false,
       {{4, {}}, {4, c * 6}},
       false,
       c * 6 + std::chrono::milliseconds(20)},
  };
  for (const Case& k : cases) {
    morla_tools::PacedReceiver receiver(k.timing, k.serialized);
    const morla_tools::LineClock::time_point start = morla_tools::LineClock::now();
    std::size_t total = 0;
    for (const Chunk& chunk : k.chunks) {
      const std::vector<uint8_t> bytes(chunk.bytes, 0x11);
      receiver.Arrived(bytes.data(), bytes.size(), start + chunk.at);
      total += chunk.bytes;
    }
    ASSERT_TRUE(receiver.Pending()) << k.name;
    EXPECT_EQ(receiver.Due() - start, k.due) << k.name;
    bool broken = false;
    const std::vector<uint8_t> frame = receiver.Take(&broken);
    EXPECT_EQ(broken, k.broken) << k.name;
    EXPECT_EQ(frame.size(), std::min<std::size_t>(total, MODBUS_RTU_MAX_ADU_LENGTH)) << k.name;
    EXPECT_FALSE(receiver.Pending()) << k.name;
  }
  morla_tools::LineTiming even = slow;
  even.parity = 'E';
  EXPECT_EQ(even.Character(), std::chrono::nanoseconds(1145833)) << "11 bits at 9600";
  EXPECT_EQ(even.FrameSilence(), std::chrono::nanoseconds(1145833 * 7 / 2));
}

// Register 256 of `slave`, or the error of the read.
std::string Read256(modbus_t* ctx, int slave) {
  modbus_set_slave(ctx, slave);
  uint16_t word = 0;
  if (modbus_read_registers(ctx, 256, 1, &word) != 1) return modbus_strerror(errno);
  return std::to_string(word);
}

TEST(EmbeddedUnit, ServesEveryUnitOnItsLineOnAThreadOfItsOwn) {
  RegisterValues second = morla_tools::BuiltInProfile();
  second[256] = 301;
  morla_tools::LineTiming timing;
  timing.paced = true;
  timing.baud = 115200;
  timing.latency_ms = 1;
  for (const bool paced : {false, true}) {
    timing.paced = paced;
    morla_tools::EmbeddedUnit unit(
        {{1, morla_tools::BuiltInProfile(), {}, false}, {7, second, {}, true}}, timing);
    std::string error;
    ASSERT_TRUE(unit.Open(&error)) << error;
    unit.StartServing("test");
    modbus_t* master = modbus_new_rtu(unit.device().c_str(), 115200, 'N', 8, 1);
    ASSERT_EQ(modbus_connect(master), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(master, 0, 300000);
    const char* line = paced ? "paced" : "unpaced";
    EXPECT_EQ(Read256(master, 1), "245") << line;
    EXPECT_NE(Read256(master, 7), "301") << line << ": its model moved it with the read";
    EXPECT_EQ(Read256(master, 2), modbus_strerror(ETIMEDOUT)) << line << ": no unit at 2";
    modbus_close(master);
    modbus_free(master);
  }
}

// ---------------------------------------------------------------------------------------------
// End to end

class SimulatorBusToolTest : public ToolsTest {
 protected:
  // A libmodbus master on the pseudo-terminal at `link`, answers awaited `timeout_ms`.
  modbus_t* Master(const std::string& link, int timeout_ms = 300) {
    modbus_t* ctx = modbus_new_rtu(link.c_str(), 9600, 'N', 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
      ADD_FAILURE() << "cannot open " << link << ": " << modbus_strerror(errno);
      return ctx;
    }
    modbus_set_response_timeout(ctx, 0, static_cast<uint32_t>(timeout_ms) * 1000);
    masters_.push_back(ctx);
    return ctx;
  }
  void TearDown() override {
    for (modbus_t* ctx : masters_) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }

  std::vector<modbus_t*> masters_;
};

TEST_F(SimulatorBusToolTest, UnitsOnOneLineAnswerAtTheirOwnAddressesAndNoOtherAddressAnswers) {
  const std::string registers = Registers({{256, 301}});
  for (const char* baud : {"", "115200"}) {
    std::vector<std::string> args = {
        "--unit", "1", "--unit", "2:registers=" + registers, "--unit", "3:fault=exception:256"};
    if (*baud != '\0') args.insert(args.end(), {"--line-timing", "--baud", baud});
    const std::vector<std::string> link = Unit(Line::kPty, args);
    ASSERT_EQ(link.size(), 2u);
    modbus_t* master = Master(link[1]);
    const std::string line = *baud != '\0' ? std::string("paced at ") + baud : "unpaced";
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(Read256(master, 1), "245") << line << ": the running unit";
      EXPECT_EQ(Read256(master, 2), "301") << line << ": its own registers";
      EXPECT_EQ(Read256(master, 3), modbus_strerror(EMBXSFAIL)) << line << ": its own faults";
      EXPECT_EQ(Read256(master, 4), modbus_strerror(ETIMEDOUT)) << line << ": no unit at 4";
    }
  }
}

TEST_F(SimulatorBusToolTest, ASerialPortServesItsUnitsPacedOrNot) {
  const std::string registers = Registers({{256, 301}});
  for (const bool paced : {false, true}) {
    const char* line = paced ? "paced" : "unpaced";
    // The port is the slave side of a pseudo-terminal; the test is the master on its other side.
    morla_tools::PtyPort port;
    std::string error;
    ASSERT_TRUE(port.Open(&error)) << error;
    std::vector<std::string> args = {
        "--serial", port.device(), "--baud", "115200",
        "--unit",   "1",           "--unit", "2:registers=" + registers};
    if (paced) args.insert(args.end(), {"--line-timing", "--latency", "1"});
    const std::string name = std::string("serial-") + line;
    Child sim(Tool("MORLA_SIM", args), Path(name + ".out"), Path(name + ".err"));
    ASSERT_TRUE(sim.WaitForOutput("listening on serial")) << line << ": " << sim.Err();
    modbus_t* master = modbus_new_rtu("/dev/null", 115200, 'N', 8, 1);
    modbus_set_socket(master, port.master_fd());
    modbus_set_response_timeout(master, 0, 300000);
    EXPECT_EQ(Read256(master, 1), "245") << line;
    EXPECT_EQ(Read256(master, 2), "301") << line;
    EXPECT_EQ(Read256(master, 3), modbus_strerror(ETIMEDOUT)) << line << ": no unit at 3";
    modbus_set_socket(master, -1);
    modbus_free(master);
  }
}

TEST_F(SimulatorBusToolTest, MbpollReadsEachUnitOfAPacedLineAndNothingAnswersForOthers) {
  const std::vector<std::string> link =
      Unit(Line::kPty, {"--unit", "1", "--unit", "2:registers=" + Registers({{256, 301}}), "--unit",
                        "3", "--line-timing", "--baud", "9600"});
  ASSERT_EQ(link.size(), 2u);
  struct Case {
    int slave;
    bool answers;
    const char* shown;  // what mbpoll prints
  };
  const Case cases[] = {
      {1, true, "[256]: \t245"},
      {2, true, "[256]: \t301"},
      {3, true, "[256]: \t245"},
      {4, false, "Connection timed out"},
  };
  for (const Case& c : cases) {
    const std::string name = "mbpoll" + std::to_string(c.slave);
    Child mbpoll({"mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", std::to_string(c.slave),
                  "-0", "-1", "-r", "256", "-c", "1", "-o", "0.5", link[1]},
                 Path(name + ".out"), Path(name + ".err"));
    const int status = mbpoll.Wait();
    EXPECT_EQ(status == 0, c.answers) << "slave " << c.slave << ": " << mbpoll.Err();
    EXPECT_NE((mbpoll.Out() + mbpoll.Err()).find(c.shown), std::string::npos)
        << "slave " << c.slave << ": " << mbpoll.Out() << mbpoll.Err();
  }
}

TEST_F(SimulatorBusToolTest, ARoundAt9600BaudTakesAtLeastItsTimeOnTheWire) {
  // A read per block: request of 8 characters, answer of 5 and two per register, at 10 bits
  // a character (8N1).
  long characters = 0;
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) characters += 8 + 5 + 2L * b.count;
  const auto wire = std::chrono::microseconds(characters * 10 * 1000000 / 9600);
  const std::vector<std::string> link = Unit(Line::kPty, {"--line-timing", "--baud", "9600"});
  ASSERT_EQ(link.size(), 2u);
  const Clock::time_point start = Clock::now();
  const ToolRun run = Host(link, {"round"});
  const auto took = Clock::now() - start;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("the round completed"), std::string::npos) << run.out;
  EXPECT_GE(took, wire) << characters << " characters at 9600 baud";
}

// The raw bytes of a pseudo-terminal's line, for frames written in pieces.
class RawLine {
 public:
  explicit RawLine(const std::string& link) {
    fd_ = open(link.c_str(), O_RDWR | O_NOCTTY);
    termios tios;
    if (fd_ < 0 || tcgetattr(fd_, &tios) != 0) {
      ADD_FAILURE() << "cannot open " << link;
      return;
    }
    cfmakeraw(&tios);
    tcsetattr(fd_, TCSANOW, &tios);
  }
  ~RawLine() { close(fd_); }

  // Writes the pieces with `pause` between them; returns the bytes that come back within
  // `ms`.
  std::vector<uint8_t> Exchange(const std::vector<std::vector<uint8_t>>& pieces,
                                std::chrono::milliseconds pause, int ms = 300) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      EXPECT_EQ(write(fd_, pieces[i].data(), pieces[i].size()),
                static_cast<ssize_t>(pieces[i].size()));
    }
    std::vector<uint8_t> answer;
    pollfd ready{fd_, POLLIN, 0};
    while (poll(&ready, 1, ms) > 0) {
      uint8_t chunk[512];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      answer.insert(answer.end(), chunk, chunk + got);
      ms = 100;  // the rest of an answer follows
    }
    return answer;
  }

 private:
  int fd_ = -1;
};

TEST_F(SimulatorBusToolTest, FramesBrokenBySilenceAreDroppedAndTheNextFrameIsAnswered) {
  RtuFrames frames;
  const std::vector<uint8_t> read = frames.Frame({1, 3, 0, 1, 0, 1});  // software version
  const std::vector<uint8_t> head(read.begin(), read.begin() + 4);
  const std::vector<uint8_t> tail(read.begin() + 4, read.end());
  const std::vector<uint8_t> answer = {1, 3, 2, 0, 105};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::vector<uint8_t>> pieces;
    bool answered;
  };
  const Case cases[] = {
      {"paced: a whole frame", {"--line-timing", "--baud", "9600"}, {read}, true},
      {"paced: a silence of 20 ms inside",
       {"--line-timing", "--baud", "9600"},
       {head, tail},
       false},
      {"paced: a partial frame, then a whole one",
       {"--line-timing", "--baud", "9600"},
       {head, read},
       true},
      {"unpaced: a partial frame, then a whole one", {}, {head, read}, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> link = Unit(Line::kPty, c.args);
    ASSERT_EQ(link.size(), 2u) << c.name;
    RawLine line(link[1]);
    const std::vector<uint8_t> got = line.Exchange(c.pieces, std::chrono::milliseconds(20));
    if (!c.answered) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << got.size() << " bytes came back";
      EXPECT_EQ(line.Exchange({read}, {}).size(), answer.size() + 2) << c.name << ": then served";
      continue;
    }
    ASSERT_EQ(got.size(), answer.size() + 2) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end() - 2), answer) << c.name;
  }
}

// A raw TCP client for the fairness checks.
int Connect(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "cannot connect to " << address;
  }
  return fd;
}

// True when the server closes `fd` within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  char byte;
  return poll(&ready, 1, ms) > 0 && recv(fd, &byte, 1, 0) == 0;
}

TEST_F(SimulatorBusToolTest, ASlowTcpClientDelaysNoOtherAndClientsBeyondTheLimitAreRefused) {
  const std::vector<std::string> link = Unit(Line::kTcp, {"--max-clients", "2"});
  ASSERT_EQ(link.size(), 2u);
  // A write of 123 registers, 259 bytes, one byte every 100 ms: half a minute if it were let.
  std::vector<uint8_t> slow_frame = {0, 1, 0, 0, 0, 253, 1, 16, 3, 0, 0, 123, 246};
  slow_frame.resize(259, 0);
  const int slow = Connect(link[1]);
  std::atomic<bool> cut{false};
  std::thread dribbler([&] {
    for (uint8_t byte : slow_frame) {
      if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) break;
      if (ClosedWithin(slow, 100)) {
        cut = true;
        break;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::size_t colon = link[1].rfind(':');
  modbus_t* other =
      modbus_new_tcp(link[1].substr(0, colon).c_str(), std::stoi(link[1].substr(colon + 1)));
  ASSERT_EQ(modbus_connect(other), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(other, 0, 500000);
  EXPECT_EQ(Read256(other, 1), "245") << "the first read while the other client dribbles";
  const int third = Connect(link[1]);
  EXPECT_TRUE(ClosedWithin(third, 1000)) << "a third client is one too many";
  close(third);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Read256(other, 1), "245") << "read " << i << " while the other client dribbles";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  dribbler.join();
  EXPECT_TRUE(cut) << "the dribbling client is cut off at its frame's deadline";
  EXPECT_EQ(Read256(other, 1), "245") << "and the other is still served";
  modbus_close(other);
  modbus_free(other);
  close(slow);
  const std::string err = units_.back()->Err();
  EXPECT_NE(err.find("refused: 2 clients are connected already"), std::string::npos) << err;
  EXPECT_NE(err.find("disconnected: no whole frame within 2000 ms"), std::string::npos) << err;
}

TEST_F(SimulatorBusToolTest, UnusableUnitDescriptionsAreRefusedWithOneLine) {
  dir_.Write("bad.units", "# the room\n1\n2:speed=9\n");
  dir_.Write("twice.units", "1\n3:model=on\n1:fault=echo\n");
  dir_.Write("empty.units", "# nothing yet\n");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::vector<std::string> pty = {"--pty", Path("link")};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), pty.begin(), pty.end());
    return args;
  };
  const std::string keys = "(takes registers, empty, model, fault)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"unknown key", with({"--unit", "2:colour=red"}), 2, "unknown key 'colour' " + keys},
      {"slave address twice", with({"--unit", "2", "--unit", "2:model=on"}), 2,
       "slave address 2 given twice (--unit 2:model=on)"},
      {"slave address 0", with({"--unit", "0"}), 2, "slave address '0' is not 1 to 247"},
      {"units file with a bad line", with({"--units", Path("bad.units")}), 2,
       Path("bad.units") + ":3: unknown key 'speed'"},
      {"slave address twice in a units file", with({"--units", Path("twice.units")}), 2,
       "slave address 1 given twice (" + Path("twice.units") + ":3)"},
      {"units file without units", with({"--units", Path("empty.units")}), 2, "describes no unit"},
      {"units file that is a FIFO", with({"--units", Path("fifo")}), 2, "not a regular file"},
      {"register file that is a FIFO", with({"--registers", Path("fifo")}), 2,
       "fifo: cannot read the register file: it is a FIFO, not a regular file"},
      {"register file of a unit that is a FIFO", with({"--unit", "2:registers=" + Path("fifo")}), 2,
       "--unit 2:registers=" + Path("fifo") + ": " + Path("fifo") + ": cannot read"},
      {"--slave beside --unit", with({"--unit", "2", "--slave", "3"}), 2,
       "--slave is the address of the one unit without --unit"},
      {"model neither on nor off", with({"--unit", "2:model=maybe"}), 2,
       "model takes on or off, got 'maybe'"},
      {"CRC fault of a unit over TCP",
       {"--tcp", "0", "--unit", "2:fault=crc"},
       2,
       "fault 'crc' needs an RTU line, not --tcp"},
      {"line timing over TCP",
       {"--tcp", "0", "--line-timing"},
       2,
       "--line-timing needs a serial line"},
      {"latency without line timing", with({"--latency", "3"}), 2,
       "--latency belongs to --line-timing"},
      {"latency out of range", with({"--line-timing", "--latency", "-1"}), 2,
       "--latency expects 0 to 60000 milliseconds"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool("MORLA_SIM", c.args);
    ExpectRefusal(run, "morla-sim", c.status, c.error, c.name);
    EXPECT_EQ(run.out.find("listening"), std::string::npos) << c.name << ": " << run.out;
  }
}

}  // namespace
}  // namespace morla_test
