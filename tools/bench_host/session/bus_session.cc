#include "tools/bench_host/session/bus_session.h"

#include <optional>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_failure.h"
#include "tools/bench_host/cli/stop_signals.h"

namespace morla_tools {
namespace {

// Actions that belong to no unit: they happen once, wherever they stand.
bool OfTheRun(const HostAction& action) {
  return action.kind == HostAction::kSleep || action.kind == HostAction::kCommands ||
         action.kind == HostAction::kNames;
}

std::string Slaves(const std::vector<BusUnit>& units) {
  std::string text;
  for (const BusUnit& unit : units) text += (text.empty() ? "" : ", ") + std::to_string(unit.slave);
  return text;
}

// The line's closing text: why it stopped, or which units are not done (`failing` of them) or
// had rounds fail, each named with its own closing text.
std::string ClosingText(std::size_t count, std::size_t failing, const std::string& not_done,
                        const std::string& failed) {
  const std::string units = std::to_string(count) + (count == 1 ? " unit" : " units");
  if (StoppedBySignal()) {
    return "stopped by signal " + std::to_string(StopSignal()) + " on the line of " + units;
  }
  if (!not_done.empty()) return std::to_string(failing) + " of " + units + " not done: " + not_done;
  const std::string all = count == 1 ? "the unit" : "all " + units;
  return failed.empty() ? all + " done" : all + " polled; rounds failed on " + failed;
}

}  // namespace

bool BusSession::CheckUnitActions(const std::vector<HostAction>& actions,
                                  const std::vector<BusUnit>& units, std::string* error) {
  for (const HostAction& action : actions) {
    if (action.kind != HostAction::kUnit) continue;
    bool known = false;
    for (const BusUnit& unit : units) known = known || unit.slave == action.code;
    if (!known) {
      *error = "unit " + std::to_string(action.code) + ": no such unit on the line (units " +
               Slaves(units) + ")";
      return false;
    }
  }
  return true;
}

DeviceSession& BusSession::Turn(std::size_t index) {
  const BusUnit& unit = units_[index];
  link_.set_slave(unit.slave);
  if (trace_ != nullptr) trace_->set_unit(unit.slave);
  return *unit.session;
}

void BusSession::set_queue(ActionSource* queue) {
  queue_ = queue;
  for (std::size_t u = 0; u < units_.size(); ++u) {
    units_[u].session->set_between([this, u] {
      if (queue_ == nullptr || queue_->Waiting() == 0) return;
      Boundary();
      Turn(u);
    });
  }
}

void BusSession::Boundary() {
  if (queue_ == nullptr) return;
  for (std::size_t left = queue_->Waiting(); left > 0 && !StopRequested(); --left) {
    const std::optional<SourcedAction> taken = queue_->Next();
    if (!taken) return;
    std::size_t index = units_.size();
    for (std::size_t u = 0; u < units_.size(); ++u) {
      if (units_[u].slave == taken->unit) index = u;
    }
    if (index == units_.size()) {
      queue_->Finished(*taken,
                       NotPerformed(*taken, "no unit " + std::to_string(taken->unit) +
                                                " on the line (units " + Slaves(units_) + ")"));
      continue;
    }
    Turn(index).Perform(*taken, *queue_);
  }
}

void BusSession::Act(const std::vector<std::vector<HostAction>>& actions) {
  // The units the next actions are for: every unit until a "unit SLAVE".
  std::vector<std::size_t> targets;
  for (std::size_t u = 0; u < units_.size(); ++u) targets.push_back(u);
  const std::size_t count = actions.front().size();
  for (std::size_t i = 0; i < count && !StopRequested(); ++i) {
    Boundary();
    const HostAction& action = actions.front()[i];
    if (action.kind == HostAction::kUnit) {
      targets.clear();
      for (std::size_t u = 0; u < units_.size(); ++u) {
        if (units_[u].slave == action.code) targets.push_back(u);
      }
    } else if (action.kind == HostAction::kSleep) {
      DeviceSession::Sleep(action.seconds, [this] { Boundary(); });
    } else if (OfTheRun(action)) {
      units_.front().session->Do(action);
    } else {
      for (std::size_t u : targets) {
        if (StopRequested()) break;
        Turn(u).Do(actions[u][i]);
      }
    }
  }
}

void BusSession::Poll(int64_t rounds, double period) {
  // A pass failed when every unit's round did (the line itself is down): a silent unit alone
  // must not slow the others' rounds.
  DeviceSession::PollRounds(
      rounds, period, output_,
      [this] {
        bool all_failed = true;
        for (std::size_t u = 0; u < units_.size() && !StopRequested(); ++u) {
          DeviceSession& session = Turn(u);
          const long failed_before = session.failed_rounds();
          session.Round();
          all_failed = all_failed && session.failed_rounds() > failed_before;
          // A queued write waits for one unit's round, not for the whole pass.
          Boundary();
        }
        return all_failed;
      },
      [this] { Boundary(); });
}

int BusSession::End(bool has_end) {
  RunTotals run;
  run.several = true;
  std::vector<UnitTotal>& totals = run.units;
  std::string not_done, failed;
  std::size_t failing = 0;
  bool failed_round = false;
  bool not_carried_out = false;
  for (std::size_t u = 0; u < units_.size(); ++u) {
    UnitTotal total = units_[u].session->Total(has_end);
    failed_round = failed_round || total.status == kExitRoundFailed;
    not_carried_out = not_carried_out || total.status == kExitNotCarriedOut;
    const std::string named = "unit " + std::to_string(total.slave) + " (" + total.text + ")";
    if (total.status == kExitRoundFailed || total.status == kExitNotCarriedOut) {
      ++failing;
      not_done += (not_done.empty() ? "" : ", ") + named;
    } else if (total.failed_rounds > 0) {
      // A run without an end of its own (quit from the live view) is done, but not as if every
      // unit had answered.
      failed += (failed.empty() ? "" : ", ") + named;
    }
    totals.push_back(std::move(total));
  }
  int status = 0;
  if (StoppedBySignal()) {
    status = has_end ? 128 + StopSignal() : 0;
  } else if (failed_round) {
    status = kExitRoundFailed;
  } else if (not_carried_out) {
    status = kExitNotCarriedOut;
  }
  run.text = ClosingText(units_.size(), failing, not_done, failed);
  run.status = status;
  output_.End(run);
  return status;
}

int BusSession::Run(const std::vector<std::vector<HostAction>>& actions, int64_t rounds,
                    double period) {
  const bool has_actions = !actions.empty() && !actions.front().empty();
  if (has_actions) {
    Act(actions);
  } else {
    Poll(rounds, period);
  }
  return End(has_actions || rounds >= 0);
}

}  // namespace morla_tools
