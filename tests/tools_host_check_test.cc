// The host check end to end: it passes the framework stand-in with the module, and against a
// framework that cannot carry the module it names the first mismatch in one line.
#include <gmock/gmock.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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
      {"no shared library", {Path("not-a-library.so")}, "cannot load the framework library ", ""},
      {"no such library", {"libsmdhost.so.0"}, "cannot load the framework library: libsmdhost", ""},
      {"a module that is no shared object",
       {Env("MORLA_FRAMEWORK"), "--module", Path("not-a-library.so")},
       "cannot load the module ",
       "not-a-library.so: not an ELF file\n"},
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

// The library's bytes with `change` applied to the copy, for a header read as this machine's.
template <typename Change>
std::string Altered(const std::string& bytes, Change change) {
  std::string copy = bytes;
  change(&copy);
  return copy;
}

// The first section header of `type` in an image of this machine's class.
ElfW(Shdr) SectionOf(const std::string& image, ElfW(Word) type) {
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) section;
    std::memcpy(&section, image.data() + header.e_shoff + i * sizeof section, sizeof section);
    if (section.sh_type == type) return section;
  }
  return {};
}

// Where the loaded segments' file contents end: the file may go on with sections nothing loads.
std::size_t LoadedEnd(const std::string& image) {
  ElfW(Ehdr) header;
  std::memcpy(&header, image.data(), sizeof header);
  std::size_t end = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD)
      end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

// A file the dynamic loader would crash on, or block on, goes nowhere near dlopen: each tool
// that loads a library refuses it in one line.
TEST_F(HostCheckToolTest, ALibraryTheLoaderCannotMapIsRefusedBeforeLoading) {
  const std::string module = ReadAll(Env("MORLA_MODULE"));
  const std::string framework = ReadAll(Env("MORLA_FRAMEWORK"));
  ASSERT_GT(module.size(), sizeof(ElfW(Ehdr)));
  const ElfW(Shdr) dynsym = SectionOf(module, SHT_DYNSYM);
  ASSERT_GT(dynsym.sh_size, 2 * sizeof(ElfW(Sym)));
  struct Case {
    const char* name;
    std::string bytes;  // the module's file; empty for the special files below
    const char* reason;
  };
  const Case cases[] = {
      {"cut inside its segments", module.substr(0, LoadedEnd(module) / 2), "its segment "},
      {"only its header", module.substr(0, sizeof(ElfW(Ehdr))),
       "its program headers reach past its end or are missing"},
      {"another machine's",
       Altered(module,
               [](std::string* b) {
                 const std::uint16_t arm = sizeof(void*) == 8 ? EM_ARM : EM_X86_64;
                 std::memcpy(&(*b)[offsetof(ElfW(Ehdr), e_machine)], &arm, sizeof arm);
               }),
       "not a shared object of this machine: ELF "},
      {"program headers past the end",
       Altered(module,
               [](std::string* b) {
                 const ElfW(Off) far = 1u << 30;
                 std::memcpy(&(*b)[offsetof(ElfW(Ehdr), e_phoff)], &far, sizeof far);
               }),
       "its program headers reach past its end"},
      {"a symbol's name past its string table",
       Altered(module,
               [&](std::string* b) {
                 const ElfW(Word) far = 0x7fffffff;
                 std::memcpy(
                     &(*b)[dynsym.sh_offset + sizeof(ElfW(Sym)) + offsetof(ElfW(Sym), st_name)],
                     &far, sizeof far);
               }),
       "dynamic symbol 1's name lies outside its string table"},
      {"a FIFO", "", "not a regular file"},
      {"a directory", "", "not a regular file"},
  };
  const std::string fifo = Path("fifo.so");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder.so").c_str(), 0700), 0);
  // A history for morla-history to open before it loads the module.
  const std::string history = Path("h.db");
  ASSERT_EQ(RunTool("MORLA_HOST", {"--simulate", "--rounds", "1", "--history", history}).status, 0);
  WriteFile(Path("framework-half.so"), framework.substr(0, LoadedEnd(framework) / 2));
  int index = 0;
  for (const Case& c : cases) {
    std::string path = Path("module" + std::to_string(index++) + ".so");
    if (c.name == std::string("a FIFO")) path = fifo;
    if (c.name == std::string("a directory")) path = Path("folder.so");
    if (!c.bytes.empty()) WriteFile(path, c.bytes);
    const std::string line = "cannot load the module " + path + ": " + c.reason;
    const ToolRun runs[] = {
        Check({Env("MORLA_FRAMEWORK"), "--module", path}),
        RunTool("MORLA_HOST", {"--simulate", "--rounds", "1", "--module", path}),
        RunTool("MORLA_HISTORY", {"--module", path, history}),
    };
    for (const ToolRun& run : runs) {
      EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
      EXPECT_THAT(run.err, HasSubstr(line)) << c.name;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    }
  }
  const ToolRun half = Check({Path("framework-half.so")});
  EXPECT_EQ(half.status, 1) << half.out << half.err;
  EXPECT_THAT(half.err, HasSubstr("failed: cannot load the framework library " +
                                  Path("framework-half.so") + ": its segment "));
  const ToolRun fifo_framework = Check({fifo});
  EXPECT_THAT(fifo_framework.err, HasSubstr(fifo + ": not a regular file\n"));
}

}  // namespace
}  // namespace morla_test
