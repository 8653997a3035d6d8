#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace morla_test {
namespace {

void Flush() {
  std::cout.flush();
  std::fflush(stdout);
}

// Points standard output at `fd`; returns a copy of what it was, for Restore.
int RedirectTo(int fd) {
  Flush();
  const int saved = dup(STDOUT_FILENO);
  if (saved < 0 || dup2(fd, STDOUT_FILENO) < 0) throw std::runtime_error("cannot redirect");
  return saved;
}

void Restore(int saved) {
  Flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

}  // namespace

std::string CaptureStdout(const std::function<void()>& fn) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error("cannot capture standard output");
  const int saved = RedirectTo(fileno(file));
  try {
    fn();
  } catch (...) {
    Restore(saved);
    std::fclose(file);
    throw;
  }
  Restore(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

QuietStdout::QuietStdout() {
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0) return;
  saved_ = RedirectTo(null);
  close(null);
}

QuietStdout::~QuietStdout() {
  if (saved_ >= 0) Restore(saved_);
}

}  // namespace morla_test
