// A progress bar for long exports, on standard error when it is a terminal: one line redrawn in
// place at most ten times a second, shown only once the export has run for a moment, and wiped
// when the export ends so that the messages after it start on a clean line. Single-threaded;
// writes to the descriptor it is given, never closes it.
#ifndef TOOLS_HISTORY_PROGRESS_H_
#define TOOLS_HISTORY_PROGRESS_H_

#include <chrono>
#include <string>

namespace morla_tools {

class Progress {
 public:
  // `total` rows to go through; nothing is drawn when `fd` is no terminal, or before `delay`.
  Progress(int fd, long long total,
           std::chrono::milliseconds delay = std::chrono::milliseconds(500));
  ~Progress() { Done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the rows have been gone through.
  void Update(long long done);
  // Wipes the bar, when one was drawn.
  void Done();

  // The bar's text for `done` of `total`: "[#####     ]  12,345 of 50,677 records  24%".
  static std::string Bar(long long done, long long total);

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
  long long total_;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point next_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_PROGRESS_H_
