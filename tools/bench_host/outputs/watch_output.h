// morla-host --watch as an output: the live view (live_view.h) shows each round and the last
// command, reading and note; at the end the screen is given back and the closing lines are
// written on the plain terminal, as the text lines end.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_WATCH_OUTPUT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_WATCH_OUTPUT_H_

#include <memory>
#include <string>

#include "tools/bench_host/link/link_name.h"
#include "tools/bench_host/outputs/host_stream.h"
#include "tools/bench_host/outputs/live_view.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

class WatchOutput : public Output {
 public:
  // Borrows `stream` and `log`, as TextLines does.
  WatchOutput(HostStream& stream, bool named_units, const ModuleLog& log)
      : stream_(stream), named_units_(named_units), log_(log) {}

  // Takes the terminal for the screen naming `link`. False with a reason.
  bool Start(const LinkName& link, std::string* error);

  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;
  void Reading(const ReadingResult& reading) override;
  void NamedWriteList() override;
  void Note(const NoteResult& note) override;
  void End(const RunTotals& totals) override;
  // The members the screen shows instead of the key values (--signals).
  void set_signals(std::vector<std::string> signals) { live_->set_signals(std::move(signals)); }
  // --names en, the units of the line and where the keys' actions go: as LiveView takes them.
  void set_english_names(bool english) { live_->set_english_names(english); }
  void set_units(const std::vector<int>& units) { live_->set_units(units); }
  void set_submit(LiveView::Submit submit) { live_->set_submit(std::move(submit)); }

 private:
  // `what` on the command line of the screen, naming `unit` on a line of several.
  void Show(const std::string& what, int unit);

  HostStream& stream_;
  bool named_units_;
  const ModuleLog& log_;
  std::unique_ptr<LiveView> live_ = std::make_unique<LiveView>();
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_WATCH_OUTPUT_H_
