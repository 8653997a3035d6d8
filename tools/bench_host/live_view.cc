#include "tools/bench_host/live_view.h"

#include <curses.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <vector>

#include "tools/bench_host/bench_services.h"
#include "tools/bench_host/stop_signals.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

// How often the keys are looked at, and the age redrawn at most.
constexpr auto kKeyPoll = std::chrono::milliseconds(100);

std::string Age(std::chrono::steady_clock::duration age) {
  const long seconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  return std::to_string(seconds / 60) + " min ago";
}

}  // namespace

LiveView::~LiveView() { Stop(); }

bool LiveView::Start(std::FILE* out, const std::string& link, std::string* error) {
  link_ = link;
  // The names on screen are UTF-8 whatever the environment's locale: the view needs a character
  // type that reads them, and nothing else of the locale.
  if (std::setlocale(LC_CTYPE, "") == nullptr ||
      std::strstr(std::setlocale(LC_CTYPE, nullptr), "UTF-8") == nullptr) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  screen_ = newterm(nullptr, out, stdin);
  if (screen_ == nullptr) {
    *error = "--watch cannot drive this terminal (TERM=" +
             std::string(getenv("TERM") != nullptr ? getenv("TERM") : "") + ")";
    return false;
  }
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  curs_set(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Draw();
  }
  keys_ = std::thread(&LiveView::Keys, this);
  return true;
}

void LiveView::Stop() {
  if (screen_ == nullptr) return;
  stopping_ = true;
  if (keys_.joinable()) keys_.join();
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
}

void LiveView::Keys() {
  Clock::time_point drawn = Clock::now();
  while (!stopping_) {
    std::this_thread::sleep_for(kKeyPoll);
    std::lock_guard<std::mutex> lock(mutex_);
    bool redraw = Clock::now() - drawn >= std::chrono::seconds(1);
    for (int key = getch(); key != ERR; key = getch()) {
      if (key == 'q' || key == 'Q') RequestStop();
      if (key == KEY_RESIZE) redraw = true;
    }
    if (redraw) {
      Draw();
      drawn = Clock::now();
    }
  }
}

void LiveView::Round(const RoundReport& round) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++rounds_;
  if (round.ok) {
    last_good_ = round;
    last_good_at_ = Clock::now();
    failed_in_a_row_ = 0;
  } else {
    last_failed_ = round;
    ++failed_;
    ++failed_in_a_row_;
  }
  Draw();
}

void LiveView::Command(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_command_ = text;
  Draw();
}

void LiveView::Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_note_ = text;
  Draw();
}

void LiveView::Draw() {
  if (screen_ == nullptr) return;
  erase();
  int y = 0;
  const auto row = [&y](const std::string& label, const std::string& text) {
    if (y >= LINES) return;
    char head[32];
    std::snprintf(head, sizeof head, "%-14s", label.c_str());
    mvaddstr(y, 0, (head + text).c_str());
    // A long row wraps onto the next lines; the next row starts below it.
    y = getcury(stdscr) + 1;
  };
  row("morla-host", link_);
  row("rounds", std::to_string(rounds_) + ", failed " + std::to_string(failed_) +
                    (failed_in_a_row_ > 1 ? " (" + std::to_string(failed_in_a_row_) + " in a row)"
                                          : std::string()));
  const bool stale = failed_in_a_row_ > 0;
  if (stale) {
    row("STALE", "round " + std::to_string(last_failed_.number) + " failed at " +
                     IsoTime(last_failed_.started) + ": " + last_failed_.reason);
    if (!last_failed_.hint.empty()) row("", last_failed_.hint);
  }
  if (last_good_.number == 0) {
    row("round", "none completed yet");
  } else {
    const RoundView view = ViewOf(last_good_.record);
    row("round", std::to_string(last_good_.number) + " at " + view.time + ", " +
                     Age(Clock::now() - last_good_at_) + (stale ? " (stale)" : ""));
    for (const KeyState& s : view.states) row(s.label, s.text);
    for (std::size_t i = 0; i < view.values.size(); ++i) {
      const KeyValue& v = view.values[i];
      if (v.label[0] == '\0') continue;
      std::string text = NumberText(v.value) + " " + v.unit;
      if (i + 1 < view.values.size() && view.values[i + 1].label[0] == '\0') {
        text += "  " + NumberText(view.values[i + 1].value) + " " + view.values[i + 1].unit;
      }
      row(v.label, text);
    }
    std::string alarms;
    for (const char* alarm : view.alarms) {
      if (!alarms.empty()) alarms += ", ";
      alarms += alarm;
    }
    row("alarms", alarms.empty() ? "none" : alarms);
  }
  row("last command", last_command_.empty() ? "none" : last_command_);
  if (!last_note_.empty()) row("", last_note_);
  // On the screen's last line, wherever that is after a resize.
  if (y < LINES) mvaddstr(LINES - 1, 0, "q quits");
  refresh();
}

}  // namespace morla_tools
