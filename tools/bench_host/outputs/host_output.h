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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_options.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/output.h"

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

class HostOutput : public Output {
 public:
  HostOutput();
  ~HostOutput() override;
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // Takes standard output for the host and sends the module's lines where `log` and
  // `log_path` say. Every line then names `link` (its kind, "simulated", "serial" or "tcp", and
  // a text such as "serial /dev/ttyUSB0 9600 8N1 slave 1"), the first one with its text. With
  // `named_units` (a line of several units) a result's lines name its unit: a human line starts
  // with "unit SLAVE: ", a JSON object holds "unit" and "data_id", the live view's command line
  // names it. False with a reason.
  bool Open(OutputStyle style, ModuleLog::Kind log, const std::string& log_path,
            const LinkName& link, bool named_units, std::string* error);
  // Runs `check` before each line; a false one ends the run with its reason as a Failure.
  void AddCheck(std::function<bool(std::string*)> check);

  void Round(const RoundResult& round) override;
  void Answered(const CommandResult& command) override;
  void Command(const CommandResult& command) override;
  void Reading(const ReadingResult& reading) override;
  void NamedWriteList() override;
  void Note(const NoteResult& note) override;
  // The last lines of a run: each unit's on a line of several, then what the run counted, where
  // the module's lines went and its exit status. The module's lines written after it are no
  // longer counted.
  void End(const RunTotals& totals) override;

 private:
  // Whose a line is: the unit's slave address and data id, 0 for the run's own.
  struct Whose {
    int unit = 0;
    unsigned data_id = 0;
  };
  Whose Of(int unit, unsigned data_id) const;

  void Line(const std::string& text, Whose whose);
  // `value` with the link's kind, and `document` (the module's, its numbers as it wrote them);
  // with a unit, also the unit and its data id.
  void JsonLine(Json::Value value, Whose whose, const Json::Value* document = nullptr);
  void Show(const std::string& what, Whose whose);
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
  bool named_units_ = false;
  ModuleLog module_log_;
  std::vector<std::function<bool(std::string*)>> checks_;
  std::unique_ptr<LiveView> live_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_HOST_OUTPUT_H_
