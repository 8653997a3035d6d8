#include "tools/history/checked_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morla_tools {
namespace {

// Written out once this much is buffered: a few system calls per thousand rows.
constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

CheckedOutput::CheckedOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  buffer_.reserve(kBlock + 64 * 1024);
}

CheckedOutput::~CheckedOutput() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<CheckedOutput> CheckedOutput::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<CheckedOutput>(fd, path);
}

void CheckedOutput::Fail(int error_number) {
  if (error_.empty()) error_ = "cannot write " + name_ + ": " + std::strerror(error_number);
}

bool CheckedOutput::Text(const std::string& text) {
  if (!error_.empty()) return false;
  buffer_ += text;
  return buffer_.size() < kBlock || Flush();
}

bool CheckedOutput::Row(const std::string& text) {
  if (!error_.empty()) return false;
  buffer_ += text;
  row_ends_.push_back(buffer_.size());
  return buffer_.size() < kBlock || Flush();
}

bool CheckedOutput::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error would repeat forever; the file is full.
      Fail(n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  bytes_written_ += static_cast<long long>(done);
  rows_written_ += std::upper_bound(row_ends_.begin(), row_ends_.end(), done) - row_ends_.begin();
  buffer_.clear();
  row_ends_.clear();
  return error_.empty();
}

bool CheckedOutput::Finish() {
  if (fd_ < 0) return error_.empty();
  if (error_.empty()) Flush();
  // The file system may report a failed write only at close (NFS, a quota).
  if (close(fd_) != 0 && errno != EINTR) Fail(errno);
  fd_ = -1;
  return error_.empty();
}

std::string Thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return (n < 0 ? "-" : "") + digits;
}

}  // namespace morla_tools
