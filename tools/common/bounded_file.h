// The one reader of the files the tools are handed: settings, report settings, the config file,
// units, registers, fitted lists, cache, MQTT credentials and CA, the API's tokens, TLS keys and
// certificates, the web config and the page's files. Each is opened without blocking, must be a
// regular file, and is read up to a bound that holds whatever size the file claims (so
// /dev/zero, a FIFO or a huge file is refused, not waited on or read whole); a secret that
// others may read is refused as ssh refuses such a key. A byte-order mark at the start is
// dropped, never taken as part of a name or a secret.
#ifndef TOOLS_COMMON_BOUNDED_FILE_H_
#define TOOLS_COMMON_BOUNDED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace morla_tools {

enum class FileKind { kPlain, kSecret };

// The bound on the line files (units, registers, fitted lists, --signals): each is a few KiB,
// a register file with all 510 registers 20 KiB.
constexpr std::uintmax_t kMostLineFileBytes = std::uintmax_t{1} << 20;  // 1 MiB

// Why a bounded read failed; kNone when it did not.
enum class ReadRefusal { kNone, kCannotRead, kNotRegular, kTooLarge, kOpenToOthers };

// What a file of `mode` that is no regular file is: "a directory", "a FIFO", "a character
// device", "a block device", "a socket", "a special file".
std::string KindOfFile(unsigned mode);

// "4 MiB", "512 KiB", "100 bytes".
std::string SizeText(std::uintmax_t bytes);

// The bytes of the file at `path`, at most `most`, into `text`; on failure `reason` says why in
// a few words ("it is a FIFO, not a regular file", "it is larger than 4 MiB", "open to others
// (mode 0644); give it mode 0600 or 0400", strerror's text). A kSecret file must give no access
// to its group or others. The byte-order mark is kept: a caller that takes text drops it.
ReadRefusal ReadBounded(const std::string& path, FileKind kind, std::uintmax_t most,
                        std::string* text, std::string* reason);

// The text of the file at `path`, at most `most` bytes, without a leading byte-order mark; `what`
// names it in the one-line reason ("token file").
bool ReadBoundedFile(const std::string& path, const char* what, FileKind kind, std::size_t most,
                     std::string* text, std::string* error);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_BOUNDED_FILE_H_
