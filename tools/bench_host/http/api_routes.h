// The host's API under /api/v1/ (the paths and answers of docs/api/openapi.yaml): reads of the
// units, their history, the document's names, the role of the token sent and an event stream;
// writes (start, stop, the two set points) that become actions on the session's queue, answered
// after the write's echo.
// Reads are open; a write needs a bearer token of role write from the token file, and passes the
// WriteGate (one in flight per unit, one a second). Remote writes are never forced: a set point
// outside its usual range is refused. Route runs on the server's thread and never waits.
#ifndef TOOLS_BENCH_HOST_HTTP_API_ROUTES_H_
#define TOOLS_BENCH_HOST_HTTP_API_ROUTES_H_

#include <functional>
#include <map>
#include <string>

#include "tools/bench_host/http/bearer_tokens.h"
#include "tools/bench_host/http/http_server.h"
#include "tools/bench_host/http/unit_board.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/write_gate.h"

namespace morla_tools {

// The history answer of one unit over the query's span, or an error: given the unit's data id
// and the decoded query (from, to, signals, columns), fills `answer` or says why not in `error`
// (a status and a line).
struct ChartQuery {
  unsigned data_id = 0;
  int unit = 0;
  std::time_t from = 0, to = 0;
  std::vector<std::string> signals;
  int columns = 0;
};
using ChartReader =
    std::function<bool(const ChartQuery& query, Json::Value* answer, std::string* error)>;

class ApiRoutes : public HttpRoutes {
 public:
  struct Parts {
    UnitBoard* board = nullptr;
    const BearerTokens* tokens = nullptr;  // null: every write refused (read-only)
    ActionQueue* queue = nullptr;          // null: every write refused
    WriteGate* gate = nullptr;
    std::map<int, int> settings_modes;  // unit: the settings mode its start and stop take
    ChartReader history;                // empty: no history file
  };

  explicit ApiRoutes(Parts parts) : parts_(std::move(parts)) {}

  // HttpRoutes
  HttpReply Route(const HttpRequest& request) override;
  HttpAnswer Stopping() override;

 private:
  struct Caller;
  // The answer of the route at `route_index` of the table, for the unit at `unit` (0 for none).
  HttpReply Dispatch(const HttpRequest& request, int route_index, int unit);
  HttpReply Write(const HttpRequest& request, int route_index, int unit);
  HttpAnswer History(const HttpRequest& request, int unit) const;

  Parts parts_;
};

// {"error": TEXT} with `status`.
HttpAnswer ErrorAnswer(unsigned status, const std::string& text);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_API_ROUTES_H_
