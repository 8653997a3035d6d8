// Where the module's own lines go. The module writes them to file descriptor 1; the bench host
// takes that descriptor over before loading the module and hands the lines on: to a file, to
// standard error, among the host's lines, or nowhere (the default), counting them either way.
//
// Open once before the module is loaded, Close once the run is done (the destructor closes too).
// A thread of its own reads the lines; the other members are called from the thread that drives
// the device.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_MODULE_LOG_H_
#define TOOLS_BENCH_HOST_OUTPUTS_MODULE_LOG_H_

#include <atomic>
#include <string>
#include <thread>

#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

// An output only for the run's end, where it closes the log: a failed write of the module's
// lines ends the run with a Failure.
class ModuleLog : public Output {
 public:
  enum Kind {
    kDropped,  // counted only
    kStderr,   // standard error
    kHostOut,  // standard output, among the host's lines in the order they happen
    kFile,     // `path`, emptied first
  };

  ModuleLog() = default;
  ~ModuleLog() override;
  ModuleLog(const ModuleLog&) = delete;
  ModuleLog& operator=(const ModuleLog&) = delete;

  // Takes file descriptor 1 for the module's lines; `host_fd` is where the host's own lines go
  // (a copy of the first standard output). False with a reason.
  bool Open(Kind kind, const std::string& path, int host_fd, std::string* error);

  // Waits for every line written so far, then gives file descriptor 1 the destination itself
  // (nothing for kDropped), so that lines the module writes after the run still land. False
  // with the reason when a write of the module's lines failed.
  bool Close(std::string* error);

  // False with the reason once a write to the destination failed: "cannot write the module log
  // FILE: REASON (module lines written before: N)".
  bool Healthy(std::string* error) const;

  void End(const RunTotals& totals) override;

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The module's lines read so far (0 for kHostOut, whose lines are not read).
  long lines() const { return lines_.load(); }

 private:
  void Pump(int from);

  Kind kind_ = kHostOut;
  std::string path_;
  int destination_ = -1;  // owned, for kStderr and kFile
  std::thread pump_;
  std::atomic<long> lines_{0};
  std::atomic<int> write_errno_{0};
  std::atomic<long> lines_written_{0};
  bool open_ = false;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_MODULE_LOG_H_
