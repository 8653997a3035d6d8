// Small helpers the tools share for their command lines, and the face they all show: -h/--help and
// --version worded alike, both answered on standard output with status 0.
#ifndef TOOLS_COMMON_CLI_SUPPORT_H_
#define TOOLS_COMMON_CLI_SUPPORT_H_

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

namespace morla_tools {

// Exit status of a tool: 1 for a failure of the run, 2 for arguments it cannot use.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "morla-sim 1.0.0": what --version prints.
inline std::string VersionLine(const std::string& tool) {
#ifdef MORLA_VERSION
  return tool + " " MORLA_VERSION;
#else
  return tool;
#endif
}

// Flushes standard output: "" when it took everything written to it, else why not (a full
// device). Read right after the failed write, whose errno still stands.
inline std::string StandardOutputFailure() {
  std::cout.flush();
  if (std::cout) return std::string();
  return errno != 0 ? std::strerror(errno) : "write failed";
}

// 0 when standard output took everything written to it; else kExitFailure, after one line on
// standard error naming `tool`: informational output that is lost is not a success.
inline int StandardOutputStatus(const std::string& tool) {
  const std::string failure = StandardOutputFailure();
  if (failure.empty()) return 0;
  std::cerr << tool << ": cannot write standard output: " << failure << std::endl;
  return kExitFailure;
}

// Gives `app` the tools' -h/--help and --version.
inline void AddStandardFlags(CLI::App& app) {
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", VersionLine(app.get_name()), "print the version and exit");
}

// Answers the --help or --version that `error` calls for and returns true, with the status to
// exit with in `status` (1 when standard output could not take it); false for any other parse
// error.
inline bool AnswerStandardFlag(const CLI::App& app, const CLI::ParseError& error, int* status) {
  if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr) {
    std::cout << app.help() << std::flush;
  } else if (dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr) {
    std::cout << VersionLine(app.get_name()) << std::endl;
  } else {
    return false;
  }
  *status = StandardOutputStatus(app.get_name());
  return true;
}

// A plain decimal integer between `min` and `max`, the whole text: "12x", "", " 1" and "+1" are
// refused. The one number reader of the tools.
inline bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  int64_t parsed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (error != std::errc() || stop != end || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// `text` cut to a readable length for an error line, at a character boundary, with its length:
// "aaaa… (10485760 bytes)". Lines, tabs and other control characters are shown as '?'.
inline std::string Shortened(const std::string& text, std::size_t longest = 80) {
  std::size_t cut = text.size();
  if (cut > longest) {
    cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string shown = text.substr(0, cut);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (cut == text.size()) return shown;
  return shown + "… (" + std::to_string(text.size()) + " bytes)";
}

// `text` in single quotes for an error line, cut as Shortened cuts it: "'aaaa…' (10485760
// bytes)".
inline std::string Quoted(const std::string& text) {
  const std::string shown = Shortened(text);
  const std::size_t cut = shown.rfind("… (");
  if (cut == std::string::npos || text.size() <= 80) return "'" + shown + "'";
  return "'" + shown.substr(0, cut + 3) + "'" + shown.substr(cut + 3);
}

// False when `path` names something other than a regular file (a FIFO, a directory, a device),
// which a tool refuses instead of blocking in open() or reading forever.
inline bool RegularOrMissing(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// The length of the UTF-8 sequence at `text[at]`, 0 when none starts there (a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF).
inline std::size_t Utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

inline bool ValidUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Sequence(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// `text` with each byte that starts no UTF-8 sequence replaced by U+FFFD.
inline std::string Utf8Replaced(const std::string& text) {
  if (ValidUtf8(text)) return text;
  std::string replaced;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Sequence(text, at);
    if (length == 0) {
      replaced += "\xEF\xBF\xBD";
      ++at;
    } else {
      replaced.append(text, at, length);
      at += length;
    }
  }
  return replaced;
}

// A parity letter of a serial line.
inline bool ParseParity(const std::string& text, char* parity) {
  if (text != "N" && text != "E" && text != "O") return false;
  *parity = text[0];
  return true;
}

}  // namespace morla_tools

#endif  // TOOLS_COMMON_CLI_SUPPORT_H_
