// The bench host's device session in this process, against the simulated unit on a
// pseudo-terminal: the results it hands its outputs, and the actions other threads queue while it
// polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/morla_data.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/work_dir.h"
#include "tests/tool_process.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/cli/input_files.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/outputs/fan_out.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/bench_services.h"
#include "tools/bench_host/session/bus_session.h"
#include "tools/bench_host/session/device_session.h"
#include "tools/common/module_loader.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"

namespace morla_test {
namespace {

using morla_tools::CommandResult;
using morla_tools::HostAction;
using morla_tools::RoundResult;
using morla_tools::WriteOutcome;

// An output of the test's own: keeps a copy of every result, in the order they came.
class RecordingOutput : public morla_tools::Output {
 public:
  void Round(const RoundResult& round) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    rounds_.push_back(round);
    events_.push_back("round");
    changed_.notify_all();
  }
  void Command(const CommandResult& command) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    events_.push_back("command");
  }
  void End(const morla_tools::RunTotals& totals) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    totals_ = totals;
    events_.push_back("end");
  }

  void WaitForRound() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !rounds_.empty(); });
  }
  std::vector<RoundResult> rounds() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }
  std::vector<CommandResult> commands() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::vector<std::string> events() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  morla_tools::RunTotals totals() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RoundResult> rounds_;
  std::vector<CommandResult> commands_;
  std::vector<std::string> events_;
  morla_tools::RunTotals totals_;
};

// The module's device, driving the simulated unit at slave 1 through the host's own link,
// services and session; the outputs are a fan-out the test fills.
class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    device_ = module_.Load(Env("MORLA_MODULE"), &error);
    ASSERT_NE(device_, nullptr) << error;
    morla_tools::SimulatedUnit simulated;
    simulated.values = morla_tools::BuiltInProfile();
    unit_ = std::make_unique<morla_tools::EmbeddedUnit>(
        std::vector<morla_tools::SimulatedUnit>{simulated}, morla_tools::LineTiming());
    ASSERT_TRUE(unit_->Open(&error)) << error;
    unit_->StartServing("test");
    morla_tools::LinkSettings settings;
    settings.device = unit_->device();
    ASSERT_TRUE(link_.Open(settings, &error)) << error;
    device_->InstallHostServices(&host_);
    device_->InstallModbusLink(&link_);
    device_->data_id_ = 1;
    // The keyed alarm-ID mode reads no settings file.
    settings_["appSetting"]["b_mode"] = 3;
    device_->InitSetting(settings_);
    recorder_ = static_cast<RecordingOutput*>(outputs_.Add(std::make_unique<RecordingOutput>()));
    session_ = std::make_unique<morla_tools::DeviceSession>(
        *device_, host_, link_, outputs_, morla_tools::SessionUnit{1, 1, 3, true});
  }

  void TearDown() override {
    session_.reset();
    if (device_ != nullptr) {
      device_->InstallModbusLink(nullptr);
      device_->InstallHostServices(nullptr);
    }
    if (unit_) unit_->Stop();
  }

  std::vector<HostAction> Actions(const std::vector<std::string>& words) {
    std::vector<HostAction> actions;
    std::string error;
    EXPECT_TRUE(
        morla_tools::ParseActions(words, &actions, &error, morla_tools::SettingsMode(settings_)))
        << error;
    return actions;
  }

  ScopedWorkDir dir_{"session"};
  morla_tools::LoadedModule module_;
  SPModbus* device_ = nullptr;
  std::unique_ptr<morla_tools::EmbeddedUnit> unit_;
  morla_tools::LibmodbusLink link_{nullptr};
  morla_tools::BenchServices host_{nullptr, nullptr, 1};
  Json::Value settings_;
  morla_tools::FanOut outputs_;
  RecordingOutput* recorder_ = nullptr;
  std::unique_ptr<morla_tools::DeviceSession> session_;
};

// An output added to the fan-out sees each round decoded once and each write as it was judged,
// in the order they happened, with nothing of the session changed for it.
TEST_F(DeviceSessionTest, AnAddedOutputGetsEveryRoundAndWriteWhole) {
  int status = -1;
  CaptureStdout([&] {
    status = session_->Run(Actions({"round", "set", "temperature", "23.5", "round"}), 0, 0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"round", "command", "round", "end"}));

  const std::vector<RoundResult> rounds = recorder_->rounds();
  ASSERT_EQ(rounds.size(), 2u);
  for (const RoundResult& round : rounds) {
    EXPECT_TRUE(round.ok()) << round.reason;
    EXPECT_EQ(round.unit, 1);
    EXPECT_TRUE(round.simulated);
    EXPECT_EQ(round.record.size(), 1031u);
    ASSERT_NE(round.values.Find("1#回风温度"), nullptr);
    EXPECT_EQ(round.values.Find("1#回风温度")->word, 245);
  }
  EXPECT_EQ(rounds[0].number, 1);
  EXPECT_EQ(rounds[1].number, 2);
  // The write reached the unit: the next round reads the set point back.
  EXPECT_EQ(rounds[0].values.Find("温度设定点")->word, 240);
  EXPECT_EQ(rounds[1].values.Find("温度设定点")->word, 235);

  const std::vector<CommandResult> commands = recorder_->commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].action, "set temperature");
  EXPECT_EQ(commands[0].argument, "23.5");
  EXPECT_EQ(commands[0].write, WriteOutcome::kConfirmed) << commands[0].reason;
  EXPECT_EQ(commands[0].requester.source, "cli");

  const morla_tools::RunTotals totals = recorder_->totals();
  ASSERT_EQ(totals.units.size(), 1u);
  EXPECT_EQ(totals.units[0].rounds, 2);
  EXPECT_EQ(totals.units[0].writes, 1);
  EXPECT_EQ(totals.units[0].unconfirmed, 0);
  EXPECT_EQ(totals.text, "all 2 rounds completed; the write confirmed");
}

// Writes queued by two threads while the session polls are performed between its rounds, in the
// order each thread gave them; every requester gets the result of its own write, and none is lost.
TEST_F(DeviceSessionTest, QueuedWritesFromOtherThreadsArePerformedBetweenRounds) {
  morla_tools::ActionQueue queue;
  session_->set_queue(&queue);
  // One requester hands in parsed actions, the other words for the session to parse.
  struct Requested {
    morla_tools::Requester requester;
    const char* signal;
    std::vector<std::string> values;
    bool as_words;
  };
  const Requested requested[] = {
      {{"http", "operator"}, "temperature", {"21", "22.5", "23"}, false},
      {{"mqtt", "hub"}, "humidity", {"41", "42", "43.5"}, true},
  };
  std::vector<std::vector<CommandResult>> results(std::size(requested));
  CommandResult out_of_range, other_unit;
  std::vector<std::thread> requesters;
  for (std::size_t r = 0; r < std::size(requested); ++r) {
    requesters.emplace_back([&, r] {
      // While the session polls: after its first round.
      recorder_->WaitForRound();
      std::vector<std::future<CommandResult>> futures;
      for (const std::string& value : requested[r].values) {
        const std::vector<std::string> words = {"set", requested[r].signal, value};
        futures.push_back(requested[r].as_words
                              ? queue.Submit(words, requested[r].requester)
                              : queue.Submit(Actions(words).front(), requested[r].requester));
      }
      for (auto& future : futures) results[r].push_back(future.get());
      // Words are held to the set point's usual range, as the command line's are; a unit the
      // session does not drive gets nothing written.
      if (requested[r].as_words) {
        out_of_range = queue.Submit({"set", "humidity", "99"}, requested[r].requester).get();
      } else {
        other_unit = queue.Submit({"start"}, requested[r].requester, 7).get();
      }
    });
  }
  CaptureStdout([&] { session_->Run({}, 40, 0.02); });
  // Whatever the run did not reach is answered, so no requester waits for ever.
  queue.Abandon("the run ended");
  for (std::thread& t : requesters) t.join();

  for (std::size_t r = 0; r < std::size(requested); ++r) {
    ASSERT_EQ(results[r].size(), requested[r].values.size());
    for (std::size_t i = 0; i < results[r].size(); ++i) {
      const CommandResult& result = results[r][i];
      EXPECT_EQ(result.write, WriteOutcome::kConfirmed) << result.reason;
      EXPECT_EQ(result.action, std::string("set ") + requested[r].signal);
      EXPECT_EQ(result.argument, requested[r].values[i]);
      EXPECT_EQ(result.requester.source, requested[r].requester.source);
      EXPECT_EQ(result.requester.principal, requested[r].requester.principal);
    }
  }
  // Each write went out once, between rounds, and the unit holds each thread's last.
  const std::vector<std::string> events = recorder_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "command"), 6);
  EXPECT_EQ(events.front(), "round");
  EXPECT_EQ(events.back(), "end");
  const RoundResult last = recorder_->rounds().back();
  ASSERT_TRUE(last.ok()) << last.reason;
  EXPECT_EQ(last.values.Find("温度设定点")->word, 230);
  EXPECT_EQ(last.values.Find("加湿设定点")->word, 435);
  EXPECT_EQ(recorder_->totals().units[0].writes, 6);
  EXPECT_EQ(out_of_range.write, WriteOutcome::kNotSent);
  EXPECT_NE(out_of_range.reason.find("99"), std::string::npos) << out_of_range.reason;
  EXPECT_EQ(out_of_range.requester.source, "mqtt");
  EXPECT_EQ(other_unit.write, WriteOutcome::kNotSent);
  EXPECT_EQ(other_unit.reason, "no unit 7 (the unit is slave 1)");

  // After the end, a request is answered at once with why it was not performed.
  const CommandResult late = queue.Submit(Actions({"start"}).front(), {"http", "operator"}).get();
  EXPECT_EQ(late.write, WriteOutcome::kNotSent);
  EXPECT_EQ(late.reason, "the run ended");
}

// Hands every exchange to the host's link and keeps the requests in the order they went out;
// after the `at`-th exchange it runs `hook` once, as if a request came from another thread then.
class WatchedLink : public ModbusLink {
 public:
  WatchedLink(morla_tools::LibmodbusLink& inner, std::size_t at, std::function<void()> hook)
      : inner_(inner), at_(at), hook_(std::move(hook)) {}
  void Requested(const ModbusRequest& request) override { inner_.Requested(request); }
  void OpenPort() override { inner_.OpenPort(); }
  void Reset() override { inner_.Reset(); }
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override {
    sent_.push_back(request);
    slaves_.push_back(inner_.slave());
    const bool answered = inner_.Transact(request, response, error);
    if (sent_.size() == at_) hook_();
    return answered;
  }
  const std::vector<ModbusRequest>& sent() const { return sent_; }
  const std::vector<int>& slaves() const { return slaves_; }  // of each request sent

 private:
  morla_tools::LibmodbusLink& inner_;
  std::size_t at_;
  std::function<void()> hook_;
  std::vector<ModbusRequest> sent_;
  std::vector<int> slaves_;
};

// A write queued while a round's reads are under way goes out after the read in progress, is
// judged and answered before that round ends, and the round then reads on from where it stood:
// every block once, the set point's block (after the write) already with the new value.
TEST_F(DeviceSessionTest, AQueuedWriteTakesOverTheRoundInProgressWhichGoesOn) {
  morla_tools::ActionQueue queue;
  session_->set_queue(&queue);
  const std::size_t blocks = std::size(morla::kRegisterBlocks);
  constexpr std::size_t kReadsBefore = 3;  // of the second round, before the request comes
  std::future<CommandResult> written;
  WatchedLink watched(link_, blocks + kReadsBefore, [&] {
    written = queue.Submit({"set", "temperature", "23.5"}, {"http", "operator"});
  });
  device_->InstallModbusLink(&watched);
  int status = -1;
  CaptureStdout([&] { status = session_->Run(Actions({"round", "round"}), 0, 0); });
  EXPECT_EQ(status, 0);

  ASSERT_TRUE(written.valid());
  ASSERT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const CommandResult result = written.get();
  EXPECT_EQ(result.write, WriteOutcome::kConfirmed) << result.reason;
  EXPECT_EQ(result.requester.source, "http");
  EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"round", "command", "round", "end"}));

  // The second round: the reads before the request, the write, then the rest of the reads.
  std::vector<std::string> second;
  for (std::size_t i = blocks; i < watched.sent().size(); ++i) {
    const ModbusRequest& r = watched.sent()[i];
    second.push_back((r.kind == ModbusRequest::kReadHolding ? "read " : "write ") +
                     std::to_string(r.address));
  }
  std::vector<std::string> expected;
  for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
    if (expected.size() == kReadsBefore) expected.push_back("write 768");
    expected.push_back("read " + std::to_string(block.first));
  }
  EXPECT_EQ(second, expected);

  const std::vector<RoundResult> rounds = recorder_->rounds();
  ASSERT_EQ(rounds.size(), 2u);
  for (const RoundResult& round : rounds) EXPECT_TRUE(round.ok()) << round.reason;
  EXPECT_EQ(rounds[0].values.Find("温度设定点")->word, 240);
  EXPECT_EQ(rounds[1].values.Find("温度设定点")->word, 235);
  EXPECT_EQ(recorder_->totals().text, "all 2 rounds completed; the write confirmed");
  device_->InstallModbusLink(&link_);
}

// On a line of two units, a write for unit 2 queued during unit 1's round goes out to slave 2
// between two of unit 1's reads, and the line goes back to slave 1 for the rest of its round.
TEST_F(DeviceSessionTest, OnALineAWriteForAnotherUnitGoesBetweenTwoReadsOfARound) {
  unit_->Stop();
  std::vector<morla_tools::SimulatedUnit> simulated(2);
  for (int slave = 1; slave <= 2; ++slave) {
    simulated[slave - 1].slave = slave;
    simulated[slave - 1].values = morla_tools::BuiltInProfile();
  }
  unit_ = std::make_unique<morla_tools::EmbeddedUnit>(simulated, morla_tools::LineTiming());
  std::string error;
  ASSERT_TRUE(unit_->Open(&error)) << error;
  unit_->StartServing("test");
  morla_tools::LinkSettings settings;
  settings.device = unit_->device();
  morla_tools::LibmodbusLink line{nullptr};
  ASSERT_TRUE(line.Open(settings, &error)) << error;

  morla_tools::ActionQueue queue;
  const std::size_t blocks = std::size(morla::kRegisterBlocks);
  constexpr std::size_t kReadsBefore = 5;  // of unit 1's second round
  std::future<CommandResult> written;
  WatchedLink watched(line, 2 * blocks + kReadsBefore, [&] {
    written = queue.Submit({"set", "temperature", "23.5"}, {"mqtt", "hub"}, 2);
  });
  std::unique_ptr<SPModbus> second = module_.CreateDevice();
  morla_tools::BenchServices second_host{nullptr, nullptr, 2};
  SPModbus* devices[] = {device_, second.get()};
  morla_tools::BenchServices* hosts[] = {&host_, &second_host};
  std::vector<std::unique_ptr<morla_tools::DeviceSession>> sessions;
  std::vector<morla_tools::BusUnit> bus_units;
  for (int u = 0; u < 2; ++u) {
    devices[u]->InstallHostServices(hosts[u]);
    devices[u]->InstallModbusLink(&watched);
    devices[u]->data_id_ = u + 1;
    devices[u]->InitSetting(settings_);
    sessions.push_back(std::make_unique<morla_tools::DeviceSession>(
        *devices[u], *hosts[u], line, outputs_,
        morla_tools::SessionUnit{u + 1, static_cast<unsigned>(u + 1), 3, true}));
    bus_units.push_back({u + 1, static_cast<unsigned>(u + 1), sessions.back().get()});
  }
  morla_tools::BusSession bus(line, outputs_, nullptr, bus_units);
  bus.set_queue(&queue);
  CaptureStdout([&] { bus.Run({}, 3, 0); });

  ASSERT_TRUE(written.valid());
  const CommandResult result = written.get();
  EXPECT_EQ(result.write, WriteOutcome::kConfirmed) << result.reason;
  EXPECT_EQ(result.unit, 2);
  // Pass 1 (units 1, 2), then unit 1's reads before the request, the write to slave 2, and the
  // rest of unit 1's reads from slave 1.
  const std::size_t write_at = 2 * blocks + kReadsBefore;
  ASSERT_GT(watched.sent().size(), write_at + blocks - kReadsBefore);
  EXPECT_EQ(watched.sent()[write_at].kind, ModbusRequest::kWriteSingle);
  EXPECT_EQ(watched.slaves()[write_at], 2);
  for (std::size_t i = write_at + 1; i <= write_at + blocks - kReadsBefore; ++i) {
    EXPECT_EQ(watched.slaves()[i], 1) << "request " << i;
    EXPECT_EQ(watched.sent()[i].kind, ModbusRequest::kReadHolding) << "request " << i;
  }
  // Every round completed; unit 2 reads its new set point from the second pass on, unit 1 keeps
  // its own.
  for (const RoundResult& round : recorder_->rounds()) {
    ASSERT_TRUE(round.ok()) << "unit " << round.unit << ": " << round.reason;
    const int expected = round.unit == 2 && round.number > 1 ? 235 : 240;
    EXPECT_EQ(round.values.Find("温度设定点")->word, expected)
        << "unit " << round.unit << " round " << round.number;
  }
  EXPECT_EQ(recorder_->rounds().size(), 6u);
  for (SPModbus* device : devices) {
    device->InstallModbusLink(nullptr);
    device->InstallHostServices(nullptr);
  }
}

}  // namespace
}  // namespace morla_test
