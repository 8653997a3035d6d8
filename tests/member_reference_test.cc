// The reference of the document's members that morla-dev installs: written by the module itself
// at build time, it must list every member once, each with what an integrator reads it by.
#include <gmock/gmock.h>
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "presentation/document.h"
#include "tests/tools_fixture.h"

namespace morla_test {
namespace {

TEST(MemberReference, ListsEveryDocumentMemberOnceWithItsRegisterScaleAndGloss) {
  std::ifstream in(Env("MORLA_MEMBER_REFERENCE"));
  Json::Value reference;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &reference, &errors)) << errors;
  EXPECT_EQ(reference["record_code"].asInt(), 5156);
  EXPECT_EQ(reference["record_bytes"].asInt(), 1031);
  const Json::Value& members = reference["members"];
  ASSERT_EQ(members.size(), static_cast<unsigned>(morla::kDocumentSlots));
  std::set<std::string> names;
  for (const Json::Value& m : members) {
    const std::string name = m["name"].asString();
    EXPECT_TRUE(names.insert(name).second) << name << " twice";
    EXPECT_TRUE(m["gloss"].isString()) << name << " has no gloss";
    EXPECT_THAT(m["type"].asString(), ::testing::AnyOf("number", "string", "object")) << name;
  }
  // Rows whose facts are known from the register map.
  struct Case {
    const char* name;
    int reg;
    const char* scale;
    const char* unit;
  };
  const Case cases[] = {
      {"1#回风温度", 256, "1/10", "°C"},
      {"软件版本", 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Json::Value* row = nullptr;
    for (const Json::Value& m : members) {
      if (m["name"].asString() == c.name) row = &m;
    }
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ((*row)["register"].asInt(), c.reg) << c.name;
    EXPECT_EQ((*row)["scale"].isNull() ? "" : (*row)["scale"].asString(), c.scale ? c.scale : "")
        << c.name;
    EXPECT_EQ((*row)["unit"].isNull() ? "" : (*row)["unit"].asString(), c.unit ? c.unit : "")
        << c.name;
  }
  EXPECT_EQ(members[members.size() - 1]["name"].asString(), "更新时间");
}

}  // namespace
}  // namespace morla_test
