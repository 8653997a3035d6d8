#include "tools/bench_host/http/unit_board.h"

#include <algorithm>

#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/number_text.h"

namespace morla_tools {
namespace {

std::string Compact(const Json::Value& value) { return ToolJson(value); }

}  // namespace

const char* OutcomeName(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kConfirmed:
      return "confirmed";
    case WriteOutcome::kFailed:
      return "not confirmed";
    case WriteOutcome::kNotSent:
      return "not sent";
    case WriteOutcome::kNotAnswering:
      return "unit not answering";
    case WriteOutcome::kNone:
      break;
  }
  return "none";
}

UnitBoard::UnitBoard(const std::vector<BoardUnit>& units, std::string link, bool simulated)
    : link_(std::move(link)), simulated_(simulated) {
  for (const BoardUnit& id : units) {
    Unit unit;
    unit.id = id;
    units_.push_back(std::move(unit));
  }
}

const UnitBoard::Unit* UnitBoard::Find(int unit) const {
  for (const Unit& u : units_) {
    if (u.id.unit == unit) return &u;
  }
  return nullptr;
}

bool UnitBoard::Has(int unit) const { return Find(unit) != nullptr; }

unsigned UnitBoard::DataIdOf(int unit) const {
  const Unit* u = Find(unit);
  return u != nullptr ? u->id.data_id : 0;
}

void UnitBoard::Round(const RoundResult& round) {
  std::string data;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto* unit = const_cast<Unit*>(Find(round.unit));
    if (unit == nullptr) return;
    unit->answering = round.ok();
    unit->reason = round.ok() ? std::string() : round.reason;
    if (round.ok()) {
      unit->last_good = RoundJson(round);
      std::map<std::string, std::time_t> since;
      for (const RecordValue& v : round.values.values) {
        if (!v.active()) continue;
        const auto known = unit->since.find(v.name());
        since[v.name()] = known != unit->since.end() ? known->second : round.started;
      }
      unit->since = std::move(since);
    }
    data = Compact(UnitJsonLocked(*unit));
  }
  Broadcast("round", data);
}

void UnitBoard::Command(const CommandResult& command) {
  if (command.write == WriteOutcome::kNone) return;
  Json::Value line = CommandJson(command);
  line["unit"] = command.unit;
  line["data_id"] = command.data_id;
  line["source"] = command.requester.source;
  line["principal"] = command.requester.principal;
  line["outcome"] = OutcomeName(command.write);
  Broadcast("command", Compact(line));
}

void UnitBoard::End(const RunTotals&) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stream : streams_) stream->Close();
  streams_.clear();
}

Json::Value UnitBoard::UnitJsonLocked(const Unit& unit) const {
  Json::Value json = unit.last_good.isNull() ? Json::Value(Json::objectValue) : unit.last_good;
  json["unit"] = unit.id.unit;
  json["data_id"] = unit.id.data_id;
  json["simulated"] = simulated_;
  json["stale"] = !unit.answering;
  if (!unit.answering) json["reason"] = unit.reason.empty() ? "no round yet" : unit.reason;
  Json::Value& alarms = json["alarms"] = Json::Value(Json::arrayValue);
  for (const auto& [name, since] : unit.since) {
    Json::Value alarm(Json::objectValue);
    alarm["name"] = name;
    alarm["since"] = IsoTime(since);
    alarms.append(alarm);
  }
  return json;
}

Json::Value UnitBoard::UnitJson(int unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Unit* u = Find(unit);
  return u != nullptr ? UnitJsonLocked(*u) : Json::Value();
}

Json::Value UnitBoard::Units() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  Json::Value all(Json::objectValue);
  Json::Value& list = all["units"] = Json::Value(Json::arrayValue);
  for (const Unit& unit : units_) {
    Json::Value entry(Json::objectValue);
    entry["unit"] = unit.id.unit;
    entry["data_id"] = unit.id.data_id;
    entry["link"] = link_;
    entry["simulated"] = simulated_;
    entry["state"] = unit.answering ? "online" : unit.last_good.isNull() ? "offline" : "stale";
    entry["last_round"] = UnitJsonLocked(unit);
    list.append(entry);
  }
  return all;
}

std::shared_ptr<EventStream> UnitBoard::Subscribe() {
  const std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                [](const std::shared_ptr<EventStream>& s) { return s->closed(); }),
                 streams_.end());
  if (streams_.size() >= kMostStreams) return nullptr;
  streams_.push_back(std::make_shared<EventStream>());
  return streams_.back();
}

void UnitBoard::Broadcast(const std::string& event, const std::string& data) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& stream : streams_) stream->Send(event, data);
}

}  // namespace morla_tools
