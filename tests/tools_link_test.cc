// The bench host's Modbus link in this process, against a simulator process on a pseudo-terminal.
//
// Every process a test needs is started by the test and stopped by its own pid; TCP ports are
// picked by the system (port 0) and read back from the simulator's first line.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools_fixture.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/simulator/fault_triggers.h"

namespace morla_test {
namespace {

using morla_tools::FaultArgument;
using morla_tools::FaultKind;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// The link in this process, against a simulator process on a pseudo-terminal: what the device is
// handed as the answer.

class LinkToolTest : public ToolsTest {};

TEST_F(LinkToolTest, LinkHandsTheDeviceTheEchoAsTheUnitSentIt) {
  struct Case {
    const char* name;
    std::vector<std::string> unit;
    ModbusRequest request;
    bool ok;
    std::vector<unsigned short> response;  // leading values
    const char* error;
  };
  const std::vector<std::string> wrong_echo = {"--fault", FaultArgument(FaultKind::kEcho)};
  const ModbusRequest read_set_points{ModbusRequest::kReadHolding, 768, 2, {}};
  const ModbusRequest start{ModbusRequest::kWriteSingle, 1024, 1, {21}};
  const ModbusRequest rules{ModbusRequest::kWriteMultiple, 1280, 3, {0, 1, 2}};
  const Case cases[] = {
      {"read", {}, read_set_points, true, {240, 10}, ""},
      // The wait goes on past its first slices without losing the answer.
      {"read answered late, within the timeout",
       {"--fault", FaultArgument(FaultKind::kDelay, 170)},
       read_set_points,
       true,
       {240, 10},
       ""},
      {"single write", {}, start, true, {21}, ""},
      {"single write, wrong echo", wrong_echo, start, true, {22}, ""},
      {"multiple write", {}, rules, true, {16, 3}, ""},
      {"multiple write, wrong echo", wrong_echo, rules, true, {16, 4}, ""},
      {"write outside the blocks",
       {},
       {ModbusRequest::kWriteSingle, 2000, 1, {1}},
       false,
       {},
       "write of 2000: Illegal data address (exception 02)"},
      {"read with an exception",
       {"--fault", FaultArgument(FaultKind::kException, 1024)},
       {ModbusRequest::kReadHolding, 1024, 1, {}},
       false,
       {},
       "read of 1024 (1 register): Slave device or server failure (exception 04)"},
      {"write without an answer",
       {"--fault", FaultArgument(FaultKind::kDrop, 1)},
       start,
       false,
       {},
       "write of 1024: Connection timed out"},
  };
  for (const Case& c : cases) {
    morla_tools::LibmodbusLink link(nullptr);
    std::string error;
    ASSERT_TRUE(LinkToUnit(c.unit, &link, &error)) << c.name << ": " << error;
    unsigned short response[ModbusLink::kResponseCapacity] = {};
    EXPECT_EQ(link.Transact(c.request, response, &error), c.ok) << c.name << ": " << error;
    for (std::size_t i = 0; i < c.response.size(); ++i) {
      EXPECT_EQ(response[i], c.response[i]) << c.name << ": value " << i;
    }
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name << ": " << error;
    units_.back()->Signal(SIGTERM);
    EXPECT_EQ(units_.back()->Wait(), 0) << c.name << ": the simulator stops on SIGTERM";
  }
}

// Bytes nobody asked for, arriving while the line stands idle between rounds, are emptied from the
// line before the next round's first exchange, which then reads its own answer. The unit is a
// one-connection Modbus TCP peer in this process that sends such bytes after its first answer.
TEST_F(LinkToolTest, LinkEmptiesTheLineAfterItStoodIdle) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread unit([listener] {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    for (int exchange = 0; exchange < 2; ++exchange) {
      uint8_t request[12];  // MBAP header, function 3, address, count
      if (recv(peer, request, sizeof request, MSG_WAITALL) != sizeof request) break;
      const uint8_t answer[] = {request[0], request[1], 0, 0, 0, 5, request[6], 3, 2, 0, 42};
      send(peer, answer, sizeof answer, 0);
      if (exchange == 0) {
        const uint8_t stray[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
        send(peer, stray, sizeof stray, 0);
      }
    }
    close(peer);
  });
  morla_tools::LibmodbusLink link(nullptr);
  morla_tools::LinkSettings settings;
  settings.kind = morla_tools::LinkSettings::kTcp;
  settings.host = "127.0.0.1";
  settings.port = std::to_string(ntohs(address.sin_port));
  settings.timeout_ms = 300;
  std::string error;
  ASSERT_TRUE(link.Open(settings, &error)) << error;
  const ModbusRequest read{ModbusRequest::kReadHolding, 1, 1, {}};
  unsigned short response[ModbusLink::kResponseCapacity] = {};
  EXPECT_TRUE(link.Transact(read, response, &error)) << "first round: " << error;
  EXPECT_EQ(response[0], 42) << "first round";
  link.Reset();  // the round ended; the stray bytes come in while the line stands idle
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  response[0] = 0;
  EXPECT_TRUE(link.Transact(read, response, &error)) << "next round: " << error;
  EXPECT_EQ(response[0], 42) << "next round";
  unit.join();
  close(listener);
}

// The link's health counts every attempt by how it ended: a lost answer is a timeout and one
// retry, an answer after the timeout a late one too, a damaged one a CRC failure; each answer's
// latency lands in one bucket.
TEST_F(LinkToolTest, HealthCountsEveryAttemptByItsOutcome) {
  using morla_tools::RequestOutcome;
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool done;  // every read of the four answered in the end
    long answered, timeout, crc, retries, late;
  };
  const std::string every3 = FaultArgument(FaultKind::kEvery, 3);
  const Case cases[] = {
      // Requests 1 and 2 answered, 3 lost and its retry (4) answered, then 5.
      {"every third request lost",
       {"--fault", FaultArgument(FaultKind::kDrop, 3)},
       true,
       4,
       1,
       0,
       1,
       0},
      {"the third answer late",
       {"--fault", FaultArgument(FaultKind::kDelay, 450), "--fault", every3},
       true,
       4,
       1,
       0,
       1,
       1},
      {"the third answer damaged",
       {"--fault", FaultArgument(FaultKind::kDamagedCrc), "--fault", every3},
       true,
       4,
       0,
       1,
       1,
       0},
  };
  for (const Case& c : cases) {
    morla_tools::LibmodbusLink link(nullptr);
    std::string error;
    ASSERT_TRUE(LinkToUnit(c.faults, &link, &error, 1)) << c.name << ": " << error;
    ModbusRequest read;
    read.kind = ModbusRequest::kReadHolding;
    read.address = 1;
    read.count = 1;
    unsigned short response[ModbusLink::kResponseCapacity];
    bool all = true;
    for (int i = 0; i < 4; ++i) all = link.Transact(read, response, &error) && all;
    EXPECT_EQ(all, c.done) << c.name << ": " << error;
    const morla_tools::UnitLinkHealth health = link.health().Get(1);
    EXPECT_EQ(health.Requests(RequestOutcome::kAnswered), c.answered) << c.name;
    EXPECT_EQ(health.Requests(RequestOutcome::kTimeout), c.timeout) << c.name;
    EXPECT_EQ(health.Requests(RequestOutcome::kCrc), c.crc) << c.name;
    EXPECT_EQ(health.retries, c.retries) << c.name;
    EXPECT_EQ(health.late_answers, c.late) << c.name;
    long bucketed = 0;
    for (long n : health.latency) bucketed += n;
    EXPECT_EQ(bucketed, c.answered) << c.name;
    EXPECT_GT(health.busy_s, health.latency_sum_s) << c.name;
  }
}

}  // namespace
}  // namespace morla_test
