// What morla-host prints: its own lines on standard output (human lines, JSON Lines or the live
// view), the module's lines apart from them (dropped and counted, standard error, a file, or
// among the host's lines).
//
// Open once before the module is loaded: from then on file descriptor 1 belongs to the module's
// log and the host writes through its own copy of it, given back to descriptor 1 when the output
// is destroyed. Every line is flushed as it is written and checked: a write that fails, or a
// failed check added with AddCheck, ends the run with a Failure naming the file and the reason.
// Used from the thread that drives the device.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_HOST_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_HOST_OUTPUT_H_

#include <json/value.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_options.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/session/bench_services.h"

namespace morla_tools {

class LiveView;

// The kinds of link a host's lines name.
inline constexpr char kSimulatedLink[] = "simulated";
inline constexpr char kSerialLink[] = "serial";
inline constexpr char kTcpLink[] = "tcp";

// What the host talks to, as its lines name it.
struct LinkName {
  std::string kind;  // "simulated", "serial" or "tcp"
  std::string text;  // "simulated unit (no --serial or --tcp given)", "tcp HOST:502 unit 1"
};

// The link of a run as its lines name it.
LinkName NameOf(const HostOptions& options);

// One poll round as it ended.
struct RoundReport {
  long number = 0;
  std::time_t started = 0;  // the host's clock when the round began
  double since_start = 0;   // seconds from the start of the session to the round's start
  bool ok = false;
  std::string reason;  // failed: why
  std::string hint;    // failed: what to check, or ""
  std::string record;  // completed: the record handed over
  RoundCalls calls;
};

// How a command's write ended, as far as the host knows.
enum class WriteOutcome {
  kNone,       // the command writes nothing
  kNotSent,    // the module sent no write
  kConfirmed,  // the module confirmed the echo
  kFailed,     // the echo did not confirm the write, or the exchange failed
};

struct CommandReport {
  std::string name;  // the named action, "" for cmd
  std::string argument;
  int code = 0;
  int result = 0;
  int result_length = 0;
  bool has_value = false;  // the result query's output
  int32_t value = 0;
  Json::Value document;  // 801 and 803, and get: the document or the member
  bool has_document = false;
  std::string document_text;  // 801: the text as the module gave it
  WriteOutcome write = WriteOutcome::kNone;
  std::string write_text;        // "write of 1024 = 23"
  std::string reason;            // not sent or failed: why
  bool exchange_failed = false;  // the exchange of the command's request failed
  bool no_write_since = false;   // result query: the last write command sent no write
};

// What one unit's run counted, for the closing line of a line with several units.
struct UnitTotal {
  int slave = 0;
  unsigned data_id = 0;
  long rounds = 0;
  long failed_rounds = 0;
  long writes = 0;
  long unconfirmed = 0;
  long retries = 0;  // requests sent again
  int status = 0;
  std::string text;  // the unit's closing line
};

class HostOutput {
 public:
  HostOutput();
  ~HostOutput();
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // Takes standard output for the host and sends the module's lines where `log` and
  // `log_path` say. Every line then names `link` (its kind, "simulated", "serial" or "tcp", and
  // a text such as "serial /dev/ttyUSB0 9600 8N1 slave 1"), the first one with its text. False
  // with a reason.
  bool Open(OutputStyle style, ModuleLog::Kind log, const std::string& log_path,
            const LinkName& link, std::string* error);
  // Runs `check` before each line; a false one ends the run with its reason as a Failure.
  void AddCheck(std::function<bool(std::string*)> check);

  void Round(const RoundReport& round);
  // A command's answer, as soon as the command entry returned (the raw form's lines).
  void CommandAnswered(const CommandReport& command);
  // The command as it ended, with its write.
  void Command(const CommandReport& command);
  // A member of the document asked for with get, or why there is none.
  void Member(const std::string& name, const Json::Value* member);
  // The device's value query: the value, or the reason the device gave instead.
  void Value(const std::string& name, bool has_value, double value, const std::string& answer);
  // The named writes, one line each.
  void Commands();
  // A line of the host's own about the run (resume, cache, a hint).
  void Note(const std::string& kind, const std::string& text);
  // The last line of a run: what it counted (its slave and data id unused), where the module's
  // lines went and its exit status. The module's lines written after it are no longer counted.
  void End(const UnitTotal& total);

  // From now on every line is the unit's at `slave`: a human line starts with "unit SLAVE: ", a
  // JSON object holds "unit" and "data_id", the live view's command line names it. Until then,
  // and after ClearUnit, the lines are the run's own.
  void SetUnit(int slave, unsigned data_id);
  void ClearUnit() { unit_ = 0; }
  // The closing line of the current unit on a line of several.
  void UnitEnd(const UnitTotal& total);
  // The last line of a run on several units: `text` says which did not do all they were asked,
  // and the JSON form lists every unit's counts.
  void Total(const std::string& text, const std::vector<UnitTotal>& units, int status);

 private:
  void Line(const std::string& text);
  // `value` with the link's kind, and `document` (the module's, its numbers as it wrote them);
  // with a unit set, also the unit and its data id.
  void JsonLine(Json::Value value, const Json::Value* document = nullptr);
  void Show(const std::string& what);
  // A line as it is, checked and counted.
  void Write(const std::string& text);
  // The last line of the run: the module's log closed and counted, then `line` as JSON or
  // `text` as a line.
  void Closing(const std::string& text, Json::Value line);

  OutputStyle style_ = OutputStyle::kLines;
  std::FILE* out_ = stdout;
  bool own_out_ = false;
  long lines_ = 0;  // written to out_
  LinkName link_;
  ModuleLog module_log_;
  std::vector<std::function<bool(std::string*)>> checks_;
  std::unique_ptr<LiveView> live_;
  int unit_ = 0;  // the slave address whose lines these are, 0 for the run's own
  unsigned data_id_ = 0;
};

// The JSON line of a run that ends in a failure with `status`: {"type":"error","error":...,
// "status":N}, with the link's kind when known.
std::string ErrorJson(const std::string& error, int status, const std::string& link_kind);

// The local time `t` in ISO 8601 with its offset, "2026-12-18T18:40:01+01:00".
std::string IsoTime(std::time_t t);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_HOST_OUTPUT_H_
