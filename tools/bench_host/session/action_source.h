// Where a session's actions come from. The session asks its source for the next action at each
// exchange boundary (between rounds and commands, and while it waits; a queue also between two
// reads of a round, where its write takes over and the round then goes on); the command line's
// list is one source, a queue that other threads (a control endpoint) feed is another. Every
// action, from any source, goes through the same named writes, ranges and echo judging.
#ifndef TOOLS_BENCH_HOST_SESSION_ACTION_SOURCE_H_
#define TOOLS_BENCH_HOST_SESSION_ACTION_SOURCE_H_

#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/bench_host/cli/host_actions.h"
#include "tools/bench_host/outputs/round_result.h"

namespace morla_tools {

// An action taken from a source, with who asked for it and the slave address of the unit it is
// for (0: the run's only unit; a line of several takes a queued action only for a unit named).
struct SourcedAction {
  HostAction action;
  // Set when the action came as words ("set temperature 23.5"): the session parses them in its
  // unit's settings mode, with the set points' usual ranges, and `action` is unused.
  std::vector<std::string> words;
  Requester requester;
  int unit = 0;
  std::size_t index = 0;  // the source's own number of the action, for Finished
};

// The result of an action taken but not performed, a write not sent for `reason`.
CommandResult NotPerformed(const SourcedAction& taken, const std::string& reason);

class ActionSource {
 public:
  virtual ~ActionSource() = default;
  // The next action waiting, or none now. Called on the thread that drives the device.
  virtual std::optional<SourcedAction> Next() = 0;
  // True when no action will ever come again (the list is done); a queue is never done.
  virtual bool Done() const = 0;
  // How many actions wait now: a boundary takes no more than these, so that requests that keep
  // coming cannot hold the rounds up.
  virtual std::size_t Waiting() const = 0;
  // How the command `taken` ended (called for kCommand actions only, after its echo).
  virtual void Finished(const SourcedAction& /*taken*/, const CommandResult& /*result*/) {}
};

// The actions of the command line, in order, each once.
class CommandLineActions : public ActionSource {
 public:
  explicit CommandLineActions(std::vector<HostAction> actions) : actions_(std::move(actions)) {}

  std::optional<SourcedAction> Next() override;
  bool Done() const override { return next_ >= actions_.size(); }
  std::size_t Waiting() const override { return actions_.size() - next_; }
  bool empty() const { return actions_.empty(); }
  const std::vector<HostAction>& actions() const { return actions_; }

 private:
  std::vector<HostAction> actions_;
  std::size_t next_ = 0;
};

// Commands handed in by other threads, thread-safe. Each is performed at the session's next
// exchange boundary, in the order submitted, through the same command path as the command line's;
// its future is fulfilled once the write's echo is judged (or it was refused).
class ActionQueue : public ActionSource {
 public:
  // Queues `action` (a command: a named write or cmd) for the unit at slave address `unit` (0 for
  // the run's only unit). Any thread.
  std::future<CommandResult> Submit(HostAction action, Requester requester, int unit = 0);
  // Queues the command action of `words` ("start", "set humidity 45", "write 768=235"), parsed at
  // the boundary by the session of its unit: a refusal comes back as a write not sent with the
  // parser's reason. Any thread.
  std::future<CommandResult> Submit(std::vector<std::string> words, Requester requester,
                                    int unit = 0);

  std::optional<SourcedAction> Next() override;
  bool Done() const override { return false; }
  std::size_t Waiting() const override;
  void Finished(const SourcedAction& taken, const CommandResult& result) override;
  // Fulfils every action not yet performed with `reason` (the run ends before them), and every
  // one submitted after.
  void Abandon(const std::string& reason);

 private:
  struct Request {
    SourcedAction action;
    std::promise<CommandResult> promise;
  };
  std::future<CommandResult> Queue(Request waiting);
  mutable std::mutex mutex_;
  std::deque<Request> waiting_;
  std::vector<Request> taken_;  // handed to the session, not yet finished
  std::size_t submitted_ = 0;
  std::string closed_;  // Abandon's reason, "" while open
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_SESSION_ACTION_SOURCE_H_
