#include "tools/bench_host/trace.h"

#include <cerrno>
#include <cstring>

namespace morla_tools {

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Trace::Open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Trace::Call(const char* name, const Json::Value& args) {
  if (file_ == nullptr) return;
  // Written by hand around the two members so that "call" comes first, as a reader expects.
  const std::string line =
      "{\"call\":" + CompactJson(Json::Value(name)) + ",\"args\":" + CompactJson(args) + "}\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

std::string Trace::Hex(const unsigned char* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace morla_tools
