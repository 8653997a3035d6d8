#include "tools/bench_host/outputs/live_view.h"

#include <curses.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <vector>

#include "tools/bench_host/cli/stop_signals.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/round_view.h"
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

void LiveView::Round(const RoundResult& round, int unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  UnitState& state = units_[unit];
  ++state.rounds;
  if (round.ok()) {
    state.last_good = round;
    state.last_good_at = Clock::now();
    state.failed_in_a_row = 0;
  } else {
    state.last_failed = round;
    ++state.failed;
    ++state.failed_in_a_row;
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

namespace {

// One labelled row at `*y`; a long row wraps onto the next lines, and the next row starts below.
void Row(int* y, const std::string& label, const std::string& text) {
  if (*y >= LINES) return;
  char head[32];
  std::snprintf(head, sizeof head, "%-14s", label.c_str());
  mvaddstr(*y, 0, (head + text).c_str());
  *y = getcury(stdscr) + 1;
}

// The view's states, its values (a pair on one row) and its alarms.
void ViewRows(int* y, const RoundView& view) {
  for (const KeyState& s : view.states) Row(y, s.label, s.text);
  for (std::size_t i = 0; i < view.values.size(); ++i) {
    const KeyValue& v = view.values[i];
    if (v.label[0] == '\0') continue;
    std::string text = NumberText(v.value) + " " + v.unit;
    if (i + 1 < view.values.size() && view.values[i + 1].label[0] == '\0') {
      text += "  " + NumberText(view.values[i + 1].value) + " " + view.values[i + 1].unit;
    }
    Row(y, v.label, text);
  }
  std::string alarms;
  for (const char* alarm : view.alarms) {
    if (!alarms.empty()) alarms += ", ";
    alarms += alarm;
  }
  Row(y, "alarms", alarms.empty() ? "none" : alarms);
}

}  // namespace

void LiveView::UnitRows(int* y, int unit, const UnitState& state) const {
  if (unit != 0) Row(y, "", std::string());
  const std::string counts =
      std::to_string(state.rounds) + ", failed " + std::to_string(state.failed) +
      (state.failed_in_a_row > 1 ? " (" + std::to_string(state.failed_in_a_row) + " in a row)"
                                 : std::string());
  Row(y, unit != 0 ? "unit " + std::to_string(unit) : "rounds",
      unit != 0 ? "rounds " + counts : counts);
  const bool stale = state.failed_in_a_row > 0;
  if (stale) {
    Row(y, "STALE",
        "round " + std::to_string(state.last_failed.number) + " failed at " +
            IsoTime(state.last_failed.started) + ": " + state.last_failed.reason);
    if (!state.last_failed.hint.empty()) Row(y, "", state.last_failed.hint);
  }
  if (state.last_good.number == 0) {
    Row(y, "round", "none completed yet");
    return;
  }
  const RoundView view = ViewOf(state.last_good.values, &signals_);
  Row(y, "round",
      std::to_string(state.last_good.number) + " at " + view.time + ", " +
          Age(Clock::now() - state.last_good_at) + (stale ? " (stale)" : ""));
  ViewRows(y, view);
}

void LiveView::Draw() {
  if (screen_ == nullptr) return;
  erase();
  int y = 0;
  Row(&y, "morla-host", link_);
  if (units_.empty()) {
    // Before the first round, the part of a device with no rounds yet.
    UnitRows(&y, 0, UnitState());
  }
  for (const auto& [unit, state] : units_) UnitRows(&y, unit, state);
  Row(&y, "last command", last_command_.empty() ? "none" : last_command_);
  if (!last_note_.empty()) Row(&y, "", last_note_);
  // On the screen's last line, wherever that is after a resize.
  if (y < LINES) mvaddstr(LINES - 1, 0, "q quits");
  refresh();
}

}  // namespace morla_tools
