// The trace of a bench host: every call that the module makes into its host, one JSON object a
// line, {"call": NAME, "args": [...]}, the arguments in the order of the operation's signature.
// Each line is flushed as it is written, so a trace of a killed host is complete up to its end.
// A write that fails is kept, not thrown (the calls come from inside the module): the host asks
// Healthy and ends the run. With several units on the line each call also names the unit whose
// turn it is, {..., "unit": N}.
#ifndef TOOLS_BENCH_HOST_LINK_TRACE_H_
#define TOOLS_BENCH_HOST_LINK_TRACE_H_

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

  // Writes one call; `args` is a JSON array. Does nothing while no file is open, or after a
  // write failed.
  void Call(const char* name, const Json::Value& args);
  // The unit whose calls follow (its slave address), 0 for a run of one untold unit.
  void set_unit(int slave) { unit_ = slave; }

  // False with "cannot write the trace FILE: REASON (calls written before: N)" once a write
  // failed.
  bool Healthy(std::string* error) const;
  // Closes the file; false with the reason when a write or the close failed.
  bool Close(std::string* error);

  // Lowercase hexadecimal of `length` bytes.
  static std::string Hex(const unsigned char* bytes, std::size_t length);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  long calls_ = 0;  // written whole
  int errno_ = 0;   // of the first write that failed
  int unit_ = 0;
};

// Compact JSON text of `value`: the module's own writer, so the trace and the document agree.
using morla::CompactJson;

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_LINK_TRACE_H_
