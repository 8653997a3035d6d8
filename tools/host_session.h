// The session of morla-host with one device: poll rounds, commands and waits, each printed as
// it ends. Runs on the thread that drives the device; borrows the device and its host services.
#ifndef TOOLS_HOST_SESSION_H_
#define TOOLS_HOST_SESSION_H_

#include <atomic>

#include "host/smd_device.h"
#include "tools/host_actions.h"
#include "tools/session_host.h"

namespace morla_tools {

// Set by a stop signal; the session ends at the next action or round.
extern std::atomic<bool> g_stop_requested;

class Session {
 public:
  Session(SPModbus& device, SessionHost& host) : device_(device), host_(host) {}

  // One poll round, printed as a summary or as the reason it failed.
  void Round();
  // One command through the device's command entry, then the write it asks for.
  void Command(const HostAction& action);
  // Waits `seconds`, ending early on a stop signal.
  static void Sleep(double seconds);

 private:
  SPModbus& device_;
  SessionHost& host_;
  long rounds_ = 0;
};

}  // namespace morla_tools

#endif  // TOOLS_HOST_SESSION_H_
