// The host check end to end: it passes the framework stand-in with the module, and against a
// framework that cannot carry the module it names the first mismatch in one line.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/tool_process.h"
#include "tests/tools_fixture.h"

namespace morla_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostCheckToolTest : public ToolsTest {
 protected:
  ToolRun Check(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--module", Env("MORLA_MODULE")};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("MORLA_HOST_CHECK", all);
  }
};

TEST_F(HostCheckToolTest, TheStandInCarriesTheModule) {
  const ToolRun run = Check({Env("MORLA_FRAMEWORK")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("the framework has each"));
  EXPECT_THAT(
      run.out,
      HasSubstr(
          "layout: 9 framework classes, each virtual table with the module's slots in its order"));
  EXPECT_THAT(run.out, HasSubstr("get_providers gives 1 provider\nhost check: passed\n"));
  EXPECT_EQ(run.err, "");
}

TEST_F(HostCheckToolTest, AFrameworkThatCannotCarryTheModuleFailsInOneLine) {
  WriteFile(Path("not-a-library.so"), "text\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* failure;  // the one line on standard error, after "morla-host-check: failed: "
    const char* out;      // a line of standard output, or ""
  };
  const std::string swapped = Env("MORLA_HOST_CHECK_FIXTURES") + "/";
  const Case cases[] = {
      // Two operations exchanged: every symbol is there and every table has its size, but the
      // module would call one through the other's slot.
      {"busy and stalled exchanged",
       {swapped + "libswapped_busy_stalled.so"},
       "the framework's class layout differs from the module's: SMDSPDevice: slot 25 holds "
       "SMDSPDevice::IsStalled() (_ZN11SMDSPDevice9IsStalledEv), the module expects "
       "IsProcessing() (and 1 more)\n",
       "layout: SPModbus: slot 25 holds SMDSPDevice::IsStalled()"},
      {"round start and response handling exchanged",
       {swapped + "libswapped_refresh_process.so"},
       "the framework's class layout differs from the module's: SMDSPDevice: slot 23 holds "
       "SMDSPDevice::process(unsigned char*, unsigned int) "
       "(_ZN11SMDSPDevice7processEPhj), the module expects RefreshStatus() (and 1 more)\n",
       "layout: SPModbus: slot 23 holds SPModbus::process(unsigned char*, unsigned int)"},
      {"history and limit check exchanged",
       {swapped + "libswapped_history_threshold.so"},
       "the framework's class layout differs from the module's: HostServices: slot 3 holds "
       "HostServices::CheckThreshold(std::string const&, std::string const&, float, int) (",
       "the module expects SaveDeviceHistory(unsigned char const*, unsigned int)\n"},
      {"a library without the framework's symbols",
       {Env("MORLA_SHORT_VTABLE_FRAMEWORK")},
       "the framework lacks ",
       "layout: SPModbus: virtual table of 1 slot, the module expects 33 slots\n"},
      {"no shared library", {Path("not-a-library.so")}, "cannot load the framework library: ", ""},
      {"no such library", {"libsmdhost.so.0"}, "cannot load the framework library: libsmdhost", ""},
      {"a module that is no shared object",
       {Env("MORLA_FRAMEWORK"), "--module", Path("not-a-library.so")},
       "the module ",
       " is no ELF shared object"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Check(c.args);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string("morla-host-check: failed: ") + c.failure))
        << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_THAT(run.err + run.out, HasSubstr(c.out)) << c.name;
    EXPECT_THAT(run.out, Not(HasSubstr("passed"))) << c.name;
  }
  // How many symbols the module leaves to its host depends on how it was built; a library
  // without the framework has none of them.
  const ToolRun run = Check({Env("MORLA_SHORT_VTABLE_FRAMEWORK")});
  int missing = 0, needed = 0;
  ASSERT_EQ(
      std::sscanf(run.err.c_str(), "morla-host-check: failed: the framework lacks %d of the %d",
                  &missing, &needed),
      2)
      << run.err;
  EXPECT_GT(needed, 0);
  EXPECT_EQ(missing, needed);
  EXPECT_THAT(run.err, HasSubstr(" symbols the module needs from its host, first "));
  int listed = 0;
  for (std::size_t at = run.out.find("missing: "); at != std::string::npos;
       at = run.out.find("\nmissing: ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, missing) << "a missing: line per symbol\n" << run.out;
}

}  // namespace
}  // namespace morla_test
