#include "tools/bench_host/cli/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morla_tools {
namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

bool ReadBoundedFile(const std::string& path, const char* what, FileKind kind, std::size_t most,
                     std::string* text, std::string* error) {
  const std::string named = path + ": cannot read the " + what + ": ";
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = named + std::strerror(errno);
    return false;
  }
  struct stat status {};
  bool ok = fstat(fd, &status) == 0;
  if (!ok) {
    *error = named + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    *error = named + "it is " + KindOf(status.st_mode) + ", not a regular file";
    ok = false;
  } else if (kind == FileKind::kSecret && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *error = path + ": the " + what + " is open to others (mode " + mode +
             "); give it mode 0600 or 0400";
    ok = false;
  }
  text->clear();
  char buffer[4096];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = named + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (text->size() + static_cast<std::size_t>(got) > most) {
      *error = named + "it is larger than " + std::to_string(most) + " bytes";
      ok = false;
    } else {
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  if (ok && text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
  return ok;
}

}  // namespace morla_tools
