// The history of one unit reduced for a chart: the chosen numeric signals between two times, at
// most one point per column with each signal's least and greatest value in it (the reduction of
// morla-history's plot), and the failed rounds as gaps. For the bench host's HTTP history; it
// needs none of morla-history's main code. The caller decodes the records (RecordReader), so
// that the one decoder of the program that links this serves here too.
#ifndef TOOLS_HISTORY_HISTORY_REDUCTION_H_
#define TOOLS_HISTORY_HISTORY_REDUCTION_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/history_store.h"

namespace morla_tools {

struct ReductionRequest {
  unsigned data_id = 0;
  // Local times in round_time's form, "" for no limit (ParseTimeArgument turns RFC 3339 into
  // one); both included.
  std::string from, to;
  std::vector<std::string> signals;  // numeric signals, by their document names
  int columns = 500;                 // the most points per signal, 1 to 100000
};

// One point of a signal: the mean time of the records in its column (seconds since the epoch)
// and the least and greatest value there; a single record gives a point of no height.
struct ReducedPoint {
  long long time = 0;
  double low = 0;
  double high = 0;
};

struct ReducedSignal {
  std::string name;
  std::string unit;  // "°C", "%RH", ...; "" when the name says none
  std::vector<ReducedPoint> points;
};

// A stretch of failed rounds with no record between them: its first and last round, in seconds
// since the epoch.
using OutageGap = std::pair<long long, long long>;

struct Reduction {
  std::vector<ReducedSignal> signals;  // in the order asked for
  std::vector<OutageGap> outages;      // oldest first
};

// The values of the request's signals in one stored record, in the order asked for; false for
// a record it cannot decode (left out).
using RecordReader = std::function<bool(const std::string& record, std::vector<double>* values)>;

// Reduces the measured rounds of `request.data_id` (records given back at start are left out).
// A round's time is its stored local time less its stored UTC offset (the current offset for a
// row from before offsets were kept). False with a one-line reason for a signal that is no
// numeric signal, a column count out of range or a history that cannot be read.
bool ReduceHistory(History& history, const ReductionRequest& request, const RecordReader& read,
                   Reduction* reduction, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_HISTORY_REDUCTION_H_
