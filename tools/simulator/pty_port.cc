#include "tools/simulator/pty_port.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morla_tools {

PtyPort::~PtyPort() {
  if (slave_fd_ >= 0) close(slave_fd_);
  if (master_fd_ >= 0) close(master_fd_);
}

bool PtyPort::Open(std::string* error) {
  master_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(master_fd_, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  device_ = name;
  slave_fd_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_fd_ < 0) {
    *error = "cannot open " + device_ + ": " + std::strerror(errno);
    return false;
  }
  // Raw from the start: no echo, no line editing, no newline translation of the binary frames.
  termios tios;
  if (tcgetattr(slave_fd_, &tios) == 0) {
    cfmakeraw(&tios);
    tcsetattr(slave_fd_, TCSANOW, &tios);
  }
  return true;
}

}  // namespace morla_tools
