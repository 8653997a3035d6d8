// The audit of writes to the units: every write, from any source (the command line, the HTTP API,
// MQTT), with who asked and how it ended, as a row of the history's device_writes table. Without
// a history file each remote write is one line on standard error instead (the service's journal
// keeps it; the command line's writes have their line on standard output). Called on the thread
// that drives the device, which alone uses the history.
#ifndef TOOLS_BENCH_HOST_OUTPUTS_WRITE_AUDIT_H_
#define TOOLS_BENCH_HOST_OUTPUTS_WRITE_AUDIT_H_

#include <ostream>
#include <string>

#include "tools/bench_host/outputs/output.h"
#include "tools/common/history_store.h"

namespace morla_tools {

class WriteAudit : public Output {
 public:
  // `history` (borrowed, may be null) gets the rows; `log` the lines without one.
  WriteAudit(History* history, std::ostream& log) : history_(history), log_(log) {}

  void Command(const CommandResult& command) override;

 private:
  History* history_;
  std::ostream& log_;
};

// The audit's view of a write: its source, principal ("cli" for the command line), action, value
// and outcome ("not sent: REASON").
DeviceWrite AuditOf(const CommandResult& command);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_OUTPUTS_WRITE_AUDIT_H_
