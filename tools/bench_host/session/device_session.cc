#include "tools/bench_host/session/device_session.h"

#include <dirent.h>
#include <json/reader.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/commands.h"
#include "tools/bench_host/session/host_failure.h"
#include "tools/bench_host/session/stop_signals.h"

namespace morla_tools {
namespace {

using Clock = std::chrono::steady_clock;

// The query of the last write's result: any code without a command of its own.
constexpr int kResultQuery = 0;
constexpr int32_t kResultConfirmed = 1;

// Output buffer of each command: the document text, the document's address, the write result.
std::size_t OutputSize(int code) {
  switch (code) {
    case morla::kRawWriteCommand:
    case morla::kRawMultiWriteCommand:
    case morla::kSetPointCommand:
    case morla::kStartStopCommand:
      return 0;
    case morla::kDocumentTextCommand:
      return 1 << 20;
    case morla::kDocumentRefCommand:
      return sizeof(void*);
    default:
      return sizeof(int32_t);
  }
}

bool IsWrite(int code) {
  return code == morla::kRawWriteCommand || code == morla::kRawMultiWriteCommand ||
         code == morla::kSetPointCommand || code == morla::kStartStopCommand;
}

// "write of 1024 = 23", "write of 1280 = 0, 5": the request as the unit gets it.
std::string WriteText(const ModbusRequest& request) {
  std::string text = "write of " + std::to_string(request.address) + " =";
  const char* separator = " ";
  for (unsigned short value : request.values) {
    text += separator + std::to_string(value);
    separator = ", ";
  }
  return text;
}

// What to check after a round failed for `reason`, from what the unit's requests did in the
// round (`round`) and ever (`ever`), or "".
struct HintContext {
  int slave = 1;
  bool serial = true;
  int timeout_ms = 0;
  int retries = 0;
};

std::string HintFor(const std::string& reason, const UnitLinkHealth& round,
                    const UnitLinkHealth& ever, const HintContext& link) {
  const std::string address = "slave " + std::to_string(link.slave);
  if (round.late_answers > 0) {
    return address + " answered after the timeout of " + std::to_string(link.timeout_ms) +
           " ms: raise --timeout-ms";
  }
  if (round.Requests(RequestOutcome::kCrc) > 0) {
    return "damaged answers: check the speed and parity (--baud, --parity), the wiring and the "
           "line's termination";
  }
  if (round.Requests(RequestOutcome::kShort) > 0) {
    return "answers broken off before their end: check the wiring, the line's termination and "
           "the adapter's direction switching (--rs485, --rts)";
  }
  if (round.Requests(RequestOutcome::kOtherSlave) > 0 ||
      reason.find("another slave") != std::string::npos) {
    return "the answer came from another slave address: check --slave or --unit";
  }
  if (round.Requests(RequestOutcome::kTimeout) == 0 &&
      reason.find("Connection timed out") == std::string::npos) {
    return std::string();
  }
  if (ever.Requests(RequestOutcome::kAnswered) > 0) {
    return address + " answered " + std::to_string(ever.Requests(RequestOutcome::kAnswered)) +
           " of " + std::to_string(ever.Attempts()) +
           " requests: the link is intermittent; check the wiring and the line's termination, "
           "or raise --retries (now " +
           std::to_string(link.retries) + ")";
  }
  return address + " did not answer: check the slave address (--slave or --unit), " +
         (link.serial ? "the speed and parity (--baud, --parity) and the wiring"
                      : "the unit's address and the network");
}

// True when `dir` holds a file the module would take for its INI settings.
bool HoldsSettingsFile(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
  if (!entries) return false;
  while (const dirent* entry = readdir(entries.get())) {
    const std::string name = entry->d_name;
    for (const char* ending : {".ini", ".yaml"}) {
      const std::size_t length = std::strlen(ending);
      if (name.size() > length && name.compare(name.size() - length, length, ending) == 0) {
        return true;
      }
    }
  }
  return false;
}

std::string CurrentDirectory() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
}

// Without an end, a unit that stopped answering is asked again after 2, 4, 8 ... periods, at most
// a minute (or one period when that is longer), so that a dead line is not hammered; the first
// completed round brings the period back.
Clock::duration RetryWait(Clock::duration period, long failed_in_a_row) {
  const Clock::duration longest = std::max<Clock::duration>(period, std::chrono::seconds(60));
  Clock::duration wait = period;
  for (long i = 1; i < failed_in_a_row && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

std::string Plural(long n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

void DeviceSession::Round() {
  RoundReport report;
  report.number = ++rounds_;
  report.started = std::time(nullptr);
  report.since_start = std::chrono::duration<double>(Clock::now() - begun_).count();
  const Clock::time_point start = Clock::now();
  const long sent = host_.records_sent();
  const UnitLinkHealth health_before = link_.health().Get(link_.slave());
  host_.StartRound();
  device_.RefreshStatus();
  const SPModbus::Outcome outcome = device_.ServeRequests();
  if (outcome.kind == SPModbus::Outcome::kFailed) {
    report.reason = outcome.error;
  } else if (host_.records_sent() == sent) {
    report.reason = "the device ended the round without handing over a record";
  }
  report.ok = report.reason.empty();
  if (report.ok) {
    report.record = host_.last_record();
    report.calls = host_.round_calls();
  } else {
    ++failed_rounds_;
    const UnitLinkHealth ever = link_.health().Get(link_.slave());
    report.hint = HintFor(report.reason, ever.Since(health_before), ever,
                          {link_.slave(), link_.serial(), link_.timeout_ms(), link_.retries()});
    host_.SaveOutage(report.started, link_.slave(), report.reason);
  }
  output_.Round(report);
  if (observer_ != nullptr) {
    observer_->RoundEnded({link_.slave(), data_id_, report.number, report.ok, report.reason,
                           report.started,
                           std::chrono::duration<double>(Clock::now() - start).count(),
                           report.ok ? &report.record : nullptr});
  }
  if (!host_.save_error().empty()) {
    Fail("round " + std::to_string(report.number) + " could not be saved in the history: " +
         host_.save_error() + "; " + Plural(host_.records_saved(), "record") + " saved");
  }
  if (report.ok && file_mode_ && !ini_hint_given_ && report.calls.alarm_states == 0) {
    ini_hint_given_ = true;
    const std::string dir = CurrentDirectory() + "/ini";
    if (!HoldsSettingsFile(dir) && !HoldsSettingsFile(dir + "/norvel")) {
      output_.Note("hint", "no alarm states reported: the module found no INI settings file in " +
                               dir + "/ (give --workdir DIR with the file in DIR/ini/)");
    }
  }
}

void DeviceSession::Command(const HostAction& action) {
  CommandReport report;
  report.name = action.name;
  report.argument = action.argument;
  report.code = action.code;
  std::vector<unsigned char> input = action.input;
  std::vector<unsigned char> output(OutputSize(action.code));
  int result_length = 0;
  report.result = device_.DeviceIoControl(
      action.code, input.empty() ? nullptr : input.data(), static_cast<int>(input.size()),
      output.empty() ? nullptr : output.data(), static_cast<int>(output.size()), result_length);
  report.result_length = result_length;
  const std::size_t got = result_length < 0 ? 0 : static_cast<std::size_t>(result_length);
  if (action.code == morla::kDocumentTextCommand && report.result == 0 && got <= output.size()) {
    Json::CharReaderBuilder builder;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(output.data());
    report.document_text.assign(text, got);
    while (!report.document_text.empty() && report.document_text.back() == '\n') {
      report.document_text.pop_back();
    }
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    report.has_document = reader->parse(text, text + got, &report.document, &errors);
  } else if (action.code == morla::kDocumentRefCommand && report.result == 0 &&
             got >= sizeof(void*)) {
    const Json::Value* document = nullptr;
    std::memcpy(&document, output.data(), sizeof document);
    report.document = *document;
    report.has_document = true;
  } else if (output.size() == sizeof(int32_t) && got == sizeof(int32_t)) {
    std::memcpy(&report.value, output.data(), sizeof report.value);
    report.has_value = true;
    report.no_write_since = !last_write_sent_;
  }
  output_.CommandAnswered(report);
  if (IsWrite(action.code)) {
    ++writes_;
    last_write_sent_ = device_.HasPendingRequest();
    if (!last_write_sent_) {
      report.write = WriteOutcome::kNotSent;
      report.reason = report.result < 0 ? "the module refused the input (result " +
                                              std::to_string(report.result) + ")"
                                        : "the module knows no write for this input";
      const NamedWrite* named = nullptr;
      for (const NamedWrite& w : NamedWrites()) {
        if (action.name == w.words) named = &w;
      }
      if (named != nullptr && named->divisor != 0 && report.result < 0) {
        report.reason += ": a set point is a number from " + Number(named->min) + " to " +
                         Number(named->max) + " " + named->unit;
      }
    } else {
      report.write_text = WriteText(link_.last_request());
      const SPModbus::Outcome outcome = device_.ServeRequests();
      if (outcome.kind == SPModbus::Outcome::kFailed) {
        report.write = WriteOutcome::kFailed;
        report.exchange_failed = true;
        report.reason = outcome.error;
      } else {
        // The module judged the echo; its write result says how.
        int32_t value = 0;
        int length = 0;
        device_.DeviceIoControl(kResultQuery, nullptr, 0, &value, sizeof value, length);
        if (length == sizeof value && value == kResultConfirmed) {
          report.write = WriteOutcome::kConfirmed;
        } else {
          report.write = WriteOutcome::kFailed;
          report.reason =
              "the unit's echo does not confirm it (result " + std::to_string(value) + ")";
        }
      }
    }
    if (report.write != WriteOutcome::kConfirmed) ++unconfirmed_;
    if (observer_ != nullptr) observer_->WriteEnded({link_.slave(), data_id_, report.write});
  } else if (device_.HasPendingRequest()) {
    const SPModbus::Outcome outcome = device_.ServeRequests();
    if (outcome.kind == SPModbus::Outcome::kFailed) {
      report.exchange_failed = true;
      report.reason = outcome.error;
    }
  }
  output_.Command(report);
}

void DeviceSession::Get(const HostAction& action) {
  // The document is empty until a round has completed.
  if (rounds_ == failed_rounds_) {
    output_.Note("get", "no round has completed yet; polling one first");
    Round();
  }
  std::vector<char> text(OutputSize(morla::kDocumentTextCommand));
  int length = 0;
  const int result = device_.DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                                             static_cast<int>(text.size()), length);
  Json::Value document;
  if (result == 0 && length >= 0 && static_cast<std::size_t>(length) <= text.size()) {
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + length, &document, &errors);
  }
  const Json::Value* member =
      document.isObject()
          ? document.find(action.argument.data(), action.argument.data() + action.argument.size())
          : nullptr;
  if (member == nullptr) ++not_done_;
  output_.Member(action.argument, member);
}

void DeviceSession::Value(const HostAction& action) {
  try {
    const double value = device_.Get_Value(data_id_, action.argument);
    output_.Value(action.argument, true, value, std::string());
  } catch (const std::exception& e) {
    output_.Value(action.argument, false, 0, e.what());
  }
}

void DeviceSession::Sleep(double seconds) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  // In slices, so that a stop signal ends the wait promptly.
  while (!StopRequested()) {
    const Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

int DeviceSession::Status(bool has_end) const {
  if (StopRequested()) return has_end ? 128 + StopSignal() : 0;
  if (!has_end) return 0;
  if (failed_rounds_ > 0) return kExitRoundFailed;
  if (unconfirmed_ > 0 || not_done_ > 0) return kExitNotCarriedOut;
  return 0;
}

void DeviceSession::PollRounds(int64_t rounds, double period, HostOutput& output,
                               const std::function<bool()>& round_of_all) {
  const auto period_length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
  Clock::time_point next = Clock::now();
  long failed_in_a_row = 0;
  for (int64_t round = 1; rounds < 0 || round <= rounds; ++round) {
    if (round > 1) Sleep(std::chrono::duration<double>(next - Clock::now()).count());
    if (StopRequested()) break;
    const Clock::time_point start = Clock::now();
    next = start + period_length;
    failed_in_a_row = round_of_all() ? failed_in_a_row + 1 : 0;
    if (rounds < 0 && failed_in_a_row > 1) {
      next = start + RetryWait(period_length, failed_in_a_row);
      output.Note("retry", Plural(failed_in_a_row, "round") + " failed in a row; the next in " +
                               Number(std::chrono::duration<double>(next - start).count()) + " s");
    }
    const Clock::time_point end = Clock::now();
    if (period > 0 && end > next && (rounds < 0 || round < rounds) && !StopRequested()) {
      output.Note("overrun", "round " + std::to_string(round) + " took " +
                                 Number(std::chrono::duration<double>(end - start).count()) +
                                 " s, longer than the period of " + Number(period) +
                                 " s; the next round starts at once");
    }
  }
}

void DeviceSession::Do(const HostAction& action) {
  switch (action.kind) {
    case HostAction::kRound:
      Round();
      break;
    case HostAction::kCommand:
      Command(action);
      break;
    case HostAction::kSleep:
      Sleep(action.seconds);
      break;
    case HostAction::kGet:
      Get(action);
      break;
    case HostAction::kValue:
      Value(action);
      break;
    case HostAction::kCommands:
      output_.Commands();
      break;
    case HostAction::kUnit:
      break;
  }
}

int DeviceSession::Run(const std::vector<HostAction>& actions, int64_t rounds, double period) {
  if (!actions.empty()) {
    for (const HostAction& action : actions) {
      if (StopRequested()) break;
      Do(action);
    }
  } else {
    PollRounds(rounds, period, output_, [this] {
      const long failed_before = failed_rounds_;
      Round();
      return failed_rounds_ > failed_before;
    });
  }

  return End(!actions.empty() || rounds >= 0);
}

int DeviceSession::End(bool has_end) {
  const UnitTotal total = Total(has_end);
  output_.End(total);
  return total.status;
}

UnitTotal DeviceSession::Total(bool has_end) const {
  UnitTotal total;
  total.rounds = rounds_;
  total.failed_rounds = failed_rounds_;
  total.writes = writes_;
  total.unconfirmed = unconfirmed_;
  total.retries = link_.health().Get(link_.slave()).retries;
  total.status = Status(has_end);
  total.text = Counted();
  return total;
}

std::string DeviceSession::Counted() const {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (failed_rounds_ > 0) {
    add(std::to_string(failed_rounds_) + " of " + Plural(rounds_, "round") + " failed");
  } else if (rounds_ > 0) {
    add(rounds_ == 1 ? "the round completed" : "all " + Plural(rounds_, "round") + " completed");
  }
  if (unconfirmed_ > 0) {
    add(std::to_string(unconfirmed_) + " of " + Plural(writes_, "write") +
        " not sent or not confirmed");
  } else if (writes_ > 0) {
    add(writes_ == 1 ? "the write confirmed" : "all " + Plural(writes_, "write") + " confirmed");
  }
  if (not_done_ > 0) add(Plural(not_done_, "member") + " not found");
  const long retries = link_.health().Get(link_.slave()).retries;
  if (retries > 0) add(Plural(retries, "request") + " sent again");
  if (StopRequested()) {
    text = "stopped by signal " + std::to_string(StopSignal()) + (text.empty() ? "" : ": " + text);
  }
  return text.empty() ? "done" : text;
}

}  // namespace morla_tools
