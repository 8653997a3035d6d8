#include "tools/common/number_text.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "tools/common/cli_support.h"

namespace morla_tools {

void AppendNumberText(double value, std::string* text) {
  const float narrowed = static_cast<float>(value);
  if (std::isnan(narrowed)) {
    text->append("nan");
  } else if (std::isinf(narrowed)) {
    text->append(narrowed < 0 ? "-inf" : "inf");
  } else {
    char digits[32];  // the longest shortest float text, "-1.17549435e-38", is 15
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, narrowed);
    text->append(digits, end.ptr);
  }
}

std::string NumberText(double value) {
  std::string text;
  AppendNumberText(value, &text);
  return text;
}

double ReadableNumber(double value) {
  const float narrowed = static_cast<float>(value);
  if (!std::isfinite(narrowed)) return value;
  return std::strtod(NumberText(value).c_str(), nullptr);
}

std::string ToolJson(const Json::Value& value) {
  // A writer reads its settings from the builder's JSON object when made: each thread makes its
  // own once instead of one for every line.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = kJsonPrecision;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream text;
  writer->write(value, &text);
  // Bytes that are no UTF-8 (a path, a unit's text) would make the line no JSON text: they are
  // never part of JSON's own syntax, so each is replaced where it stands.
  return Utf8Replaced(text.str());
}

}  // namespace morla_tools
