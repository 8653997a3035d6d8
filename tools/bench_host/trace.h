// The trace of a bench host: every call that the module makes into its host, one JSON object a
// line, {"call": NAME, "args": [...]}, the arguments in the order of the operation's signature.
// Each line is flushed as it is written, so a trace of a killed host is complete up to its end.
#ifndef TOOLS_BENCH_HOST_TRACE_H_
#define TOOLS_BENCH_HOST_TRACE_H_

#include <json/value.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "common/compact_json.h"

namespace morla_tools {

class Trace {
 public:
  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Creates (or empties) the trace file. Returns false with a reason.
  bool Open(const std::string& path, std::string* error);

  // Writes one call; `args` is a JSON array. Does nothing while no file is open.
  void Call(const char* name, const Json::Value& args);

  // Lowercase hexadecimal of `length` bytes.
  static std::string Hex(const unsigned char* bytes, std::size_t length);

 private:
  std::FILE* file_ = nullptr;
};

// Compact JSON text of `value`: the module's own writer, so the trace and the document agree.
using morla::CompactJson;

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_TRACE_H_
