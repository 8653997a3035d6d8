// Numbers as the tools print them: a value the unit's software keeps in single precision is shown
// as the shortest decimal text that reads back as the same single-precision value (24.3, never
// 24.299999237060547). The module's own document keeps its own number texts.
#ifndef TOOLS_COMMON_NUMBER_TEXT_H_
#define TOOLS_COMMON_NUMBER_TEXT_H_

#include <json/value.h>

#include <string>

namespace morla_tools {

// The shortest decimal text of `value` narrowed to single precision: "24.3", "24", "-0.5",
// "1e+10"; "nan" and "inf" as they are.
std::string NumberText(double value);
// NumberText(value) appended to `text`, without a string of its own (for long exports).
void AppendNumberText(double value, std::string* text);

// The double nearest to NumberText(value), for a JSON value that ToolJson writes as that text.
double ReadableNumber(double value);

// The significant digits ToolJson writes a double with: a float's shortest text has at most 9,
// which a double keeps through 15.
constexpr unsigned kJsonPrecision = 15;

// `value` as one compact JSON line of a tool: UTF-8 as it is (a byte that is no UTF-8 becomes
// U+FFFD), doubles with 15 significant digits, so that a ReadableNumber is written as its
// NumberText and a whole number as "N.0".
std::string ToolJson(const Json::Value& value);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_NUMBER_TEXT_H_
