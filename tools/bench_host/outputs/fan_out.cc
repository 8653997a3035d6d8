#include "tools/bench_host/outputs/fan_out.h"

#include <utility>

namespace morla_tools {

void FanOut::AddOutput(std::unique_ptr<Output> output) {
  if (output) outputs_.push_back(std::move(output));
}

void FanOut::Round(const RoundResult& round) {
  for (const auto& output : outputs_) output->Round(round);
}

void FanOut::Command(const CommandResult& command) {
  for (const auto& output : outputs_) output->Command(command);
}

void FanOut::Note(const NoteResult& note) {
  for (const auto& output : outputs_) output->Note(note);
}

void FanOut::End(const RunTotals& totals) {
  for (const auto& output : outputs_) output->End(totals);
}

void FanOut::Answered(const CommandResult& command) {
  for (const auto& output : outputs_) output->Answered(command);
}

void FanOut::Reading(const ReadingResult& reading) {
  for (const auto& output : outputs_) output->Reading(reading);
}

void FanOut::NamedWriteList() {
  for (const auto& output : outputs_) output->NamedWriteList();
}

void FanOut::NameList() {
  for (const auto& output : outputs_) output->NameList();
}

}  // namespace morla_tools
