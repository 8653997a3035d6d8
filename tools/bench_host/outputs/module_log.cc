#include "tools/bench_host/outputs/module_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/bench_host/cli/host_failure.h"

namespace morla_tools {
namespace {

// Writes all of `data`; false with errno set when the destination refuses it.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

ModuleLog::~ModuleLog() {
  std::string ignored;
  Close(&ignored);
  if (destination_ >= 0) close(destination_);
}

bool ModuleLog::Open(Kind kind, const std::string& path, int host_fd, std::string* error) {
  kind_ = kind;
  path_ = path;
  std::cout.flush();
  std::fflush(stdout);
  if (kind == kHostOut) {
    if (dup2(host_fd, STDOUT_FILENO) < 0) {
      *error = std::string("cannot set the module's output apart: ") + std::strerror(errno);
      return false;
    }
    open_ = true;
    return true;
  }
  if (kind == kFile) {
    // Opened without waiting, so that a FIFO nobody reads is refused instead of blocking; the
    // writes then wait as on any file.
    destination_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (destination_ < 0) {
      *error = "cannot write the module log " + path + ": " + std::strerror(errno);
      return false;
    }
    fcntl(destination_, F_SETFL, fcntl(destination_, F_GETFL) & ~O_NONBLOCK);
  } else if (kind == kStderr) {
    destination_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  }
  int ends[2];
  if ((kind == kStderr && destination_ < 0) || pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("cannot set the module's output apart: ") + std::strerror(errno);
    return false;
  }
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  pump_ = std::thread(&ModuleLog::Pump, this, ends[0]);
  open_ = true;
  return true;
}

void ModuleLog::Pump(int from) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const long newlines = std::count(buffer, buffer + got, '\n');
    lines_ += newlines;
    // After a failed write the lines are still read, so that the module never waits on them.
    if (destination_ < 0 || write_errno_.load() != 0) continue;
    if (WriteAll(destination_, buffer, static_cast<std::size_t>(got))) {
      lines_written_ += newlines;
    } else {
      write_errno_ = errno;
    }
  }
  close(from);
}

bool ModuleLog::Close(std::string* error) {
  if (!open_) return Healthy(error);
  open_ = false;
  std::cout.flush();
  std::fflush(stdout);
  if (pump_.joinable()) {
    // Giving descriptor 1 away closes the pipe's last writing end: the pump reads to its end.
    const int after = destination_ >= 0 ? destination_ : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (after >= 0) dup2(after, STDOUT_FILENO);
    if (after >= 0 && after != destination_) close(after);
    pump_.join();
  }
  return Healthy(error);
}

bool ModuleLog::Healthy(std::string* error) const {
  const int code = write_errno_.load();
  if (code == 0) return true;
  const std::string name = kind_ == kFile ? "the module log " + path_ : "standard error";
  *error = "cannot write " + name + ": " + std::strerror(code) +
           " (module lines written before: " + std::to_string(lines_written_.load()) + ")";
  return false;
}

void ModuleLog::End(const RunTotals& /*totals*/) {
  std::string error;
  if (!Close(&error)) Fail(error);
}

}  // namespace morla_tools
