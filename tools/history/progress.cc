#include "tools/history/progress.h"

#include <unistd.h>

#include "tools/history/checked_output.h"

namespace morla_tools {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedraw = std::chrono::milliseconds(100);

// Messages on a terminal; a failed write loses nothing of the export.
void Say(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) < 0) return;
}

}  // namespace

Progress::Progress(int fd, long long total, std::chrono::milliseconds delay)
    : fd_(fd), total_(total), shown_(total > 0 && isatty(fd) == 1), next_(start_ + delay) {}

std::string Progress::Bar(long long done, long long total) {
  const long long percent = total > 0 ? done * 100 / total : 100;
  const long long filled = total > 0 ? done * kBarWidth / total : kBarWidth;
  std::string bar = "[";
  for (int i = 0; i < kBarWidth; ++i) bar += i < filled ? '#' : ' ';
  return bar + "]  " + Thousands(done) + " of " + Thousands(total) + " records  " +
         std::to_string(percent) + "%";
}

void Progress::Update(long long done) {
  if (!shown_) return;
  const Clock::time_point now = Clock::now();
  if (now < next_) return;
  next_ = now + kRedraw;
  // \r and erase to the end of the line: the bar is redrawn where it was.
  Say(fd_, "\r\033[Kmorla-history: " + Bar(done, total_));
  drawn_ = true;
}

void Progress::Done() {
  if (!drawn_) return;
  Say(fd_, "\r\033[K");
  drawn_ = false;
}

}  // namespace morla_tools
