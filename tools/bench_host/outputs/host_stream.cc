#include "tools/bench_host/outputs/host_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/bench_host/cli/host_failure.h"

namespace morla_tools {

HostStream::~HostStream() {
  if (!own_out_) return;
  // Descriptor 1 is the host's standard output again, for the lines after the run.
  std::fflush(out_);
  dup2(fileno(out_), STDOUT_FILENO);
  std::fclose(out_);
}

bool HostStream::Open(std::string* error) {
  const int host_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  std::FILE* host = host_fd < 0 ? nullptr : fdopen(host_fd, "w");
  if (host == nullptr) {
    *error = std::string("cannot set the module's output apart: ") + std::strerror(errno);
    if (host_fd >= 0) close(host_fd);
    return false;
  }
  out_ = host;
  own_out_ = true;
  return true;
}

void HostStream::AddCheck(std::function<bool(std::string*)> check) {
  checks_.push_back(std::move(check));
}

void HostStream::Write(const std::string& text) {
  std::string error;
  for (const auto& check : checks_) {
    if (!check(&error)) Fail(error);
  }
  errno = 0;
  if (std::fputs(text.c_str(), out_) < 0 || std::fputc('\n', out_) == EOF ||
      std::fflush(out_) != 0) {
    // A reader that went away (`| head -2`) asked for no more: the run ends without a word, as
    // grep and journalctl do, with the status of a failed output.
    if (errno == EPIPE) throw Failure{kExitFailure, "standard output closed", true};
    const std::string reason = std::strerror(errno != 0 ? errno : EIO);
    clearerr(out_);
    Fail("cannot write standard output: " + reason +
         " (lines written before: " + std::to_string(lines_) + ")");
  }
  ++lines_;
}

}  // namespace morla_tools
