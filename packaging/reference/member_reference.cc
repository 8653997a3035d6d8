// Writes the reference of the data document's members for integrators: the document the module
// itself builds from a record of zeros gives the members, in its order, and their JSON types;
// the register tables give each named member's register, scale, unit and states; the gloss
// table its English meaning. Run at build time, so the file always matches the module shipped.
//   member-reference MODULE OUTPUT.json
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/contract.h"
#include "tools/common/module_loader.h"
#include "tools/common/signal_glosses.h"
#include "tools/common/unit_registers.h"

namespace {

const char* TypeOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return "string";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "number";
    case Json::booleanValue:
      return "boolean";
    case Json::arrayValue:
      return "array";
    case Json::objectValue:
      return "object";
    default:
      return "null";
  }
}

// The members the device adds to the registers' own.
struct OwnMember {
  const char* name;
  const char* gloss;
};
// clang-format off
constexpr OwnMember kOwnMembers[] = {
    // name          gloss
    {"AlertArray",   "each alarm's state of the round, by alarm name"},
    {"更新时间",     "local time of the round, year-month-day hour:minute:second unpadded"},
};
// clang-format on

// One member's row: its name and type always, the rest where the tables know them (null else).
Json::Value Row(const std::string& name, const Json::Value& value) {
  Json::Value row(Json::objectValue);
  row["name"] = name;
  row["type"] = TypeOf(value);
  row["register"] = Json::Value::null;
  row["scale"] = Json::Value::null;
  row["unit"] = Json::Value::null;
  const morla_tools::NamedRegister* named = morla_tools::FindNamedRegister(name);
  if (named != nullptr) {
    row["register"] = named->reg;
    // The document shows word / divisor: 0.1 for tenths, written as the division says it.
    if (named->divisor != 0) row["scale"] = "1/" + std::to_string(named->divisor);
    if (const char* unit = morla_tools::NumericUnitOf(name)) row["unit"] = unit;
    row["kind"] = named->alarm ? "alarm" : named->texts != nullptr ? "state" : "value";
    if (named->texts != nullptr) {
      Json::Value& states = row["states"] = Json::Value(Json::objectValue);
      for (int i = 0; i < named->texts->count; ++i) {
        const morla::EnumText& text = named->texts->texts[i];
        states[std::to_string(text.raw)] = text.text;
      }
    }
  }
  std::string_view gloss = morla_tools::GlossOf(name);
  for (const OwnMember& own : kOwnMembers) {
    if (name == own.name) gloss = own.gloss;
  }
  row["gloss"] = gloss.empty() ? Json::Value::null : Json::Value(std::string(gloss));
  return row;
}

bool Parse(const char* text, std::size_t length, Json::Value* document) {
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  return reader->parse(text, text + length, document, &errors);
}

// The members in register order, then those of no register by name.
std::vector<std::string> MemberOrder(const Json::Value& document) {
  std::vector<std::string> order;
  for (const morla_tools::NamedRegister& named : morla_tools::NamedRegisters()) {
    if (document.isMember(named.name)) order.emplace_back(named.name);
  }
  for (const std::string& name : document.getMemberNames()) {
    if (morla_tools::FindNamedRegister(name) == nullptr) order.push_back(name);
  }
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: member-reference MODULE OUTPUT.json\n";
    return 2;
  }
  // The module's diagnostic lines are not the reference.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  morla_tools::LoadedModule module;
  std::string error;
  SPModbus* device = module.Load(argv[1], &error);
  if (device == nullptr) {
    std::cerr << "member-reference: " << error << "\n";
    return 1;
  }
  const std::vector<unsigned char> zeros(morla::kRecordBytes, 0);
  std::vector<char> text(morla::kDocumentTextCapacity);
  int length = 0;
  Json::Value document;
  if (device->LoadFromCache(zeros.data(), static_cast<int>(zeros.size())) != 1 ||
      device->DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                              static_cast<int>(text.size()), length) != morla::kCommandDone ||
      !Parse(text.data(), static_cast<std::size_t>(length), &document) || !document.isObject()) {
    std::cerr << "member-reference: the module gave no document for a record of zeros\n";
    return 1;
  }
  // One member a line, each compact, so that the file reads and greps as a table.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::ofstream out(argv[2], std::ios::trunc);
  out << "{\"record_code\": " << morla::kRecordCode << ", \"record_bytes\": " << morla::kRecordBytes
      << ", \"members\": [\n";
  const std::vector<std::string> order = MemberOrder(document);
  for (std::size_t i = 0; i < order.size(); ++i) {
    out << "  " << Json::writeString(builder, Row(order[i], document[order[i]]))
        << (i + 1 < order.size() ? ",\n" : "\n");
  }
  out << "]}\n";
  out.close();
  if (!out) {
    std::cerr << "member-reference: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
