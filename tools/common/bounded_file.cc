#include "tools/common/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morla_tools {

std::string KindOfFile(unsigned mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

namespace {

// What stops `fd` (of `kind`) from being read at all; kNone when it may be.
ReadRefusal CheckOpened(int fd, FileKind kind, std::string* reason) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    *reason = std::strerror(errno);
    return ReadRefusal::kCannotRead;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = "it is " + KindOfFile(status.st_mode) + ", not a regular file";
    return ReadRefusal::kNotRegular;
  }
  if (kind == FileKind::kSecret && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *reason = std::string("open to others (mode ") + mode + "); give it mode 0600 or 0400";
    return ReadRefusal::kOpenToOthers;
  }
  return ReadRefusal::kNone;
}

}  // namespace

std::string SizeText(std::uintmax_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

ReadRefusal ReadBounded(const std::string& path, FileKind kind, std::uintmax_t most,
                        std::string* text, std::string* reason) {
  text->clear();
  // Opened without waiting, so that a FIFO with no writer is refused instead of blocking.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return ReadRefusal::kCannotRead;
  }
  ReadRefusal refusal = CheckOpened(fd, kind, reason);
  char buffer[65536];
  while (refusal == ReadRefusal::kNone) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *reason = std::strerror(errno);
      refusal = ReadRefusal::kCannotRead;
    } else if (text->size() + static_cast<std::size_t>(got) > most) {
      // Counted as read, not by the size stat gives: a file that grows is held to it too.
      *reason = "it is larger than " + SizeText(most);
      refusal = ReadRefusal::kTooLarge;
    } else {
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  if (refusal != ReadRefusal::kNone) text->clear();
  return refusal;
}

bool ReadBoundedFile(const std::string& path, const char* what, FileKind kind, std::size_t most,
                     std::string* text, std::string* error) {
  std::string reason;
  const ReadRefusal refusal = ReadBounded(path, kind, most, text, &reason);
  if (refusal == ReadRefusal::kOpenToOthers) {
    *error = path + ": the " + what + " is " + reason;
    return false;
  }
  if (refusal != ReadRefusal::kNone) {
    *error = path + ": cannot read the " + what + ": " + reason;
    return false;
  }
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
  return true;
}

}  // namespace morla_tools
