// A pseudo-terminal that stands in for a serial line: the simulator speaks Modbus RTU on the
// master side, a serial client opens the device of the slave side like any serial port.
#ifndef TOOLS_SIMULATOR_PTY_PORT_H_
#define TOOLS_SIMULATOR_PTY_PORT_H_

#include <string>

namespace morla_tools {

// Owns both ends for its life. The slave end is kept open (in raw mode) so that the line stays
// up while clients open and close it.
class PtyPort {
 public:
  PtyPort() = default;
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Opens a new pseudo-terminal. Returns false with a reason.
  bool Open(std::string* error);

  int master_fd() const { return master_fd_; }
  // The slave side's device, e.g. /dev/pts/4.
  const std::string& device() const { return device_; }

 private:
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::string device_;
};

}  // namespace morla_tools

#endif  // TOOLS_SIMULATOR_PTY_PORT_H_
