// morla-history: the device history as a person reads it. Each stored record is handed to a
// device of the module (LoadFromCache, no host behind it) and the module's own data document for
// it is written out as CSV or JSON Lines, or plotted with gnuplot; the rounds that failed show as
// gaps, or are listed on their own with --outages; --writes lists the writes to the units. The
// module is the only decoder of the registers.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "tools/common/cli_support.h"
#include "tools/history/csv_export.h"
#include "tools/history/export_run.h"
#include "tools/history/history_options.h"
#include "tools/history/jsonl_export.h"
#include "tools/history/outage_listing.h"
#include "tools/history/writes_listing.h"

namespace {

using morla_tools::ExportFailure;
using morla_tools::ExportUsageError;
using morla_tools::kExitFailure;
using morla_tools::kExitUsage;

// The module writes its diagnostic lines on standard output; they go to /dev/null, and the
// export to a descriptor of its own.
int TakeStandardOutput() {
  std::cout.flush();
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_WRONLY);
  if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    throw ExportFailure{"cannot set up output"};
  }
  close(null);
  return out;
}

// Writes the records with their gaps, or the outages, in the chosen format.
void Export(morla_tools::ExportRun& run) {
  const morla_tools::HistoryOptions& options = run.options();
  if (options.outages) {
    morla_tools::ListOutages(run);
  } else if (options.format == "csv") {
    morla_tools::CsvExporter csv(run);
    morla_tools::ExportRecords(run, csv);
  } else {
    morla_tools::JsonLinesExporter jsonl(run);
    morla_tools::ExportRecords(run, jsonl);
  }
}

// Reads the options, opens the history, keeps the module's own lines off the export, loads the
// decoder, chooses the signals, opens the outputs, exports, finishes the outputs, reports what
// was left out and draws the plot.
int Run(int argc, char** argv) {
  const std::optional<morla_tools::HistoryOptions> options =
      morla_tools::ParseHistoryOptions(argc, argv);
  if (!options) return 0;
  morla_tools::ExportRun run(*options);
  run.OpenHistory();
  const int standard_output = TakeStandardOutput();
  if (options->writes) {
    // The writes are text as they were given: no record to decode.
    run.OpenOutputs(standard_output);
    morla_tools::ListWrites(run);
  } else {
    run.LoadDecoder();
    run.ChooseSignals();
    run.OpenOutputs(standard_output);
    Export(run);
  }
  run.FinishOutputs();
  run.ReportLeftOut();
  run.Plot();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const ExportUsageError& e) {
    std::cerr << "morla-history: " << e.problem << " (see morla-history --help)" << std::endl;
    return kExitUsage;
  } catch (const ExportFailure& e) {
    std::cerr << "morla-history: " << e.problem << std::endl;
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "morla-history: the module failed: " << e.what() << std::endl;
    return kExitFailure;
  }
}
