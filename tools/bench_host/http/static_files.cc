#include "tools/bench_host/http/static_files.h"

#include <cstring>

#include "tools/common/bounded_file.h"

namespace morla_tools {
namespace {

struct FileType {
  const char* extension;
  const char* type;
};

// clang-format off
constexpr FileType kFileTypes[] = {
    // extension  type
    {".html",     "text/html; charset=utf-8"},
    {".js",       "text/javascript; charset=utf-8"},
    {".mjs",      "text/javascript; charset=utf-8"},
    {".css",      "text/css; charset=utf-8"},
    {".json",     "application/json"},
    {".svg",      "image/svg+xml"},
    {".png",      "image/png"},
    {".ico",      "image/vnd.microsoft.icon"},
    {".woff2",    "font/woff2"},
    {".txt",      "text/plain; charset=utf-8"},
    {".map",      "application/json"},
};
// clang-format on

const char* TypeOf(const std::string& path) {
  for (const FileType& row : kFileTypes) {
    const std::size_t length = std::strlen(row.extension);
    if (path.size() > length && path.compare(path.size() - length, length, row.extension) == 0) {
      return row.type;
    }
  }
  return nullptr;
}

HttpAnswer NotFound() {
  HttpAnswer answer;
  answer.status = 404;
  answer.type = "text/plain; charset=utf-8";
  answer.body = "not found\n";
  return answer;
}

}  // namespace

bool IsSafeRelativePath(const std::string& relative) {
  if (relative.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string segment = relative.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void AddPageHeaders(HttpAnswer* answer) {
  answer->headers.push_back(
      {"Content-Security-Policy",
       "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"});
  answer->headers.push_back({"Referrer-Policy", "no-referrer"});
  answer->headers.push_back({"X-Frame-Options", "DENY"});
  answer->headers.push_back({"Cache-Control", "no-cache"});
}

HttpAnswer StaticFiles::Answer(const std::string& relative) const {
  const char* type = TypeOf(relative);
  if (type == nullptr || !IsSafeRelativePath(relative)) return NotFound();
  HttpAnswer answer;
  std::string error;
  if (!ReadBoundedFile(root_ + "/" + relative, "page file", FileKind::kPlain, kMostFileBytes,
                       &answer.body, &error)) {
    return NotFound();
  }
  answer.type = type;
  AddPageHeaders(&answer);
  return answer;
}

}  // namespace morla_tools
