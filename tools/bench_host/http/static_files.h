// The page's files under a root folder, as the HTTP server answers GET /, /static/... and
// /javascript/...: a path with an empty, "." or ".." segment, a NUL or a backslash is never
// looked up (so nothing outside the root is reached by name), and only regular files of the
// types in the table are sent. Immutable after construction; any thread.
#ifndef TOOLS_BENCH_HOST_HTTP_STATIC_FILES_H_
#define TOOLS_BENCH_HOST_HTTP_STATIC_FILES_H_

#include <string>

#include "tools/bench_host/http/http_server.h"

namespace morla_tools {

class StaticFiles {
 public:
  // The largest file sent; the page's largest library is a few hundred KiB.
  static constexpr std::size_t kMostFileBytes = 8 << 20;

  explicit StaticFiles(std::string root) : root_(std::move(root)) {}

  // The file at `relative` ("index.html", "static/app.js") under the root, or 404.
  HttpAnswer Answer(const std::string& relative) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Whether `relative` is a path StaticFiles looks up: segments of printable characters, none of
// them empty, "." or "..".
bool IsSafeRelativePath(const std::string& relative);

// The page's headers: scripts, styles and requests from the page's own origin only, no framing,
// no sniffing of types, no referrer.
void AddPageHeaders(HttpAnswer* answer);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_STATIC_FILES_H_
