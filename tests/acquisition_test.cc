// The register image, the poll cycle, write acknowledgements and the round completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/poll_cycle.h"
#include "common/morla_data.h"
#include "config/settings.h"
#include "control/commands.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tests/fake_host.h"

namespace morla_test {
namespace {

using ::testing::ElementsAre;

class AcquisitionTest : public DeviceTest {};

TEST_F(AcquisitionTest, NewDeviceIsInItsInitialState) {
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_EQ(device.writeResult_, -1);
  EXPECT_EQ(device.expectedEcho_, -1);
  EXPECT_EQ(device.DeviceType(), "morla");
  EXPECT_EQ(device.baud_rate_, 9600);
  EXPECT_EQ(device.request_flag_, 1);
  EXPECT_EQ(device.data_valid_, 0);
  EXPECT_TRUE(device.document_().isNull());
  EXPECT_EQ(RecordBytes(device.data_), std::string(1031, '\0'));
}

TEST_F(AcquisitionTest, InitSettingPutsTheDataIdFirstInTheImage) {
  ScopedWorkDir dir;
  device.data_id_ = 7;
  CaptureStdout([&] { device.InitSetting(Json::Value(Json::objectValue)); });
  EXPECT_EQ(RecordBytes(device.data_).substr(0, 4), std::string("\x07\0\0\0", 4));
}

// Each poll step copies its block to its record offset and requests the next block.
TEST_F(AcquisitionTest, PollTable) {
  struct Case {
    int state, count, offset, next_state, next_first, next_count;
  };
  const Case cases[] = {
      {11, 1, 4, 12, 256, 25},       {12, 25, 6, 13, 283, 13},     {13, 13, 56, 14, 40977, 2},
      {14, 2, 82, 15, 287, 79},      {15, 79, 86, 16, 41168, 2},   {16, 2, 244, 17, 512, 54},
      {17, 54, 248, 18, 768, 35},    {18, 35, 356, 19, 1024, 1},   {19, 1, 426, 20, 1280, 112},
      {20, 112, 428, 21, 1406, 124}, {21, 124, 652, 22, 1530, 38}, {22, 38, 900, 23, 1792, 21},
      {23, 21, 976, 24, 2560, 2},    {24, 2, 1018, 25, 2572, 1},
  };
  for (const Case& c : cases) {
    const std::string name = "state " + std::to_string(c.state);
    ProbedMORLA fresh;
    fresh.InstallModbusLink(&link);
    link.requests.clear();
    for (int i = 0; i < c.count + 1; ++i) fresh.response_[i] = static_cast<uint16_t>(1000 + i);
    fresh.tab_type = c.state;
    EXPECT_EQ(fresh.process_payload(static_cast<enum SPModbus::tab_type>(c.state), 0), 1) << name;
    EXPECT_EQ(fresh.tab_type, c.next_state) << name;
    ASSERT_EQ(link.requests.size(), 1u) << name;
    EXPECT_EQ(link.requests[0].kind, ModbusRequest::kReadHolding) << name;
    EXPECT_EQ(link.requests[0].address, c.next_first) << name;
    EXPECT_EQ(link.requests[0].count, c.next_count) << name;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&fresh.data_);
    for (int i = 0; i < c.count; ++i) {
      uint16_t word;
      std::memcpy(&word, bytes + c.offset + 2 * i, 2);
      EXPECT_EQ(word, 1000 + i) << name << " value " << i;
    }
    // Exactly count values: the byte pair after the block is untouched.
    if (c.offset + 2 * c.count < 1024) {
      EXPECT_EQ(bytes[c.offset + 2 * c.count], 0) << name;
    }
    fresh.InstallModbusLink(nullptr);
  }
}

TEST_F(AcquisitionTest, FullRoundReadsFifteenBlocksInOrderAndCompletesOnce) {
  SetRegister(1, 0x0102);
  SetRegister(512, 0xBEEF);
  SetRegister(2572, 0x0A0B);
  std::string out;
  SPModbus::Outcome outcome;
  out = CaptureStdout([&] { outcome = RunRound(); });
  EXPECT_EQ(outcome.kind, SPModbus::Outcome::kEnded);
  EXPECT_EQ(outcome.exchanges, 15);
  std::vector<std::pair<int, int>> reads;
  for (const ModbusRequest& r : link.requests) reads.emplace_back(r.address, r.count);
  std::vector<std::pair<int, int>> expected;
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks)
    expected.emplace_back(b.first, b.count);
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.histories.size(), 1u);
  EXPECT_EQ(device.tab_type, 25);
  EXPECT_EQ(device.data_valid_, 1);
  // Registers 1, 512 and 2572 at their record offsets, little-endian.
  const auto& record = host.sent.at(0).record;
  EXPECT_EQ(record[4], 0x02);
  EXPECT_EQ(record[5], 0x01);
  EXPECT_EQ(record[248], 0xEF);
  EXPECT_EQ(record[249], 0xBE);
  EXPECT_EQ(record[1022], 0x0B);
  EXPECT_EQ(record[1023], 0x0A);
  EXPECT_EQ(out, "rvSize is 0\n");
}

TEST_F(AcquisitionTest, BothCopiesOfRegisters287To295AreKept) {
  ProbedMORLA& d = device;
  d.tab_type = 13;
  for (int i = 0; i < 13; ++i) d.response_[i] = static_cast<uint16_t>(100 + i);  // 283..295
  d.process_payload(static_cast<enum SPModbus::tab_type>(13), 13);
  d.tab_type = 15;
  for (int i = 0; i < 79; ++i) d.response_[i] = static_cast<uint16_t>(500 + i);  // 287..365
  d.process_payload(static_cast<enum SPModbus::tab_type>(15), 79);
  EXPECT_EQ(morla::RegisterWord(d.data_, 283, 295), 112);
  EXPECT_EQ(morla::RegisterWord(d.data_, 287, 295), 508);
  EXPECT_EQ(morla::RegisterWord(d.data_, 283, 287), 104);
  EXPECT_EQ(morla::RegisterWord(d.data_, 287, 287), 500);
}

TEST_F(AcquisitionTest, RoundCompletionOrder) {
  host.batch_result = true;
  device.check_sequence_ = 40;
  CaptureStdout([&] { RunRound(); });
  std::vector<std::string> after_reads;
  for (const std::string& e : events) {
    if (e != "modbus_read_registers") after_reads.push_back(e);
  }
  EXPECT_THAT(after_reads,
              ElementsAre("SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].code, 5156);
  EXPECT_FALSE(host.sent[0].flag);
  EXPECT_EQ(host.sent[0].record.size(), 1031u);
  EXPECT_EQ(host.sent[0].record, host.histories.at(0));
  EXPECT_EQ(device.check_sequence_, 1);
  EXPECT_EQ(device.check_result_, 1);
  EXPECT_TRUE(device.rule_values_.empty());
  // The time field holds the round's local time.
  const ttime t = get_ttime(device.last_round_time_);
  EXPECT_EQ(std::memcmp(host.sent[0].record.data() + 1024, &t, 7), 0);
  EXPECT_GE(t.year, 2024);
}

TEST_F(AcquisitionTest, PendingRulesAreCountedHandedOverAndEmptied) {
  device.CheckThreshold("id", "name", 1.5f, 1);
  device.CheckThreshold("id2", "name2", 2.5f, 1);
  const std::string out = CaptureStdout([&] { device.RoundDone(); });
  EXPECT_EQ(out, "rvSize is 2\n");
  EXPECT_THAT(host.batches, ElementsAre(2u));
  EXPECT_TRUE(device.rule_values_.empty());
}

TEST_F(AcquisitionTest, ResponseInLastStateCompletesTheRoundAgain) {
  device.tab_type = 25;
  device.response_[0] = 9;
  CaptureStdout([&] {
    EXPECT_EQ(device.process_payload(static_cast<enum SPModbus::tab_type>(25), 1), 0);
    EXPECT_EQ(device.process_payload(static_cast<enum SPModbus::tab_type>(25), 1), 0);
  });
  EXPECT_EQ(device.tab_type, 25);
  EXPECT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(morla::RegisterWord(device.data_, 2572, 2572), 9);
  EXPECT_TRUE(link.requests.empty());
}

TEST_F(AcquisitionTest, ResponsesInOtherStatesAreIgnored) {
  for (int state : {0, 10, 26, 205, 207, 310, 320, 501, 601, 999}) {
    device.tab_type = state;
    device.response_[0] = 21;
    EXPECT_EQ(device.process_payload(static_cast<enum SPModbus::tab_type>(state), 1), 1)
        << "state " << state;
    EXPECT_EQ(device.tab_type, state) << "state " << state;
    EXPECT_EQ(device.writeResult_, -1) << "state " << state;
  }
  EXPECT_TRUE(link.requests.empty());
  EXPECT_EQ(RecordBytes(device.data_), std::string(1031, '\0'));
}

TEST_F(AcquisitionTest, WriteAcknowledgements) {
  struct Case {
    const char* name;
    int state;
    int expected_echo;
    std::vector<uint16_t> response;
    int result;
  };
  const Case cases[] = {
      {"206 matching", 206, 300, {300}, 1},
      {"206 other", 206, 300, {301}, 3},
      {"500 start echoed", 500, 21, {21}, 1},
      {"500 wrong", 500, 21, {23}, 3},
      {"506 stop echoed", 506, 23, {23}, 1},
      {"506 wrong", 506, 23, {0}, 3},
      {"600 set point", 600, 235, {235}, 1},
      {"600 other", 600, 235, {234}, 3},
      {"600 negative echoed", 600, -15, {0xFFF1}, 1},
      {"602 set point", 602, 450, {450}, 1},
      {"602 other", 602, 450, {45}, 3},
      {"210 count echoed", 210, 4, {16, 4}, 1},
      {"210 wrong count", 210, 4, {16, 3}, 3},
      {"210 first value not 16", 210, 4, {6, 4}, 3},
  };
  for (const Case& c : cases) {
    ProbedMORLA fresh;
    fresh.InstallModbusLink(&link);
    const int resets = link.resets;
    fresh.tab_type = c.state;
    fresh.expectedEcho_ = c.expected_echo;
    for (std::size_t i = 0; i < c.response.size(); ++i) fresh.response_[i] = c.response[i];
    EXPECT_EQ(fresh.process_payload(static_cast<enum SPModbus::tab_type>(c.state), 2), 0) << c.name;
    EXPECT_EQ(fresh.writeResult_, c.result) << c.name;
    EXPECT_EQ(fresh.tab_type, c.state) << c.name;
    EXPECT_EQ(link.resets, resets + 1) << c.name;
    fresh.InstallModbusLink(nullptr);
  }
  EXPECT_TRUE(link.requests.empty());
}

TEST_F(AcquisitionTest, RefreshStatusAbandonsAPendingAcknowledgement) {
  device.tab_type = 500;
  device.expectedEcho_ = 21;
  device.writeResult_ = -1;
  CaptureStdout([&] { RunRound(); });
  EXPECT_EQ(device.writeResult_, -1);
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(AcquisitionTest, FailedExchangeAbandonsTheRoundAndKeepsEarlierBlocks) {
  SetRegister(1, 11);
  SetRegister(768, 235);
  CaptureStdout([&] { RunRound(); });
  SetRegister(1, 12);
  SetRegister(768, 240);
  link.fail = [](const ModbusRequest& r) { return r.address == 512; };
  SPModbus::Outcome outcome;
  const std::string out = CaptureStdout([&] { outcome = RunRound(); });
  EXPECT_EQ(outcome.kind, SPModbus::Outcome::kFailed);
  EXPECT_EQ(outcome.error, "timed out");
  EXPECT_EQ(out, "SPModbus get error\n");
  EXPECT_EQ(host.sent.size(), 1u);  // nothing handed over for the broken round
  EXPECT_EQ(morla::RegisterWord(device.data_, 1, 1), 12);       // read before the failure
  EXPECT_EQ(morla::RegisterWord(device.data_, 768, 768), 235);  // kept from the last round
  link.fail = nullptr;
  CaptureStdout([&] { EXPECT_EQ(RunRound().kind, SPModbus::Outcome::kEnded); });
  EXPECT_EQ(morla::RegisterWord(device.data_, 768, 768), 240);
}

TEST_F(AcquisitionTest, LoadFromCacheAcceptsExactlyOneRecord) {
  MORLA_Data_t record;
  std::memset(&record, 0xA5, sizeof record);
  record.data_id = 42;
  const std::string bytes = RecordBytes(record);
  for (int length : {1030, 1032}) {
    EXPECT_EQ(device.LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()), length), 0)
        << length;
  }
  EXPECT_EQ(device.LoadFromCache(std::string(bytes.data(), 1030)), 0);
  EXPECT_EQ(device.LoadFromCache(nullptr, 1031), 0);
  EXPECT_EQ(device.data_valid_, 0);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(RecordBytes(device.data_), std::string(1031, '\0'));

  std::string out = CaptureStdout([&] { EXPECT_EQ(device.LoadFromCache(bytes), 1); });
  EXPECT_EQ(out, "rvSize is 0\n");
  EXPECT_EQ(device.data_valid_, 1);
  ASSERT_EQ(host.sent.size(), 1u);
  const auto& sent = host.sent[0].record;
  // The cached data id and registers, with the time of the reload.
  EXPECT_EQ(std::memcmp(sent.data(), bytes.data(), 1024), 0);
  const ttime t = get_ttime(device.last_round_time_);
  EXPECT_EQ(std::memcmp(sent.data() + 1024, &t, 7), 0);
  EXPECT_EQ(host.histories.size(), 1u);
}

// The real poll cycle on one thread, the document commands and a raw write on another, in each
// settings mode: the image, the document and the write's state are shared, and no access may race
// (run under ThreadSanitizer this stays silent). Each document shows every block as one response
// carried it: the unit gives all registers of blocks 512 and 768 one word per round.
TEST(PollCycleThreadsTest, CommandsOnAnotherThreadWhileTheUnitIsPolled) {
  constexpr int kRounds = 64;
  constexpr int kCheckedBlocks[] = {512, 768};
  // The numeric rows of each checked block, from both catalogues.
  std::map<int, std::vector<const morla::NumericRow*>> rows;
  const auto add_rows = [&](const auto& table) {
    for (const morla::NumericRow& row : table) {
      for (int block : kCheckedBlocks) {
        if (row.block == block) rows[block].push_back(&row);
      }
    }
  };
  add_rows(morla::kAnalogSignals);
  add_rows(morla::kStatusNumbers);
  ASSERT_GT(rows[512].size(), 1u);
  ASSERT_GT(rows[768].size(), 1u);
  for (const int mode : {0, morla::kFileMode, morla::kKeyedIdMode, morla::kRuleMode}) {
    const std::string at = "mode " + std::to_string(mode);
    MemoryLink link;  // records nothing: its calls come from both threads
    ProbedMORLA device;
    device.InstallModbusLink(&link);
    // Settings are in place before the threads start, as the host gives them.
    device.b_mode_ = mode;
    device.alarmSignalIdMap_ = {{"回风高温告警", "ID-HOT"}};
    device.aiSignalMap_ = {{"温度设定点", {"150800310010", "温度设定点"}}};
    device.upThresholdMap_ = {{"温度设定点", {"UP", 20, 18, false, 2}}};

    std::atomic<bool> polling{true};
    std::vector<std::string> documents;
    std::vector<int> results;
    CaptureStdout([&] {
      std::thread command([&] {
        const std::string write = std::string("\x00\x04\x15\x00", 4);  // 1024 := 21
        std::vector<char> text(1 << 20);
        for (int i = 0; polling.load(std::memory_order_relaxed); ++i) {
          int length = 0;
          // Mostly document builds, which read the whole image; now and then a write, which
          // takes over the round in progress.
          switch (i % 8) {
            case 7:
              results.push_back(device.DeviceIoControl(morla::kRawWriteCommand, write.data(),
                                                       static_cast<int>(write.size()), nullptr, 0,
                                                       length));
              break;
            case 1:
            case 4: {
              const Json::Value* address = nullptr;
              results.push_back(device.DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0,
                                                       &address, sizeof address, length));
              break;
            }
            default:
              if (device.DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                                         static_cast<int>(text.size()), length) == 0) {
                documents.emplace_back(text.data(), static_cast<std::size_t>(length));
              }
              break;
          }
          std::this_thread::yield();
        }
      });
      for (int round = 0; round < kRounds; ++round) {
        for (int block : kCheckedBlocks) {
          const morla::RegisterBlock& b = *morla::BlockStartingAt(block);
          for (int reg = b.first; reg < b.first + b.count; ++reg) {
            link.registers[reg] = static_cast<uint16_t>(100 + round);
          }
        }
        device.RefreshStatus();
        device.ServeRequests();
        device.ServeRequests();  // a write the command thread issued meanwhile
      }
      polling.store(false, std::memory_order_relaxed);
      command.join();
    });

    EXPECT_EQ(device.completedRounds_ > 0, true) << at;
    for (int result : results) EXPECT_EQ(result, 0) << at;
    const int write_result = device.writeResult_;
    EXPECT_TRUE(write_result == -1 || write_result == 1 || write_result == 3) << at;
    for (const std::string& text : documents) {
      Json::Value document;
      Json::CharReaderBuilder builder;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors))
          << at << ": " << errors;
      if (document.isNull()) continue;  // handed out before the first round
      ASSERT_TRUE(document.isObject()) << at << ": " << text.substr(0, 80);
      for (const auto& [block, block_rows] : rows) {
        // The word of the block's first row, then every other row must show the same word.
        const morla::NumericRow& first = *block_rows[0];
        const int scale = first.divisor == 0 ? 1 : first.divisor;
        const long word = std::lround(document[first.key].asDouble() * scale);
        for (const morla::NumericRow* row : block_rows) {
          EXPECT_EQ(document[row->key].asDouble(),
                    morla::ConvertWord(static_cast<uint16_t>(word), row->divisor))
              << at << ": block " << block << ", " << row->key;
        }
      }
    }
    device.InstallModbusLink(nullptr);
  }
}

}  // namespace
}  // namespace morla_test
