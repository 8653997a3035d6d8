// What the API tells of each unit: its last round (kept as the one JSON rendering of a round),
// whether it answers, since when each of its alarms is active, and the event streams that get
// every round and command as it ends. Fed as an Output on the thread that drives the device;
// read by the HTTP server's thread. Thread-safe; the units are fixed at construction.
#ifndef TOOLS_BENCH_HOST_HTTP_UNIT_BOARD_H_
#define TOOLS_BENCH_HOST_HTTP_UNIT_BOARD_H_

#include <json/value.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/bench_host/http/http_server.h"
#include "tools/bench_host/outputs/output.h"

namespace morla_tools {

struct BoardUnit {
  int unit;  // slave address
  unsigned data_id;
};

class UnitBoard : public Output {
 public:
  // At most this many event streams at once; one more is refused (a page holds one).
  static constexpr std::size_t kMostStreams = 32;

  UnitBoard(const std::vector<BoardUnit>& units, std::string link, bool simulated);

  // Output
  void Round(const RoundResult& round) override;
  void Command(const CommandResult& command) override;
  void End(const RunTotals& totals) override;

  bool Has(int unit) const;
  unsigned DataIdOf(int unit) const;
  // {"units":[{unit, data_id, link, simulated, state, last_round}]}
  Json::Value Units() const;
  // The unit's last round as the API gives it: values, states, alarms with their start, stale
  // and reason when the unit does not answer now. Null for an unknown unit.
  Json::Value UnitJson(int unit) const;
  // A new event stream, or null when kMostStreams are open.
  std::shared_ptr<EventStream> Subscribe();

 private:
  struct Unit {
    BoardUnit id;
    Json::Value last_good;                     // the last completed round, null before one
    bool answering = false;                    // the last round completed
    std::string reason;                        // the last round failed: why
    std::map<std::string, std::time_t> since;  // active alarms: when each became active
  };
  const Unit* Find(int unit) const;
  Json::Value UnitJsonLocked(const Unit& unit) const;
  void Broadcast(const std::string& event, const std::string& data);

  std::string link_;
  bool simulated_;
  mutable std::mutex mutex_;
  std::vector<Unit> units_;
  std::vector<std::shared_ptr<EventStream>> streams_;
};

// The name of a command's outcome in the API: "confirmed", "not confirmed", "not sent",
// "unit not answering", "none".
const char* OutcomeName(WriteOutcome outcome);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_UNIT_BOARD_H_
