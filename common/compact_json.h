// The one compact JSON writer: the data document that command 801 hands out and every line a
// host writes about it use the same form.
#ifndef COMMON_COMPACT_JSON_H_
#define COMMON_COMPACT_JSON_H_

#include <json/value.h>
#include <json/writer.h>

#include <string>

namespace morla {

// `value` as compact JSON text: no white space, UTF-8 as it is (not escaped), doubles with 17
// significant digits so that they read back to the same value.
inline std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 17;
  return Json::writeString(builder, value);
}

}  // namespace morla

#endif  // COMMON_COMPACT_JSON_H_
