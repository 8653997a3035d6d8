// Reading the small files a host user hands in beside the options: the API's token list, TLS
// keys and certificates, the metrics web config. Each is opened without blocking, must be a
// regular file, and is read up to a bound (so /dev/zero, a FIFO or a huge file is refused, not
// waited on); a secret that others may read is refused as ssh refuses such a key. A byte-order
// mark at the start is dropped, never taken as part of a name or a secret.
#ifndef TOOLS_BENCH_HOST_CLI_SECRET_FILE_H_
#define TOOLS_BENCH_HOST_CLI_SECRET_FILE_H_

#include <cstddef>
#include <string>

namespace morla_tools {

enum class FileKind { kPlain, kSecret };

// The text of the file at `path`, at most `most` bytes; `what` names it in the one-line reason
// ("token file"). A kSecret file must give no access to its group or others.
bool ReadBoundedFile(const std::string& path, const char* what, FileKind kind, std::size_t most,
                     std::string* text, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_CLI_SECRET_FILE_H_
