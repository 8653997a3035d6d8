// SIGINT, SIGTERM and SIGHUP for a host program that must always stop: the first asks the run to
// stop (StopRequested), and the run has one second to end; a second signal, or that second running
// out (a call into the module that does not return), ends the process at once with status
// 128 + the signal.
#ifndef TOOLS_BENCH_HOST_CLI_STOP_SIGNALS_H_
#define TOOLS_BENCH_HOST_CLI_STOP_SIGNALS_H_

#include <atomic>

namespace morla_tools {

// Installs the handlers and starts the thread that enforces the second; call once, early.
void InstallStopSignals();

// Set by the first stop signal; safe to read from any thread.
const std::atomic<bool>& StopRequested();
// The first stop signal's number, 0 before one arrived.
int StopSignal();

// Asks the run to stop within the second a first SIGINT gives, but as done, with no signal (the
// live view's `q`); a signal after it ends the process as a second one does.
void RequestStop();
// True when a signal asked the run to stop (not RequestStop): its end says so and its status is
// 128 + the signal.
bool StoppedBySignal();

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_STOP_SIGNALS_H_
