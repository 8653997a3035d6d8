// What a device session hands its outputs: one result per poll round, per command, per reading of
// the document or the value query, per note, and the run's totals at its end. A result is built
// once, after everything that decides it is known (a round's history save included), and is then
// only read; an output copies what it keeps.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_ROUND_RESULT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_ROUND_RESULT_H_

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tools/bench_host/link/link_health.h"
#include "tools/common/record_values.h"

namespace morla_tools {

// The module's alarm and threshold calls of one round, as the summary counts them.
struct RoundCalls {
  int alarm_states = 0;   // CheckThresholdBool
  int active_states = 0;  // of them with the state set
  int limit_checks = 0;   // CheckThreshold
  int value_reports = 0;  // CheckAOReport
};

enum class RoundOutcome {
  kCompleted,  // the device handed over a record, and the history (if any) stored it
  kFailed,     // the unit did not answer, or the device handed over no record
  kNotSaved,   // a record came, but the history could not store it (or the failed round)
};

// An alarm active in a round, since the first round of the run that found it active with no
// round in between finding it normal.
struct ActiveAlarm {
  std::string name;
  std::time_t since = 0;
};

struct RoundResult {
  int unit = 1;  // the unit's slave address
  unsigned data_id = 1;
  long number = 0;
  std::time_t started = 0;  // the host's clock when the round began
  double since_start = 0;   // seconds from the start of the session to the round's start
  double duration = 0;      // seconds the round took
  RoundOutcome outcome = RoundOutcome::kFailed;
  std::string reason;               // not completed: why
  std::string hint;                 // failed: what to check, or ""
  RecordValues values;              // completed: the record decoded; else empty
  std::string record;               // completed: the record handed over; else ""
  RoundCalls calls;                 // completed: what the module reported to the host
  std::vector<ActiveAlarm> alarms;  // completed: the active alarms, in catalogue order
  bool saved = false;               // stored in the history (false also without a history)
  bool simulated = false;           // the unit is the simulated one: its values are no unit's
  UnitLinkHealth link;  // the unit's requests from the start of the run to the round's end

  bool ok() const { return outcome == RoundOutcome::kCompleted; }
};

// How a command's write ended, as far as the host knows.
enum class WriteOutcome {
  kNone,          // the command writes nothing
  kNotSent,       // the module sent no write
  kConfirmed,     // the module confirmed the echo
  kFailed,        // the echo did not confirm the write
  kNotAnswering,  // the write was sent, the unit did not answer it
};

// Who asked for an action.
struct Requester {
  std::string source = "cli";  // "cli", "http" or "mqtt"
  std::string principal;       // the authenticated name, "" for the command line
};

struct CommandResult {
  int unit = 1;
  unsigned data_id = 1;
  std::time_t time = 0;  // when the command was given to the device
  Requester requester;
  std::string action;    // the named action ("stop", "set temperature"), "" for cmd
  std::string argument;  // the value given to a named action, "" without
  WriteOutcome write = WriteOutcome::kNone;
  std::string reason;  // not sent, not confirmed or not answering: why
  // The command entry's answer.
  int code = 0;
  int result = 0;
  int result_length = 0;
  bool has_value = false;  // the result query's output
  int32_t value = 0;
  Json::Value document;  // 801 and 803: the document
  bool has_document = false;
  std::string document_text;     // 801: the text as the module gave it
  std::string write_text;        // "write of 1024 = 23"
  bool exchange_failed = false;  // the exchange of the command's request failed
  bool no_write_since = false;   // result query: the last write command sent no write
};

// A member of the document asked for with get, or the device's value query.
struct ReadingResult {
  enum Kind { kMember, kValue };
  int unit = 1;
  unsigned data_id = 1;
  Kind kind = kMember;
  std::string name;
  bool found = false;      // the member exists / the device gave a value
  Json::Value member;      // kMember, found: the member
  double value = 0;        // kValue, found
  std::string answer;      // kValue, not found: what the device said instead
  std::string units;       // the member's unit of measure ("°C"), "" when it has none
  std::string suggestion;  // kMember, not found: the name meant, most likely, or ""
};

// A line of the host's own about the run: kind "resume", "cache", "hint", "retry", ...
struct NoteResult {
  int unit = 0;  // the unit it is about, 0 for the run's own
  unsigned data_id = 0;
  std::time_t time = 0;
  std::string kind;
  std::string text;
};

// What one unit's run counted.
struct UnitTotal {
  int slave = 0;
  unsigned data_id = 0;
  long rounds = 0;
  long failed_rounds = 0;
  long writes = 0;
  long unconfirmed = 0;
  UnitLinkHealth link;  // the unit's requests in the run; link.retries those sent again
  int status = 0;
  std::string text;  // the unit's closing line
};

// The run's end: one unit's totals, or on a line of several each unit's and the line's.
struct RunTotals {
  std::vector<UnitTotal> units;
  bool several = false;  // a line of several units: each unit closes, then the line
  std::string text;      // the closing line
  int status = 0;        // the exit status
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_ROUND_RESULT_H_
