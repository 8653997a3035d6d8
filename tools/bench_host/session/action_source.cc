#include "tools/bench_host/session/action_source.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace morla_tools {

CommandResult NotPerformed(const SourcedAction& taken, const std::string& reason) {
  CommandResult result;
  result.unit = taken.unit;
  result.requester = taken.requester;
  result.action = taken.action.name;
  result.argument = taken.action.argument;
  result.code = taken.action.code;
  result.write = WriteOutcome::kNotSent;
  result.reason = reason;
  result.time = std::time(nullptr);
  return result;
}

std::optional<SourcedAction> CommandLineActions::Next() {
  if (Done()) return std::nullopt;
  SourcedAction taken;
  taken.action = actions_[next_];
  taken.index = next_++;
  return taken;
}

std::future<CommandResult> ActionQueue::Submit(HostAction action, Requester requester, int unit) {
  Request waiting;
  waiting.action.action = std::move(action);
  waiting.action.requester = std::move(requester);
  waiting.action.unit = unit;
  return Queue(std::move(waiting));
}

std::future<CommandResult> ActionQueue::Submit(std::vector<std::string> words, Requester requester,
                                               int unit) {
  Request waiting;
  waiting.action.action.kind = HostAction::kCommand;
  waiting.action.words = std::move(words);
  waiting.action.requester = std::move(requester);
  waiting.action.unit = unit;
  return Queue(std::move(waiting));
}

std::future<CommandResult> ActionQueue::Queue(Request waiting) {
  std::future<CommandResult> future = waiting.promise.get_future();
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting.action.index = submitted_++;
  // Only commands have a result to give back; the rest is the command line's.
  const std::string refusal = !closed_.empty() ? closed_
                              : waiting.action.action.kind != HostAction::kCommand
                                  ? "only a command or a named write can be queued"
                                  : std::string();
  if (!refusal.empty()) {
    waiting.promise.set_value(NotPerformed(waiting.action, refusal));
    return future;
  }
  waiting_.push_back(std::move(waiting));
  return future;
}

std::size_t ActionQueue::Waiting() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

std::optional<SourcedAction> ActionQueue::Next() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) return std::nullopt;
  taken_.push_back(std::move(waiting_.front()));
  waiting_.pop_front();
  return taken_.back().action;
}

void ActionQueue::Finished(const SourcedAction& taken, const CommandResult& result) {
  std::promise<CommandResult> promise;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(taken_.begin(), taken_.end(), [&taken](const Request& w) {
      return w.action.index == taken.index;
    });
    if (found == taken_.end()) return;
    promise = std::move(found->promise);
    taken_.erase(found);
  }
  promise.set_value(result);
}

void ActionQueue::Abandon(const std::string& reason) {
  std::deque<Request> left;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = reason;
    left.swap(waiting_);
    for (Request& w : taken_) left.push_back(std::move(w));
    taken_.clear();
  }
  for (Request& w : left) w.promise.set_value(NotPerformed(w.action, reason));
}

}  // namespace morla_tools
