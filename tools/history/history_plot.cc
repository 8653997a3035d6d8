#include "tools/history/history_plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/history/round_time.h"

extern char** environ;

namespace morla_tools {
namespace {

std::string GnuplotText(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The humidities go on the right-hand axis, every other signal on the left.
constexpr char kRightAxisUnit[] = "%RH";

bool OnTheRight(const PlotRequest& request, std::size_t i) {
  return i < request.units.size() && request.units[i] == kRightAxisUnit;
}

// The labels of both axes: the units of the signals on each, the left one's units in order of
// the signals; no label for signals without a unit.
void AxisLabels(const PlotRequest& request, std::ostringstream& script) {
  std::string left;
  bool right = false;
  for (std::size_t i = 0; i < request.signals.size(); ++i) {
    if (OnTheRight(request, i)) {
      right = true;
      continue;
    }
    const std::string unit = i < request.units.size() ? request.units[i] : "";
    if (!unit.empty() && left.find(unit) == std::string::npos) {
      left += (left.empty() ? "" : ", ") + unit;
    }
  }
  if (!left.empty()) script << "set ylabel \"" << GnuplotText(left) << "\"\n";
  if (right) {
    // The right margin makes room for the second axis's numbers and its label.
    script << "set y2label \"" << kRightAxisUnit
           << "\"\nset y2tics\nset ytics nomirror\nset rmargin 12\n";
  }
}

// The data block: a row per point or pixel column, a blank line ending every line and band
// where a round failed (gnuplot draws nothing across it).
void DataBlock(const std::vector<PlotRow>& rows, bool reduced, std::ostringstream& script) {
  script << "$data << EOD\n";
  script.precision(9);
  for (const PlotRow& row : rows) {
    if (row.break_before) script << "\n";
    script << IsoRoundTime(row.seconds);
    for (std::size_t i = 0; i < row.low.size(); ++i) script << "\t" << row.low[i];
    if (reduced) {
      for (std::size_t i = 0; i < row.high.size(); ++i) script << "\t" << row.high[i];
    }
    script << "\n";
  }
  script << "EOD\n";
}

}  // namespace

// A line per signal, or for reduced rows a band between each column's least and greatest value
// with both edges drawn (a steady value is a band of no height) and dotted (a stretch of one
// column between failed rounds is no line).
std::string PlotScript(const PlotRequest& request, const std::vector<PlotRow>& rows, bool reduced) {
  std::ostringstream script;
  script << "set terminal pngcairo size " << request.width << "," << request.height
         << " font \"WenQuanYi Micro Hei,10\" noenhanced\n"
         << "set datafile separator \"\\t\"\n"
         << "set xdata time\nset timefmt \"%Y-%m-%dT%H:%M:%S\"\n"
         << "set format x \"%H:%M:%S\\n%Y-%m-%d\"\n"
         << "set xlabel \""
         << GnuplotText("local time" +
                        (request.utc_offset.empty() ? "" : " (UTC" + request.utc_offset + ")") +
                        (reduced ? ", least and greatest value per pixel column" : ""))
         << "\"\nset grid\nset rmargin 8\nset key outside top center horizontal\n";
  AxisLabels(request, script);
  DataBlock(rows, reduced, script);
  script << "plot";
  const std::size_t count = request.signals.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string title = "title \"" + GnuplotText(request.signals[i]) + "\"";
    const std::size_t low = i + 2, high = count + i + 2;
    // The axes come before the style: gnuplot takes them in that order only.
    const std::string axes = OnTheRight(request, i) ? " axes x1y2" : "";
    const std::string colour = " lc " + std::to_string(i + 1);
    script << (i == 0 ? " " : ", ");
    if (!reduced) {
      script << "$data using 1:" << low << axes << " with linespoints pt 7 ps 0.5 lw 2" << colour
             << " " << title;
    } else {
      script << "$data using 1:" << low << ":" << high << axes
             << " with filledcurves fs transparent solid 0.3 noborder" << colour << " " << title
             << ", $data using 1:" << low << axes << " with linespoints pt 7 ps 0.2 lw 1" << colour
             << " notitle"
             << ", $data using 1:" << high << axes << " with linespoints pt 7 ps 0.2 lw 1" << colour
             << " notitle";
    }
  }
  script << "\n";
  return script.str();
}

namespace {

// The first line gnuplot said, trimmed; "" when it said nothing.
std::string FirstLine(const std::string& path) {
  std::string said;
  if (FILE* in = std::fopen(path.c_str(), "r")) {
    char line[256];
    while (said.empty() && std::fgets(line, sizeof line, in) != nullptr) {
      said = line;
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      said.erase(0, said.find_first_not_of(' '));
    }
    std::fclose(in);
  }
  return said;
}

// A file in the temporary directory, removed with this object; `fd` is -1 when it could not be
// made, or once someone else took the descriptor.
struct TemporaryFile {
  std::string path;
  int fd = -1;
  bool made = false;
  explicit TemporaryFile(const char* what) {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/morla-history-" + what +
           "-XXXXXX";
    fd = mkstemp(path.data());
    made = fd >= 0;
  }
  ~TemporaryFile() {
    if (fd >= 0) close(fd);
    if (made) unlink(path.c_str());
  }
};

}  // namespace

std::vector<PlotRow> ReduceToColumns(const std::vector<PlotSample>& samples, int columns) {
  std::vector<PlotRow> rows;
  if (samples.empty()) return rows;
  columns = std::max(columns, 1);
  if (samples.size() <= static_cast<std::size_t>(columns)) {
    for (const PlotSample& s : samples) {
      rows.push_back(PlotRow{s.seconds, s.after_outage, s.values, s.values});
    }
    return rows;
  }
  long long first = samples.front().seconds, last = first;
  for (const PlotSample& s : samples) {
    first = std::min(first, s.seconds);
    last = std::max(last, s.seconds);
  }
  const double span = static_cast<double>(last - first + 1);
  long long column = -1, time_sum = 0, in_row = 0;
  const auto finish = [&] {
    // Summed from the first record's time, to stay far from a long long's end.
    if (in_row > 0) rows.back().seconds = first + time_sum / in_row;
  };
  for (const PlotSample& s : samples) {
    const long long at = static_cast<long long>((s.seconds - first) * columns / span);
    if (at != column || s.after_outage) {
      finish();
      rows.push_back(PlotRow{s.seconds, s.after_outage, s.values, s.values});
      column = at;
      time_sum = 0;
      in_row = 0;
    } else {
      PlotRow& row = rows.back();
      for (std::size_t i = 0; i < s.values.size(); ++i) {
        row.low[i] = std::min(row.low[i], s.values[i]);
        row.high[i] = std::max(row.high[i], s.values[i]);
      }
    }
    time_sum += s.seconds - first;
    ++in_row;
  }
  finish();
  return rows;
}

namespace {

// Starts gnuplot on the script at `script`, its messages into the file `messages` and its
// image into the pipe whose read end is `*image_fd`. False with `error` set when it cannot.
bool SpawnGnuplot(const std::string& script, const std::string& messages, pid_t* pid, int* image_fd,
                  std::string* error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot run gnuplot: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, messages.c_str(), O_WRONLY | O_TRUNC, 0);
  char name[] = "gnuplot";
  char* argv[] = {name, nullptr};
  const int spawned = posix_spawnp(pid, name, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    *error = std::string("cannot run gnuplot: ") + std::strerror(spawned) +
             (spawned == ENOENT ? " (Debian package gnuplot-nox)" : "");
    return false;
  }
  *image_fd = pipe_fds[0];
  return true;
}

// Copies what gnuplot writes into `image` until it ends, and waits for it; its exit status.
int CopyImage(pid_t pid, int image_fd, CheckedOutput& image) {
  char block[64 * 1024];
  bool written = true;
  for (;;) {
    const ssize_t n = read(image_fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After a failed write the rest is read all the same, so that gnuplot ends.
    if (written) written = image.Text(std::string(block, static_cast<std::size_t>(n)));
  }
  close(image_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool DrawPlot(const PlotRequest& request, const std::vector<PlotSample>& samples,
              CheckedOutput& image, std::string* error) {
  if (samples.empty()) {
    *error = "no records to plot in the chosen range";
    return false;
  }
  const std::vector<PlotRow> rows = ReduceToColumns(samples, request.width);
  const bool reduced = samples.size() > static_cast<std::size_t>(request.width);
  TemporaryFile script("plot"), messages("messages");
  if (script.fd < 0 || messages.fd < 0) {
    *error = std::string("cannot run gnuplot: no temporary file (") + std::strerror(errno) + ")";
    return false;
  }
  {
    CheckedOutput text(script.fd, script.path);
    script.fd = -1;  // the output closes it
    if (!text.Text(PlotScript(request, rows, reduced)) || !text.Finish()) {
      *error = text.error() + "; cannot run gnuplot";
      return false;
    }
  }
  // gnuplot writes the image on its standard output, and this writes it to the file, so that a
  // full disk is reported here with its reason (gnuplot ends well with an empty file).
  pid_t pid = -1;
  int image_fd = -1;
  if (!SpawnGnuplot(script.path, messages.path, &pid, &image_fd, error)) return false;
  if (CopyImage(pid, image_fd, image) != 0) {
    const std::string said = FirstLine(messages.path);
    *error =
        "gnuplot could not draw " + image.name() + ": " + (said.empty() ? "no reason given" : said);
    return false;
  }
  if (!image.Finish()) {
    *error = image.error() + "; the plot is not complete (" + Thousands(image.bytes_written()) +
             " bytes written)";
    return false;
  }
  if (image.bytes_written() == 0) {
    *error = "gnuplot could not draw " + image.name() + ": it gave no image (" +
             FirstLine(messages.path) + ")";
    return false;
  }
  return true;
}

}  // namespace morla_tools
