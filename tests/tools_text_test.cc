// What the bench host reads and writes as text, in the process: numbers as the unit's
// single-precision values read, UTF-8 checked and repaired, and the settings mode read from the
// settings value as the loaded module itself reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/settings.h"
#include "presentation/signal_rows.h"
#include "tests/support/stdout_capture.h"
#include "tools/bench_host/cli/input_files.h"
#include "tools/common/cli_support.h"
#include "tools/common/module_loader.h"
#include "tools/common/number_text.h"

namespace morla_test {
namespace {

TEST(NumberText, ShortestTextThatReadsBackAsTheSameFloat) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {static_cast<float>(243) / 10.0f, "24.3"},  // 24.299999237060547 widened
      {static_cast<float>(237) / 10.0f, "23.7"},
      {24.0, "24"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {6553.5, "6553.5"},
      {static_cast<float>(65535) / 1000.0f, "65.535"},
      {1e10, "1e+10"},
      {16777217.0, "16777216"},  // past float's whole numbers: the float it narrows to
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morla_tools::NumberText(c.value), c.text) << c.value;
    EXPECT_EQ(std::strtof(c.text, nullptr), static_cast<float>(c.value)) << c.text;
  }
  EXPECT_EQ(morla_tools::NumberText(std::nan("")), "nan");
  EXPECT_EQ(morla_tools::NumberText(-1e300), "-inf");
}

// Every word a register of scale 10 or 100 can hold shows as its decimal reading, the digits the
// unit's display shows, and as JSON the same text.
TEST(NumberText, EveryScaledRegisterWordReadsAsItsDecimals) {
  for (const int divisor : {10, 100}) {
    for (int word = 0; word <= 65535; ++word) {
      const double value = morla::ConvertWord(static_cast<uint16_t>(word), divisor);
      std::string expected = std::to_string(word / divisor);
      std::string decimals = std::to_string(word % divisor);
      if (divisor == 100 && decimals.size() == 1) decimals = "0" + decimals;
      while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
      if (!decimals.empty()) expected += "." + decimals;
      ASSERT_EQ(morla_tools::NumberText(value), expected) << word << " / " << divisor;
      const std::string json = morla_tools::ToolJson(morla_tools::ReadableNumber(value));
      ASSERT_EQ(json, expected.find('.') == std::string::npos ? expected + ".0" : expected)
          << word << " / " << divisor;
    }
  }
}

TEST(Utf8Text, InvalidBytesAreFoundAndReplacedOneByOne) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string replaced;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ASCII", "abc", true, "abc"},
      {"Chinese", "温度设定点", true, "温度设定点"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"stray bytes",
       "a\xff\xfe"
       "b",
       false, "a" + fffd + fffd + "b"},
      {"sequence cut at the end", "b\xc3", false, "b" + fffd},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", false, fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"lead byte before ASCII",
       "\xE6"
       "a",
       false, fffd + "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morla_tools::ValidUtf8(c.text), c.valid) << c.name;
    EXPECT_EQ(morla_tools::Utf8Replaced(c.text), c.replaced) << c.name;
    EXPECT_TRUE(morla_tools::ValidUtf8(morla_tools::Utf8Replaced(c.text))) << c.name;
  }
  // A JSON line of the tools is UTF-8 whatever its strings held.
  Json::Value line(Json::objectValue);
  line["name"] = "a\xff";
  EXPECT_EQ(morla_tools::ToolJson(line), "{\"name\":\"a" + fffd + "\"}");
}

// The settings mode the host takes for the form of start and stop, against the mode the loaded
// module logs for the same settings value.
TEST(SettingsModeText, HostReadsTheModeAsTheModuleDoes) {
  const char* path = std::getenv("MORLA_MODULE");
  ASSERT_NE(path, nullptr) << "MORLA_MODULE names the built morla.so";
  morla_tools::LoadedModule module;
  std::string error;
  ASSERT_NE(module.Load(path, &error), nullptr) << error;
  const char* cases[] = {
      R"({"appSetting": {"b_mode": "3"}})",
      R"({"appSetting": {"b_mode": 5}})",
      R"({"appSetting": {"b_mode": 5.9}})",
      R"({"appSetting": {"b_mode": -3.5}})",
      R"({"appSetting": {"b_mode": true}})",
      R"({"appSetting": {"b_mode": false}})",
      R"({"appSetting": {"b_mode": "5abc"}})",
      R"({"appSetting": {"b_mode": " 3"}})",
      R"({"appSetting": {"b_mode": "abc"}})",
      R"({"appSetting": {"b_mode": ""}})",
      R"({"appSetting": {"b_mode": 4294967295}})",
      R"({"appSetting": {"b_mode": "-99999999999"}})",
      R"({"appSetting": {"b_mode": 1e300}})",
      R"({"appSetting": {"b_mode": null}})",
      R"({"appSetting": {}})",
      R"({"appSetting": "5"})",
      R"({"appSetting": [5]})",
      R"({})",
  };
  for (const char* text : cases) {
    Json::Value settings;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text, text + std::strlen(text), &settings, &errors)) << text;
    const std::unique_ptr<SPModbus> device = module.CreateDevice();
    ASSERT_NE(device, nullptr);
    std::string log;
    // The settings of other modes than the file mode are read too, and may fail; the mode is
    // logged first.
    log = CaptureStdout([&] {
      try {
        device->InitSetting(settings);
      } catch (const std::exception&) {
      }
    });
    const std::string mark = " b_mode_:";
    const std::size_t at = log.find(mark);
    const int module_mode =
        at == std::string::npos ? morla::kFileMode : std::atoi(log.c_str() + at + mark.size());
    EXPECT_EQ(morla_tools::SettingsMode(settings), module_mode) << text << "\n" << log;
  }
}

}  // namespace
}  // namespace morla_test
