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
#include "tools/bench_host/outputs/round_result.h"
#include "tools/common/history_store.h"

namespace morla_tools {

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

// A duration or a period as the host's notes show it, with one decimal. Values of the unit are
// shown as NumberText (tools/common/number_text.h) gives them.
std::string Number(double value);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_BENCH_SERVICES_H_
