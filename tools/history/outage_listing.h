// The outages of a history, listed instead of the records: one row per stretch of failed rounds
// of one data id with no record of it between them (from, to, rounds, data_id, slave and the
// first round's reason), as CSV or JSON Lines.
#ifndef TOOLS_HISTORY_OUTAGE_LISTING_H_
#define TOOLS_HISTORY_OUTAGE_LISTING_H_

#include "tools/history/export_run.h"

namespace morla_tools {

// Writes the listing through `run`, which has opened its outputs.
void ListOutages(ExportRun& run);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_OUTAGE_LISTING_H_
