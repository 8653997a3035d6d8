#include "tools/bench_host/link/trace.h"

#include <cerrno>
#include <cstring>

#include "tools/common/cli_support.h"

namespace morla_tools {

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Trace::Healthy(std::string* error) const {
  if (errno_ == 0) return true;
  *error = "cannot write the trace " + path_ + ": " + std::strerror(errno_) +
           " (calls written before: " + std::to_string(calls_) + ")";
  return false;
}

bool Trace::Close(std::string* error) {
  if (file_ != nullptr) {
    errno = 0;
    if (std::fclose(file_) != 0 && errno_ == 0) errno_ = errno != 0 ? errno : EIO;
    file_ = nullptr;
  }
  return Healthy(error);
}

bool Trace::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void Trace::Call(const char* name, const Json::Value& args) {
  if (file_ == nullptr || errno_ != 0) return;
  // Written by hand around the two members so that "call" comes first, as a reader expects.
  std::string line =
      "{\"call\":" + CompactJson(Json::Value(name)) + ",\"args\":" + CompactJson(args);
  if (unit_ != 0) line += ",\"unit\":" + std::to_string(unit_);
  line += "}\n";
  // Names from the INI file and the settings reach the calls as the files held them: a byte
  // that starts no UTF-8 sequence becomes U+FFFD, as in the host's lines, so that every trace
  // line is JSON.
  line = Utf8Replaced(line);
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    errno_ = errno != 0 ? errno : EIO;
    return;
  }
  ++calls_;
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
