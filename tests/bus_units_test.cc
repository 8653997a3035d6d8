// The units on one bus as both tools take them: descriptions, units files and their refusals.
#include "tools/common/bus_units.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/work_dir.h"

namespace morla_test {
namespace {

using morla_tools::UnitDescription;
using morla_tools::UnitKey;

const std::vector<UnitKey> kKeys = {
    {"registers", false, "the unit's registers"},
    {"fault", true, "a fault"},
};

TEST(UnitDescription, DescriptionsGiveTheSlaveAndItsSettingsInOrder) {
  struct Case {
    const char* name;
    const char* text;
    int slave;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  const Case cases[] = {
      {"slave alone", "3", 3, {}},
      {"highest slave", "247", 247, {}},
      {"one key", "2:registers=u2.txt", 2, {{"registers", "u2.txt"}}},
      {"value with colons", "3:fault=drop:1", 3, {{"fault", "drop:1"}}},
      {"repeated key",
       "4:fault=echo,fault=delay:9,registers=a:b",
       4,
       {{"fault", "echo"}, {"fault", "delay:9"}, {"registers", "a:b"}}},
  };
  for (const Case& c : cases) {
    UnitDescription unit;
    std::string error;
    ASSERT_TRUE(morla_tools::ParseUnitDescription(c.text, kKeys, &unit, &error))
        << c.name << ": " << error;
    EXPECT_EQ(unit.slave, c.slave) << c.name;
    EXPECT_EQ(unit.settings, c.settings) << c.name;
  }
}

TEST(UnitDescription, UnusableDescriptionsAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"no slave", "", "slave address '' is not 1 to 247"},
      {"broadcast", "0", "slave address '0' is not 1 to 247"},
      {"reserved", "248:registers=a", "slave address '248' is not 1 to 247"},
      {"signed", "+2", "slave address '+2' is not 1 to 247"},
      {"unknown key", "2:speed=9", "unknown key 'speed' (takes registers, fault)"},
      {"bare word", "2:registers", "'registers' is not KEY=VALUE"},
      {"empty setting", "2:registers=a,", "'' is not KEY=VALUE"},
      {"key twice", "2:registers=a,registers=b", "'registers' given twice"},
  };
  for (const auto& c : cases) {
    UnitDescription unit;
    std::string error;
    EXPECT_FALSE(morla_tools::ParseUnitDescription(c.text, kKeys, &unit, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(UnitDescription, UnitsFileNamesItsBadLineAndSlavesMustDiffer) {
  ScopedWorkDir dir("units", false);
  const std::string path = dir.path() + "/units";
  dir.Write("units", "\xEF\xBB\xBF# the bus of room 2\r\n1\r\n\n  2:fault=drop:5  # flaky\n");
  std::vector<UnitDescription> units;
  std::string error;
  ASSERT_TRUE(morla_tools::ReadUnitsFile(path, kKeys, &units, &error)) << error;
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1].slave, 2);
  EXPECT_EQ(*units[1].Find("fault"), "drop:5");
  EXPECT_EQ(units[1].origin, path + ":4");
  EXPECT_TRUE(morla_tools::CheckDistinctSlaves(units, &error)) << error;

  std::ofstream(path, std::ios::app) << "2:registers=x\n";
  units.clear();
  ASSERT_TRUE(morla_tools::ReadUnitsFile(path, kKeys, &units, &error)) << error;
  EXPECT_FALSE(morla_tools::CheckDistinctSlaves(units, &error));
  EXPECT_EQ(error, "slave address 2 given twice (" + path + ":5)");

  std::ofstream(path, std::ios::app) << "7:colour=red\n";
  units.clear();
  EXPECT_FALSE(morla_tools::ReadUnitsFile(path, kKeys, &units, &error));
  EXPECT_EQ(error, path + ":6: unknown key 'colour' (takes registers, fault)");
  EXPECT_FALSE(morla_tools::ReadUnitsFile(dir.path() + "/none", kKeys, &units, &error));
  EXPECT_EQ(error, "cannot read units file " + dir.path() + "/none: No such file or directory");
}

}  // namespace
}  // namespace morla_test
