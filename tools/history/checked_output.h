// A file or stream that morla-history writes, every write checked: the bytes go out in large
// blocks through write(2), and a failed write, a short write that cannot be completed, or a
// failed close is kept as a one-line reason that names the file. Counts the rows that reached
// the file whole, so that a failure can say how much of the export is there. Single-threaded;
// owns the descriptor it is given and closes it in Finish (or the destructor).
#ifndef TOOLS_HISTORY_CHECKED_OUTPUT_H_
#define TOOLS_HISTORY_CHECKED_OUTPUT_H_

#include <memory>
#include <string>
#include <vector>

namespace morla_tools {

class CheckedOutput {
 public:
  // `fd` open for writing; `name` is how messages call it ("out.csv", "standard output").
  CheckedOutput(int fd, std::string name);
  ~CheckedOutput();
  CheckedOutput(const CheckedOutput&) = delete;
  CheckedOutput& operator=(const CheckedOutput&) = delete;

  // Opens `path` for writing (created or truncated); null with the system's reason in `error`.
  static std::unique_ptr<CheckedOutput> Open(const std::string& path, std::string* error);

  // Adds text that is not a row (a header, image bytes); false once a write has failed.
  bool Text(const std::string& text);
  // Adds one whole row, its line end included; false once a write has failed.
  bool Row(const std::string& text);
  // Writes what is buffered and closes the descriptor; false with error() set on failure.
  bool Finish();

  // "cannot write out.csv: No space left on device", or "" while every write succeeded.
  const std::string& error() const { return error_; }
  // Rows and bytes that reached the file.
  long long rows_written() const { return rows_written_; }
  long long bytes_written() const { return bytes_written_; }
  const std::string& name() const { return name_; }

 private:
  bool Flush();
  void Fail(int error_number);

  int fd_;
  std::string name_;
  std::string buffer_;
  std::vector<std::size_t> row_ends_;  // where each buffered row ends in buffer_
  long long rows_written_ = 0;
  long long bytes_written_ = 0;
  std::string error_;
};

// `n` with thousands separators, as the messages show counts: 50677 -> "50,677".
std::string Thousands(long long n);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_CHECKED_OUTPUT_H_
