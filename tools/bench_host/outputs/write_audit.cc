#include "tools/bench_host/outputs/write_audit.h"

namespace morla_tools {

DeviceWrite AuditOf(const CommandResult& command) {
  DeviceWrite write;
  write.source = command.requester.source;
  write.principal = command.requester.principal.empty() ? "cli" : command.requester.principal;
  write.action = command.action.empty() ? "cmd " + std::to_string(command.code) : command.action;
  write.value = command.argument;
  switch (command.write) {
    case WriteOutcome::kConfirmed:
      write.outcome = "confirmed";
      break;
    case WriteOutcome::kFailed:
      write.outcome = "not confirmed";
      break;
    case WriteOutcome::kNotAnswering:
      write.outcome = "unit not answering";
      break;
    case WriteOutcome::kNotSent:
    case WriteOutcome::kNone:
      write.outcome = "not sent" + (command.reason.empty() ? "" : ": " + command.reason);
      break;
  }
  return write;
}

void WriteAudit::Command(const CommandResult& command) {
  if (command.write == WriteOutcome::kNone) return;
  const DeviceWrite write = AuditOf(command);
  const std::string time = LocalTime(command.time);
  std::string error;
  if (history_ != nullptr &&
      history_->SaveWrite(command.data_id, command.unit, time, write, &error)) {
    return;
  }
  // The command line's own writes have their line on standard output already.
  if (error.empty() && write.source == "cli") return;
  log_ << "morla-host: write " << time << " unit " << command.unit << " data id " << command.data_id
       << " by " << write.source << " " << write.principal << ": " << write.action
       << (write.value.empty() ? "" : " " + write.value) << ": " << write.outcome;
  if (!error.empty()) log_ << " (not in the history: " << error << ")";
  log_ << std::endl;
}

}  // namespace morla_tools
