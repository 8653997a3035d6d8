// The writes to the units that the history keeps (the audit of every start, stop and set point,
// from any source), listed instead of the records: one row per write with its time, data_id,
// slave, source, principal, action, value and outcome, as CSV or JSON Lines.
#ifndef TOOLS_HISTORY_WRITES_LISTING_H_
#define TOOLS_HISTORY_WRITES_LISTING_H_

#include "tools/history/export_run.h"

namespace morla_tools {

// Writes the listing through `run`, which has opened its outputs; the module is not needed.
void ListWrites(ExportRun& run);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_WRITES_LISTING_H_
