// The live view of morla-host --watch: a screen of its own on the terminal (the alternate screen,
// given back at the end), redrawn after each round and command, on a resize and once a second
// for the age of what it shows. A table of the units, one row each (state, age, rounds, failures,
// active alarms, the key values), that scrolls with the arrow keys, PgUp and PgDn; Enter shows
// the selected unit's detail (the last good values stay while the unit does not answer, marked
// stale, with the failure and its hint). From the keys, each after a confirmation: s starts the
// selected unit, x stops it, t and h take a temperature or humidity set point typed in. The
// outcome of each shows on the command line of the screen. `q` ends the run.
//
// The screen is drawn by the thread that drives the device and by a thread of the view's own that
// reads the keys; a mutex keeps them apart. The submit function is called on the keys' thread.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_
#define TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench_host/outputs/round_result.h"

struct screen;

namespace morla_tools {

class LiveView {
 public:
  // Hands the words of a command action ("start", "set temperature 23.5") to the session of the
  // unit at slave address `unit` (0: the run's only unit); returns at once.
  using Submit = std::function<void(std::vector<std::string> words, int unit)>;

  LiveView() = default;
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Takes the terminal: draws on `out` (the host's standard output), reads keys from standard
  // input. `link` names what the host talks to. False with a reason.
  bool Start(std::FILE* out, const std::string& link, std::string* error);
  // Gives the terminal back; the screen it showed is gone.
  void Stop();

  // The units of the line by slave address (0 for the run's only device), rows before any round.
  void set_units(const std::vector<int>& units);
  // The members shown instead of the key values (--signals).
  void set_signals(std::vector<std::string> signals) { signals_ = std::move(signals); }
  // --names en: a member's English gloss beside its name in the detail.
  void set_english_names(bool english) { english_ = english; }
  // Where the keys' actions go; without one the keys only read.
  void set_submit(Submit submit) { submit_ = std::move(submit); }

  // A round of the unit at slave address `unit` (0 for the run's only device).
  void Round(const RoundResult& round, int unit = 0);
  void Command(const std::string& text);
  void Note(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  // What the keys are doing: moving in the table or the detail, typing a set point, confirming.
  enum class Mode { kTable, kDetail, kTyping, kConfirm };
  // What the view shows of one unit.
  struct UnitState {
    RoundResult last_good;
    Clock::time_point last_good_at;
    RoundResult last_failed;
    long rounds = 0;
    long failed = 0;
    long failed_in_a_row = 0;
    UnitLinkHealth link;  // the unit's requests up to its latest round
  };

  void Keys();
  // Each with mutex_ held.
  void Key(int key);
  void MoveKey(int key);
  void TypingKey(int key);
  void ConfirmKey(int key);
  void Ask(std::vector<std::string> words);
  void Draw();
  void DrawTable(int first_row, int rows);
  void DrawDetail(int first_row, int rows);
  void DrawFooter();
  std::string TableRow(int unit, const UnitState& state) const;
  // The part of `unit`, from row `*y` on, above row `last`.
  void UnitRows(int* y, int last, int unit, const UnitState& state) const;
  int SelectedUnit() const;
  std::string UnitName(int unit) const;

  std::vector<std::string> signals_;
  bool english_ = false;
  Submit submit_;
  std::mutex mutex_;
  ::screen* screen_ = nullptr;
  std::thread keys_;
  std::atomic<bool> stopping_{false};
  std::string link_;
  std::map<int, UnitState> units_;  // by slave address, 0 for the run's only device
  std::string last_command_;
  std::string last_note_;
  Mode mode_ = Mode::kTable;
  int selected_ = 0;                      // the row of the selected unit, in units_' order
  int top_ = 0;                           // the first row shown
  std::string typing_what_;               // "temperature" or "humidity" while typing
  std::string typed_;                     // the set point as typed so far
  std::vector<std::string> asked_words_;  // the action waiting for its confirmation
  Mode asked_from_ = Mode::kTable;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_LIVE_VIEW_H_
