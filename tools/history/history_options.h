// morla-history's command line: the history file, what to export of it and where to, checked as
// a whole before the history is opened.
#ifndef TOOLS_HISTORY_HISTORY_OPTIONS_H_
#define TOOLS_HISTORY_HISTORY_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "tools/common/history_store.h"

namespace morla_tools {

// A problem of the command line (exit status 2, with the pointer to --help) and a failure of the
// run (status 1); each carries its one line.
struct ExportUsageError {
  std::string problem;
};
struct ExportFailure {
  std::string problem;
};

struct HistoryOptions {
  std::string history_path, module, format = "csv", output, plot;
  std::vector<std::string> signal_lists;
  bool reloads = false, bom = false, outages = false, writes = false, gaps = true;
  HistoryQuery query;
  int width = 1000, height = 500;
};

// The options, or none when --help or --version was asked for (and answered). Throws
// ExportUsageError.
std::optional<HistoryOptions> ParseHistoryOptions(int argc, char** argv);

// The names of comma-separated lists, empty names left out.
std::vector<std::string> SplitList(const std::vector<std::string>& lists);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_HISTORY_OPTIONS_H_
