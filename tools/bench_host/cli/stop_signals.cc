#include "tools/bench_host/cli/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace morla_tools {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
int g_wake[2] = {-1, -1};

// The signals that stop a run. SIGHUP, a closed terminal or a reload asked of a service, stops
// it too: the host keeps no log file it could reopen, and a run with its terminal gone would
// otherwise end without its end line (and leave the live view's screen behind).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How long the run may take to end after the first stop signal.
constexpr auto kGrace = std::chrono::seconds(1);

void OnStopSignal(int signal) {
  // Any thread may take the signal: the exchange tells the second one, wherever it runs.
  int first = 0;
  if (g_stop.load() || !g_signal.compare_exchange_strong(first, signal)) _exit(128 + signal);
  g_stop = true;
  const char byte = 1;
  (void)!write(g_wake[1], &byte, 1);
}

void EnforceGrace() {
  char byte;
  while (read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(kGrace);
  const int signal = g_signal.load();
  _exit(signal != 0 ? 128 + signal : 0);
}

}  // namespace

void InstallStopSignals() {
  if (pipe2(g_wake, O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
  if (g_wake[0] >= 0) std::thread(EnforceGrace).detach();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // Each handler runs with every stop signal held back, so that a second one sees the first.
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

const std::atomic<bool>& StopRequested() { return g_stop; }

int StopSignal() { return g_signal.load(); }

void RequestStop() {
  // A stop without a signal: the run ends as done, within the same second.
  bool stopping = false;
  if (!g_stop.compare_exchange_strong(stopping, true)) return;
  const char byte = 1;
  (void)!write(g_wake[1], &byte, 1);
}

bool StoppedBySignal() { return g_stop.load() && g_signal.load() != 0; }

}  // namespace morla_tools
