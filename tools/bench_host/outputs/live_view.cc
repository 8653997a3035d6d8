#include "tools/bench_host/outputs/live_view.h"

#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "tools/bench_host/cli/stop_signals.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/round_view.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_glosses.h"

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

// The longest start of the UTF-8 `text` that takes at most `columns` cells of the terminal (a
// Chinese character takes two), so that a row never wraps onto the next.
std::string Clip(const std::string& text, int columns) {
  std::mbstate_t state{};
  std::size_t at = 0;
  int used = 0;
  while (at < text.size()) {
    wchar_t wide = 0;
    std::size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) break;
    if (length == 0) length = 1;
    const int width = std::max(wcwidth(wide), 0);
    if (used + width > columns) break;
    used += width;
    at += length;
  }
  return text.substr(0, at);
}

// `text` on row `y` alone, cut at the screen's edge.
void Line(int y, const std::string& text, int attributes = A_NORMAL) {
  if (y < 0 || y >= LINES) return;
  move(y, 0);
  clrtoeol();
  attron(attributes);
  addstr(Clip(text, COLS).c_str());
  attroff(attributes);
}

// `name` with its English gloss after it when asked for and it has one.
std::string Named(const char* name, bool english) {
  std::string text = name;
  const std::string_view gloss = english ? GlossOf(name) : std::string_view();
  if (!gloss.empty()) text += " (" + std::string(gloss) + ")";
  return text;
}

constexpr int kEscape = 27;
// What the last rows of the screen say the keys do.
constexpr char kKeysHelp[] =
    "q quits  Up/Down PgUp/PgDn select  Enter detail  s start  x stop  t temperature  h humidity";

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
  set_escdelay(25);  // Esc cancels at once, not after curses' second of waiting for a sequence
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

void LiveView::set_units(const std::vector<int>& units) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int unit : units) units_[unit];
  // A run's only unit is its detail; a table is for a line of several.
  mode_ = units_.size() == 1 ? Mode::kDetail : Mode::kTable;
}

void LiveView::Keys() {
  Clock::time_point drawn = Clock::now();
  while (!stopping_) {
    std::this_thread::sleep_for(kKeyPoll);
    std::lock_guard<std::mutex> lock(mutex_);
    bool redraw = Clock::now() - drawn >= std::chrono::seconds(1);
    for (int key = getch(); key != ERR; key = getch()) {
      Key(key);
      redraw = true;
    }
    if (redraw) {
      Draw();
      drawn = Clock::now();
    }
  }
}

void LiveView::Key(int key) {
  switch (mode_) {
    case Mode::kTyping:
      return TypingKey(key);
    case Mode::kConfirm:
      return ConfirmKey(key);
    case Mode::kTable:
    case Mode::kDetail:
      return MoveKey(key);
  }
}

void LiveView::MoveKey(int key) {
  const int last = static_cast<int>(units_.size()) - 1;
  const int page = std::max(LINES - 5, 1);
  switch (key) {
    case 'q':
    case 'Q':
      return RequestStop();
    case KEY_UP:
    case 'k':
      selected_ = std::max(selected_ - 1, 0);
      return;
    case KEY_DOWN:
    case 'j':
      selected_ = std::min(selected_ + 1, last);
      return;
    case KEY_PPAGE:
      selected_ = std::max(selected_ - page, 0);
      return;
    case KEY_NPAGE:
      selected_ = std::min(selected_ + page, last);
      return;
    case KEY_HOME:
      selected_ = 0;
      return;
    case KEY_END:
      selected_ = last;
      return;
    case '\n':
    case '\r':
    case KEY_ENTER:
      mode_ = mode_ == Mode::kDetail ? Mode::kTable : Mode::kDetail;
      return;
    case kEscape:
      mode_ = Mode::kTable;
      return;
    case 's':
      return Ask({"start"});
    case 'x':
      return Ask({"stop"});
    case 't':
    case 'h':
      if (!submit_) return;
      typing_what_ = key == 't' ? "temperature" : "humidity";
      typed_.clear();
      asked_from_ = mode_;
      mode_ = Mode::kTyping;
      return;
    default:
      return;
  }
}

void LiveView::TypingKey(int key) {
  if (key == kEscape) {
    mode_ = asked_from_;
  } else if (key == KEY_BACKSPACE || key == 127 || key == '\b') {
    if (!typed_.empty()) typed_.pop_back();
  } else if ((key == '\n' || key == '\r' || key == KEY_ENTER) && !typed_.empty()) {
    mode_ = asked_from_;
    Ask({"set", typing_what_, typed_});
  } else if (typed_.size() < 12 && ((key >= '0' && key <= '9') || key == '.' || key == '-')) {
    typed_ += static_cast<char>(key);
  }
}

void LiveView::Ask(std::vector<std::string> words) {
  if (!submit_ || units_.empty()) return;
  asked_words_ = std::move(words);
  if (mode_ != Mode::kTyping) asked_from_ = mode_;
  mode_ = Mode::kConfirm;
}

void LiveView::ConfirmKey(int key) {
  mode_ = asked_from_;
  std::string action;
  for (const std::string& word : asked_words_) action += (action.empty() ? "" : " ") + word;
  const int unit = SelectedUnit();
  if (key != 'y' && key != 'Y') {
    last_command_ = UnitName(unit) + action + ": cancelled";
    return;
  }
  last_command_ = UnitName(unit) + action + ": sent, waiting for the unit's echo";
  submit_(asked_words_, unit);
}

int LiveView::SelectedUnit() const {
  auto it = units_.begin();
  std::advance(it, std::clamp(selected_, 0, static_cast<int>(units_.size()) - 1));
  return it->first;
}

std::string LiveView::UnitName(int unit) const {
  return unit == 0 ? std::string() : "unit " + std::to_string(unit) + ": ";
}

void LiveView::Round(const RoundResult& round, int unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  UnitState& state = units_[unit];
  ++state.rounds;
  state.link = round.link;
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
// Rows from `last` on are not drawn, leaving the screen's foot to it.
void Row(int* y, int last, const std::string& label, const std::string& text) {
  if (*y >= last) return;
  char head[32];
  std::snprintf(head, sizeof head, "%-14s", label.c_str());
  mvaddstr(*y, 0, (head + text).c_str());
  *y = std::min(getcury(stdscr) + 1, last);
}

// The view's states, its values (a pair on one row) and its alarms.
void ViewRows(int* y, int last, const RoundView& view, bool english) {
  for (const KeyState& s : view.states) Row(y, last, Named(s.label, english), s.text);
  for (std::size_t i = 0; i < view.values.size(); ++i) {
    const KeyValue& v = view.values[i];
    if (v.label[0] == '\0') continue;
    std::string text = NumberText(v.value) + " " + v.unit;
    if (i + 1 < view.values.size() && view.values[i + 1].label[0] == '\0') {
      text += "  " + NumberText(view.values[i + 1].value) + " " + view.values[i + 1].unit;
    }
    Row(y, last, Named(v.label, english), text);
  }
  std::string alarms;
  for (const char* alarm : view.alarms) {
    if (!alarms.empty()) alarms += ", ";
    alarms += Named(alarm, english);
  }
  Row(y, last, "alarms", alarms.empty() ? "none" : alarms);
}

// The key states and values of a row of the table: "unit 开启  ...  return air 24.5 °C 45.2 %".
std::string ValuesText(const RoundView& view) {
  // The states first: whether the unit runs is read before its temperatures.
  std::string text;
  for (const KeyState& s : view.states) {
    text += std::string(text.empty() ? "" : "  ") + s.label + " " + s.text;
  }
  for (const KeyValue& v : view.values) {
    if (v.label[0] != '\0') text += std::string(text.empty() ? "" : "  ") + v.label;
    text += " " + NumberText(v.value) + " " + v.unit;
  }
  return text;
}

}  // namespace

std::string LiveView::TableRow(int unit, const UnitState& state) const {
  const bool good = state.last_good.number != 0;
  const char* status = state.rounds == 0            ? "waiting"
                       : state.failed_in_a_row == 0 ? "online"
                       : good                       ? "stale"
                                                    : "offline";
  const RoundView view =
      good ? ViewOf(state.last_good.values, signals_.empty() ? nullptr : &signals_) : RoundView();
  const std::string age = good ? Age(Clock::now() - state.last_good_at) : "-";
  const int shown = unit != 0 ? unit : state.last_good.number != 0 ? state.last_good.unit : 1;
  char head[96];
  std::snprintf(head, sizeof head, "%5d  %-8s %10s %7ld %6ld %6zu  ", shown, status, age.c_str(),
                state.rounds, state.failed, view.alarms.size());
  return head + ValuesText(view);
}

void LiveView::DrawTable(int first_row, int rows) {
  Line(first_row,
       " unit  state           age  rounds failed alarms  " +
           std::string(signals_.empty() ? "key values" : "chosen values"),
       A_BOLD);
  const int count = static_cast<int>(units_.size());
  const int page = std::max(rows - 1, 1);
  selected_ = std::clamp(selected_, 0, std::max(count - 1, 0));
  if (selected_ < top_) top_ = selected_;
  if (selected_ >= top_ + page) top_ = selected_ - page + 1;
  top_ = std::clamp(top_, 0, std::max(count - page, 0));
  int row = 0;
  for (const auto& [unit, state] : units_) {
    if (row >= top_ && row < top_ + page) {
      Line(first_row + 1 + row - top_, TableRow(unit, state),
           row == selected_ ? A_REVERSE : A_NORMAL);
    }
    ++row;
  }
}

void LiveView::DrawDetail(int first_row, int rows) {
  if (units_.empty()) return;
  const int unit = SelectedUnit();
  int y = first_row;
  UnitRows(&y, first_row + rows, unit, units_.at(unit));
}

void LiveView::UnitRows(int* y, int last, int unit, const UnitState& state) const {
  const std::string counts =
      std::to_string(state.rounds) + ", failed " + std::to_string(state.failed) +
      (state.failed_in_a_row > 1 ? " (" + std::to_string(state.failed_in_a_row) + " in a row)"
                                 : std::string());
  Row(y, last, unit != 0 ? "unit " + std::to_string(unit) : "rounds",
      unit != 0 ? "rounds " + counts : counts);
  if (state.link.Attempts() > 0) Row(y, last, "requests", HealthText(state.link));
  const bool stale = state.failed_in_a_row > 0;
  if (stale) {
    Row(y, last, "STALE",
        "round " + std::to_string(state.last_failed.number) + " failed at " +
            IsoTime(state.last_failed.started) + ": " + state.last_failed.reason);
    if (!state.last_failed.hint.empty()) Row(y, last, "", state.last_failed.hint);
  }
  if (state.last_good.number == 0) {
    Row(y, last, "round", "none completed yet");
    return;
  }
  const RoundView view = ViewOf(state.last_good.values, signals_.empty() ? nullptr : &signals_);
  Row(y, last, "round",
      std::to_string(state.last_good.number) + " at " + view.time + ", " +
          Age(Clock::now() - state.last_good_at) + (stale ? " (stale)" : ""));
  ViewRows(y, last, view, english_);
}

void LiveView::DrawFooter() {
  Line(LINES - 3, "last command  " + (last_command_.empty() ? "none" : last_command_));
  const int unit = units_.empty() ? 0 : SelectedUnit();
  std::string action;
  for (const std::string& word : asked_words_) action += (action.empty() ? "" : " ") + word;
  switch (mode_) {
    case Mode::kTyping:
      Line(LINES - 2,
           UnitName(unit) + typing_what_ + " set point: " + typed_ +
               "_   (Enter takes it, Esc cancels)",
           A_BOLD);
      break;
    case Mode::kConfirm:
      Line(LINES - 2, UnitName(unit) + action + "?  y confirms, any other key cancels", A_BOLD);
      break;
    default:
      Line(LINES - 2, last_note_);
      break;
  }
  Line(LINES - 1, kKeysHelp);
}

void LiveView::Draw() {
  if (screen_ == nullptr) return;
  erase();
  if (units_.empty()) units_[0];  // before the first round, the run's only device
  Line(0, "morla-host    " + link_ +
              (units_.size() > 1 ? "  (" + std::to_string(units_.size()) + " units)" : ""));
  // Below the title the table or the detail, then the command, the prompt and the keys.
  const int rows = std::max(LINES - 4, 1);
  if (mode_ == Mode::kDetail || (mode_ != Mode::kTable && asked_from_ == Mode::kDetail)) {
    DrawDetail(1, rows);
  } else {
    DrawTable(1, rows);
  }
  DrawFooter();
  refresh();
}

}  // namespace morla_tools
