// The live view of morla-host --watch: a screen of its own on the terminal (the alternate screen,
// given back at the end), redrawn after each round and command, on a resize and once a second
// for the age of what it shows. The last good values stay on screen while the unit does not
// answer, marked stale, with the failures counted; with several units on the line, a part per
// unit. `q` ends the run as SIGINT does.
//
// The screen is drawn by the thread that drives the device and by a thread of the view's own that
// reads the keys; a mutex keeps them apart.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_
#define TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tools/bench_host/outputs/round_result.h"

struct screen;

namespace morla_tools {

class LiveView {
 public:
  LiveView() = default;
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Takes the terminal: draws on `out` (the host's standard output), reads keys from standard
  // input. `link` names what the host talks to. False with a reason.
  bool Start(std::FILE* out, const std::string& link, std::string* error);
  // Gives the terminal back; the screen it showed is gone.
  void Stop();

  // A round of the unit at slave address `unit` (0 for the run's only device).
  void Round(const RoundResult& round, int unit = 0);
  // The members shown instead of the key values (--signals).
  void set_signals(std::vector<std::string> signals) { signals_ = std::move(signals); }
  void Command(const std::string& text);
  void Note(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  struct UnitState;
  void Keys();
  void Draw();  // with mutex_ held
  // The part of `unit` (0 for the run's only device), from row `*y` on.
  void UnitRows(int* y, int unit, const UnitState& state) const;

  std::vector<std::string> signals_;
  std::mutex mutex_;
  ::screen* screen_ = nullptr;
  std::thread keys_;
  std::atomic<bool> stopping_{false};
  std::string link_;
  // What the view shows of one unit.
  struct UnitState {
    RoundResult last_good;
    Clock::time_point last_good_at;
    RoundResult last_failed;
    long rounds = 0;
    long failed = 0;
    long failed_in_a_row = 0;
  };
  std::map<int, UnitState> units_;  // by slave address, 0 for the run's only device
  std::string last_command_;
  std::string last_note_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_
