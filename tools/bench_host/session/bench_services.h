// The host services of a morla-host session: what a real host does with the module's calls, reduced
// to what a person at a unit needs to see. Every call is written to the trace; records are kept for
// the round summary and saved to the history.
//
// Runs on the thread that drives the device; borrows the trace and the history.
#ifndef TOOLS_BENCH_HOST_SESSION_BENCH_SERVICES_H_
#define TOOLS_BENCH_HOST_SESSION_BENCH_SERVICES_H_

#include <string>
#include <vector>

#include "host/host_services.h"
#include "tools/bench_host/link/trace.h"
#include "tools/common/history_store.h"

namespace morla_tools {

// The module's alarm and threshold calls of one round, as the summary counts them.
struct RoundCalls {
  int alarm_states = 0;   // CheckThresholdBool
  int active_states = 0;  // of them with the state set
  int limit_checks = 0;   // CheckThreshold
  int value_reports = 0;  // CheckAOReport
};

class BenchServices : public HostServices {
 public:
  // `trace` and `history` may be null (not wanted).
  BenchServices(Trace* trace, History* history, unsigned data_id)
      : trace_(trace), history_(history), data_id_(data_id) {}

  // HostServices
  void SendSP(int code, const unsigned char* record, unsigned length, bool flag) override;
  void SaveDeviceHistory(const unsigned char* record, unsigned length) override;
  void CheckThreshold(const std::string& id, const std::string& name, float value,
                      int flag) override;
  void CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                          const std::string& text4, const std::string& text5, bool state,
                          unsigned short sequence) override;
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules) override;
  void CheckAOReport(const std::string& signal_id, float value) override;
  int DeviceIoControl(int command, const void* input, int input_length, void* output,
                      int output_length, int& result_length) override;

  // Keeps a failed round (started at `started`, seconds since the epoch) of `slave` in the
  // history beside the records; a failure to store it counts as a failed save.
  void SaveOutage(long long started, int slave, const std::string& reason);

  // While set, the records the device saves are reloads (LoadFromCache at start), not rounds.
  void set_reloading(bool reloading) { reloading_ = reloading; }

  // Starts counting the calls of a new round.
  void StartRound() { calls_ = RoundCalls(); }
  const RoundCalls& round_calls() const { return calls_; }

  // Records handed over with SendSP so far, and the newest of them.
  long records_sent() const { return records_sent_; }
  const std::string& last_record() const { return last_record_; }
  // Records stored in the history, and why the first record that could not be stored was not
  // ("" while every save succeeded). After a failed save no further record is stored.
  long records_saved() const { return records_saved_; }
  const std::string& save_error() const { return save_error_; }

 private:
  Trace* trace_;
  History* history_;
  unsigned data_id_;
  RoundCalls calls_;
  long records_sent_ = 0;
  std::string last_record_;
  long records_saved_ = 0;
  std::string save_error_;
  bool reloading_ = false;
};

// The round's local time as a record's time field holds it, "YYYY-MM-DD HH:MM:SS".
std::string RecordTime(const std::string& record);

// The key values of a record, as the summary and the live view show them.
struct KeyValue {
  const char* label;  // what the summary calls it, "" for the second of a pair
  const char* name;   // the signal's name in the document
  double value;
  const char* unit;
};
struct KeyState {
  const char* label;
  const char* name;
  const char* text;
};
struct RoundView {
  std::string time;  // RecordTime
  std::vector<KeyValue> values;
  std::vector<KeyState> states;
  std::vector<const char*> alarms;  // the active alarms by name
};
// Empty when `record` is not a whole record.
RoundView ViewOf(const std::string& record);

// A duration or a period as the host's notes show it, with one decimal. Values of the unit are
// shown as NumberText (tools/common/number_text.h) gives them.
std::string Number(double value);

// A few lines a person reads after a round: the key temperatures, humidities and set points (as
// NumberText gives them), the on/off states and the active alarms by name, from the view of the
// record the device handed over, and what the module reported to the host. Each line ends in a
// newline.
std::string RoundSummary(long round, const RoundView& view, const RoundCalls& calls);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_BENCH_SERVICES_H_
