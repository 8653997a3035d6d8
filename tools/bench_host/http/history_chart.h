// The history answer of the API (GET /api/v1/units/SLAVE/history): the chosen numeric signals of
// one unit's stored records over a span, reduced to the least and greatest value per column as
// morla-history --plot reduces them, and its failed rounds as gaps. Each call opens the history
// file for reading on a connection of its own, so the server's thread never shares the session's.
#ifndef TOOLS_BENCH_HOST_HTTP_HISTORY_CHART_H_
#define TOOLS_BENCH_HOST_HTTP_HISTORY_CHART_H_

#include <json/value.h>

#include <string>

#include "tools/bench_host/http/api_routes.h"

namespace morla_tools {

// The signals a chart shows when the query names none: the return and supply air.
extern const char* const kChartDefaultSignals[4];

// Fills `answer` ({"unit","from","to","signals":[{"name","unit","points"}],"outages"}) from the
// history at `path`; false with one line (an unknown signal, an unreadable file).
bool ChartHistory(const std::string& path, const ChartQuery& query, Json::Value* answer,
                  std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_HISTORY_CHART_H_
