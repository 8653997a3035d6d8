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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control/commands.h"
#include "tools/bench_host/cli/host_failure.h"
#include "tools/bench_host/cli/stop_signals.h"
#include "tools/common/record_values.h"
#include "tools/common/signal_names.h"

namespace morla_tools {
namespace {

using Clock = std::chrono::steady_clock;

// The query of the last write's result: any code without a command of its own.
constexpr int kResultQuery = 0;
constexpr int32_t kResultConfirmed = 1;

// How long a wait sleeps at most before it looks at the stop signal and the queue again.
constexpr auto kSlice = std::chrono::milliseconds(100);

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

// A note of the run's own, of no unit.
NoteResult RunNote(const char* kind, const std::string& text) {
  NoteResult note;
  note.time = std::time(nullptr);
  note.kind = kind;
  note.text = text;
  return note;
}

bool ParseDocument(const char* text, std::size_t length, Json::Value* document) {
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text, text + length, document, &errors);
}

// Why the module sent no write for `action`, whose entry answered `result`.
std::string NotSentReason(const HostAction& action, int result) {
  std::string reason = result < 0
                           ? "the module refused the input (result " + std::to_string(result) + ")"
                           : "the module knows no write for this input";
  for (const NamedWrite& w : NamedWrites()) {
    if (action.name == w.words && w.divisor != 0 && result < 0) {
      reason +=
          ": a set point is a number from " + Number(w.min) + " to " + Number(w.max) + " " + w.unit;
    }
  }
  return reason;
}

}  // namespace

void DeviceSession::Note(const std::string& kind, const std::string& text) {
  NoteResult note;
  note.unit = unit_.slave;
  note.data_id = unit_.data_id;
  note.time = std::time(nullptr);
  note.kind = kind;
  note.text = text;
  output_.Note(note);
}

void DeviceSession::Round() {
  RoundResult round;
  round.unit = unit_.slave;
  round.data_id = unit_.data_id;
  round.simulated = unit_.simulated;
  round.number = ++rounds_;
  round.started = std::time(nullptr);
  const Clock::time_point start = Clock::now();
  round.since_start = std::chrono::duration<double>(start - begun_).count();
  const long sent = host_.records_sent();
  const long saved = host_.records_saved();
  const UnitLinkHealth health_before = link_.health().Get(unit_.slave);
  host_.StartRound();
  device_.RefreshStatus();
  in_round_ = true;
  const SPModbus::Outcome outcome = device_.ServeRequests(Between());
  in_round_ = false;
  if (outcome.kind == SPModbus::Outcome::kFailed) {
    round.reason = outcome.error;
  } else if (host_.records_sent() == sent) {
    round.reason = "the device ended the round without handing over a record";
  }
  if (StopRequested() && (!round.reason.empty() || !host_.save_error().empty())) {
    // Cut short by the stop (an exchange abandoned, a save that gave up waiting on the
    // history's lock), not failed by the unit: no outage, no failed round; it is said once as
    // a note and not counted.
    --rounds_;
    const std::string why = !round.reason.empty()
                                ? round.reason
                                : "the record was not saved in the history: " + host_.save_error() +
                                      "; " + Plural(host_.records_saved(), "record") + " saved";
    Note("stop", "round " + std::to_string(round.number) + " not finished: " + why);
    return;
  }
  if (round.reason.empty()) {
    round.outcome = RoundOutcome::kCompleted;
    round.record = host_.last_record();
    round.calls = host_.round_calls();
  } else {
    ++failed_rounds_;
    const UnitLinkHealth ever = link_.health().Get(unit_.slave);
    round.hint = HintFor(round.reason, ever.Since(health_before), ever,
                         {unit_.slave, link_.serial(), link_.timeout_ms(), link_.retries()});
    host_.SaveOutage(round.started, link_.slave(), round.reason);
  }
  round.saved = host_.records_saved() > saved;
  if (round.ok() && !host_.save_error().empty()) {
    // The record came but is not kept: no output may show the round as done.
    round.outcome = RoundOutcome::kNotSaved;
    round.reason = "the record could not be saved in the history: " + host_.save_error();
    round.record.clear();
  }
  if (round.ok()) {
    round.values = DecodeRecord(round.record);
    TrackAlarms(&round);
  }
  round.duration = std::chrono::duration<double>(Clock::now() - start).count();
  round.link = link_.health().Get(unit_.slave);
  output_.Round(round);
  AfterRound(round);
}

std::function<void()> DeviceSession::Between() {
  if (between_) return between_;
  if (queue_ == nullptr) return {};
  return [this] {
    if (queue_->Waiting() > 0) Boundary();
  };
}

void DeviceSession::TrackAlarms(RoundResult* round) {
  std::map<std::string, std::time_t> active;
  for (const RecordValue& value : round->values.values) {
    if (!value.active()) continue;
    const auto found = alarm_since_.find(value.name());
    const std::time_t since = found != alarm_since_.end() ? found->second : round->started;
    active.emplace(value.name(), since);
    round->alarms.push_back({value.name(), since});
  }
  alarm_since_ = std::move(active);
}

void DeviceSession::AfterRound(const RoundResult& round) {
  if (!host_.save_error().empty()) {
    Fail("round " + std::to_string(round.number) + " could not be saved in the history: " +
         host_.save_error() + "; " + Plural(host_.records_saved(), "record") + " saved");
  }
  if (!round.ok() || unit_.settings_mode != morla::kFileMode || ini_hint_given_ ||
      round.calls.alarm_states != 0)
    return;
  ini_hint_given_ = true;
  const std::string dir = CurrentDirectory() + "/ini";
  if (!HoldsSettingsFile(dir) && !HoldsSettingsFile(dir + "/norvel")) {
    Note("hint", "no alarm states reported: the module found no INI settings file in " + dir +
                     "/ (give --workdir DIR with the file in DIR/ini/)");
  }
}

void DeviceSession::CallEntry(const HostAction& action, CommandResult* result) {
  std::vector<unsigned char> input = action.input;
  std::vector<unsigned char> output(OutputSize(action.code));
  int result_length = 0;
  result->result = device_.DeviceIoControl(
      action.code, input.empty() ? nullptr : input.data(), static_cast<int>(input.size()),
      output.empty() ? nullptr : output.data(), static_cast<int>(output.size()), result_length);
  result->result_length = result_length;
  const std::size_t got = result_length < 0 ? 0 : static_cast<std::size_t>(result_length);
  const bool answered = result->result == 0;
  if (action.code == morla::kDocumentTextCommand && answered && got <= output.size()) {
    const char* text = reinterpret_cast<const char*>(output.data());
    result->document_text.assign(text, got);
    while (!result->document_text.empty() && result->document_text.back() == '\n') {
      result->document_text.pop_back();
    }
    result->has_document = ParseDocument(text, got, &result->document);
  } else if (action.code == morla::kDocumentRefCommand && answered && got >= sizeof(void*)) {
    const Json::Value* document = nullptr;
    std::memcpy(&document, output.data(), sizeof document);
    result->document = *document;
    result->has_document = true;
  } else if (output.size() == sizeof(int32_t) && got == sizeof(int32_t)) {
    std::memcpy(&result->value, output.data(), sizeof result->value);
    result->has_value = true;
    result->no_write_since = !last_write_sent_;
  }
}

void DeviceSession::Write(const HostAction& action, CommandResult* result) {
  ++writes_;
  last_write_sent_ = device_.HasPendingRequest();
  if (!last_write_sent_) {
    result->write = WriteOutcome::kNotSent;
    result->reason = NotSentReason(action, result->result);
  } else {
    result->write_text = WriteText(link_.last_request());
    const SPModbus::Outcome outcome = device_.ServeRequests();
    if (outcome.kind == SPModbus::Outcome::kFailed) {
      result->write = WriteOutcome::kNotAnswering;
      result->exchange_failed = true;
      result->reason = outcome.error;
    } else {
      // The module judged the echo; its write result says how.
      int32_t value = 0;
      int length = 0;
      device_.DeviceIoControl(kResultQuery, nullptr, 0, &value, sizeof value, length);
      if (length == sizeof value && value == kResultConfirmed) {
        result->write = WriteOutcome::kConfirmed;
      } else {
        result->write = WriteOutcome::kFailed;
        result->reason =
            "the unit's echo does not confirm it (result " + std::to_string(value) + ")";
      }
    }
  }
  if (result->write != WriteOutcome::kConfirmed) ++unconfirmed_;
}

CommandResult DeviceSession::Command(const HostAction& action, const Requester& requester) {
  if (action.name == "document") PollFirst("document");
  CommandResult result;
  result.unit = unit_.slave;
  result.data_id = unit_.data_id;
  result.time = std::time(nullptr);
  result.requester = requester;
  result.action = action.name;
  result.argument = action.argument;
  result.code = action.code;
  CallEntry(action, &result);
  output_.Answered(result);
  if (IsWrite(action.code)) {
    Write(action, &result);
  } else if (device_.HasPendingRequest()) {
    const SPModbus::Outcome outcome = device_.ServeRequests();
    if (outcome.kind == SPModbus::Outcome::kFailed) {
      result.exchange_failed = true;
      result.reason = outcome.error;
    }
  }
  output_.Command(result);
  return result;
}

void DeviceSession::PollFirst(const std::string& action) {
  // The document is empty until a round has completed; a command taken between the exchanges
  // of the first round gets it as it stands.
  if (rounds_ != failed_rounds_ || in_round_) return;
  Note(action, "no round has completed yet; polling one first");
  Round();
}

void DeviceSession::Get(const HostAction& action) {
  PollFirst("get");
  std::vector<char> text(OutputSize(morla::kDocumentTextCommand));
  int length = 0;
  const int result = device_.DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                                             static_cast<int>(text.size()), length);
  Json::Value document;
  if (result == 0 && length >= 0 && static_cast<std::size_t>(length) <= text.size()) {
    ParseDocument(text.data(), static_cast<std::size_t>(length), &document);
  }
  // A register number stands for the member it feeds.
  const MemberName* named = FindMember(action.argument);
  const std::string name = named != nullptr ? named->name : action.argument;
  const Json::Value* member =
      document.isObject() ? document.find(name.data(), name.data() + name.size()) : nullptr;
  ReadingResult reading;
  reading.unit = unit_.slave;
  reading.data_id = unit_.data_id;
  reading.kind = ReadingResult::kMember;
  reading.name = name;
  reading.found = member != nullptr;
  if (named != nullptr) reading.units = named->units;
  if (member != nullptr) reading.member = *member;
  if (member == nullptr) {
    ++not_done_;
    reading.suggestion = SuggestMember(action.argument);
  }
  output_.Reading(reading);
}

void DeviceSession::Value(const HostAction& action) {
  ReadingResult reading;
  reading.unit = unit_.slave;
  reading.data_id = unit_.data_id;
  reading.kind = ReadingResult::kValue;
  reading.name = action.argument;
  try {
    reading.value = device_.Get_Value(unit_.data_id, action.argument);
    reading.found = true;
  } catch (const std::exception& e) {
    reading.answer = e.what();
  }
  output_.Reading(reading);
}

void DeviceSession::Sleep(double seconds, const std::function<void()>& boundary) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  // In slices, so that a stop signal ends the wait promptly and a queued action waits at most
  // one slice.
  while (!StopRequested()) {
    if (boundary) boundary();
    const Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kSlice));
  }
}

int DeviceSession::Status(bool has_end) const {
  if (StoppedBySignal()) return has_end ? 128 + StopSignal() : 0;
  if (!has_end) return 0;
  if (failed_rounds_ > 0) return kExitRoundFailed;
  if (unconfirmed_ > 0 || not_done_ > 0) return kExitNotCarriedOut;
  return 0;
}

void DeviceSession::PollRounds(int64_t rounds, double period, Output& output,
                               const std::function<bool()>& round_of_all,
                               const std::function<void()>& boundary) {
  const auto period_length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
  Clock::time_point next = Clock::now();
  long failed_in_a_row = 0;
  for (int64_t round = 1; rounds < 0 || round <= rounds; ++round) {
    if (round > 1) Sleep(std::chrono::duration<double>(next - Clock::now()).count(), boundary);
    if (StopRequested()) break;
    const Clock::time_point start = Clock::now();
    next = start + period_length;
    failed_in_a_row = round_of_all() ? failed_in_a_row + 1 : 0;
    if (rounds < 0 && failed_in_a_row > 1) {
      next = start + RetryWait(period_length, failed_in_a_row);
      output.Note(
          RunNote("retry", Plural(failed_in_a_row, "round") + " failed in a row; the next in " +
                               Number(std::chrono::duration<double>(next - start).count()) + " s"));
    }
    const Clock::time_point end = Clock::now();
    if (period > 0 && end > next && (rounds < 0 || round < rounds) && !StopRequested()) {
      output.Note(
          RunNote("overrun", "round " + std::to_string(round) + " took " +
                                 Number(std::chrono::duration<double>(end - start).count()) +
                                 " s, longer than the period of " + Number(period) +
                                 " s; the next round starts at once"));
    }
  }
}

void DeviceSession::Do(const HostAction& action, const Requester& requester) {
  switch (action.kind) {
    case HostAction::kRound:
      Round();
      break;
    case HostAction::kCommand:
      Command(action, requester);
      break;
    case HostAction::kSleep:
      Sleep(action.seconds, [this] { Boundary(); });
      break;
    case HostAction::kGet:
      Get(action);
      break;
    case HostAction::kValue:
      Value(action);
      break;
    case HostAction::kCommands:
      output_.NamedWriteList();
      break;
    case HostAction::kNames:
      output_.NameList();
      break;
    case HostAction::kUnit:
      break;
  }
}

void DeviceSession::Perform(const SourcedAction& taken, ActionSource& source) {
  if (taken.action.kind != HostAction::kCommand) {
    Do(taken.action, taken.requester);
    return;
  }
  if (taken.words.empty()) {
    source.Finished(taken, Command(taken.action, taken.requester));
    return;
  }
  std::vector<HostAction> parsed;
  std::string error;
  if (ParseActions(taken.words, &parsed, &error, unit_.settings_mode) &&
      (parsed.size() != 1 || parsed.front().kind != HostAction::kCommand)) {
    error = "only a command or a named write can be queued";
  }
  if (!error.empty()) {
    CommandResult refused = NotPerformed(taken, error);
    refused.unit = unit_.slave;
    refused.data_id = unit_.data_id;
    source.Finished(taken, refused);
    return;
  }
  source.Finished(taken, Command(parsed.front(), taken.requester));
}

void DeviceSession::Boundary() {
  if (queue_ == nullptr) return;
  for (std::size_t left = queue_->Waiting(); left > 0 && !StopRequested(); --left) {
    const std::optional<SourcedAction> taken = queue_->Next();
    if (!taken) return;
    if (taken->unit != 0 && taken->unit != unit_.slave) {
      queue_->Finished(*taken, NotPerformed(*taken, "no unit " + std::to_string(taken->unit) +
                                                        " (the unit is slave " +
                                                        std::to_string(unit_.slave) + ")"));
      continue;
    }
    Perform(*taken, *queue_);
  }
}

int DeviceSession::Run(const std::vector<HostAction>& actions, int64_t rounds, double period) {
  CommandLineActions list(actions);
  if (!list.empty()) {
    while (!StopRequested()) {
      Boundary();
      const std::optional<SourcedAction> taken = list.Next();
      if (!taken) break;
      Perform(*taken, list);
    }
  } else {
    PollRounds(
        rounds, period, output_,
        [this] {
          const long failed_before = failed_rounds_;
          Round();
          return failed_rounds_ > failed_before;
        },
        [this] { Boundary(); });
  }
  return End(!actions.empty() || rounds >= 0);
}

int DeviceSession::End(bool has_end) {
  RunTotals totals;
  totals.units.push_back(Total(has_end));
  totals.text = totals.units.back().text;
  totals.status = totals.units.back().status;
  output_.End(totals);
  return totals.status;
}

UnitTotal DeviceSession::Total(bool has_end) const {
  UnitTotal total;
  total.slave = unit_.slave;
  total.data_id = unit_.data_id;
  total.rounds = rounds_;
  total.failed_rounds = failed_rounds_;
  total.writes = writes_;
  total.unconfirmed = unconfirmed_;
  total.link = link_.health().Get(unit_.slave);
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
  const long retries = link_.health().Get(unit_.slave).retries;
  if (retries > 0) add(Plural(retries, "request") + " sent again");
  if (StoppedBySignal()) {
    text = "stopped by signal " + std::to_string(StopSignal()) + (text.empty() ? "" : ": " + text);
  }
  return text.empty() ? "done" : text;
}

}  // namespace morla_tools
