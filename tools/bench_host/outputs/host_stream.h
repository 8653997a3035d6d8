// The host's own standard output. Opened once before the module is loaded: from then on file
// descriptor 1 belongs to the module's log (module_log.h) and the host writes through its own copy
// of it, given back to descriptor 1 when the stream is destroyed. Every line is flushed as it is
// written and checked: a write that fails, or a failed check added with AddCheck, ends the run
// with a Failure naming the file and the reason. Used from the thread that drives the device;
// outlives the outputs that write to it.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_HOST_STREAM_H_
#define TOOLS_BENCH_HOST_OUTPUTS_HOST_STREAM_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace morla_tools {

class HostStream {
 public:
  HostStream() = default;
  ~HostStream();
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // Takes a copy of standard output for the host. False with a reason.
  bool Open(std::string* error);
  // The copy, for the module's log (its lines among the host's) and the live view's screen.
  int fd() const { return fileno(out_); }
  std::FILE* file() const { return out_; }

  // Runs `check` before each line; a false one ends the run with its reason as a Failure.
  void AddCheck(std::function<bool(std::string*)> check);
  // `text` and a newline, checked, flushed and counted.
  void Write(const std::string& text);

 private:
  std::FILE* out_ = stdout;
  bool own_out_ = false;
  long lines_ = 0;  // written to out_
  std::vector<std::function<bool(std::string*)>> checks_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_HOST_STREAM_H_
