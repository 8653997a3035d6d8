// The fixture of the end-to-end tests of the bench host and the unit simulator: a fresh work
// directory, simulated units started on a line of the test's choice, tool runs to their end, and
// the unit that most tests describe in their register file.
#ifndef TESTS_TOOLS_FIXTURE_H_
#define TESTS_TOOLS_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_host.h"
#include "tests/tool_process.h"
#include "tools/bench_host/link/modbus_link.h"

namespace morla_test {

// A socket listening on a loopback port the system picked, with room for `backlog` connections
// it never accepts; its port in `*port`, -1 when none could be had.
int ListenOnLoopback(int backlog, int* port);

// The unit as the register file of most tests describes it, with the document members that
// those registers feed.
// clang-format off
inline const std::map<int, uint16_t> kUnitRegisters = {
    {1, 12},      {256, 253},   {269, 452},   {287, 301},   {295, 17},    {359, 1},
    {360, 500},   {768, 235},   {786, 450},   {1024, 23},   {1280, 3},    {1354, 1},
    {1792, 65535}, {2560, 1},   {2561, 7},    {2572, 1},    {41169, 9},
};
// clang-format on

std::string RegisterFileText(const std::map<int, uint16_t>& registers);

// Checks the document members that kUnitRegisters feeds.
void ExpectUnitDocument(const Json::Value& document, const std::string& name);

// A run a tool refuses, as a table of cases gives it: the tool's arguments, its exit status and
// what its one line on standard error holds.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* error;
};

// Checks a refused run of `tool` ("morla-host"): its `status`, and one line on standard error
// that names the tool and holds `error`.
void ExpectRefusal(const ToolRun& run, const std::string& tool, int status,
                   const std::string& error, const std::string& name);
inline void ExpectRefusal(const ToolRun& run, const std::string& tool, const Refusal& refusal) {
  ExpectRefusal(run, tool, refusal.status, refusal.error, refusal.name);
}

// Blocks as "FIRST:COUNT,..." for the pymodbus reader.
std::string BlockList();

enum class Line { kPty, kTcp, kEmbedded };

class ToolsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes a register file and returns its path.
  std::string Registers(const std::map<int, uint16_t>& registers,
                        const std::string& name = "unit.registers") {
    WriteFile(Path(name), RegisterFileText(registers));
    return Path(name);
  }

  // Starts a simulated unit on `line` with `sim_args` (--registers, --fault) and returns the host
  // arguments that reach it; the embedded unit is the host's own --simulate.
  std::vector<std::string> Unit(Line line, const std::vector<std::string>& sim_args) {
    std::vector<std::string> args = sim_args;
    switch (line) {
      case Line::kEmbedded:
        args.insert(args.begin(), "--simulate");
        return args;
      case Line::kPty:
        args.insert(args.begin(), {"--pty", Path("unit" + std::to_string(units_.size()))});
        break;
      case Line::kTcp:
        args.insert(args.begin(), {"--tcp", "0"});
        break;
    }
    const std::string name = "sim" + std::to_string(units_.size());
    units_.push_back(
        std::make_unique<Child>(Tool("MORLA_SIM", args), Path(name + ".out"), Path(name + ".err")));
    Child& sim = *units_.back();
    if (!sim.WaitForOutput("listening on")) {
      ADD_FAILURE() << "the simulator did not start: " << sim.Err();
      return {};
    }
    const std::string out = sim.Out();
    if (line == Line::kPty) return {"--serial", args[1]};
    const std::size_t at = out.find("listening on tcp ") + 17;
    return {"--tcp", out.substr(at, out.find('\n', at) - at)};
  }

  // Starts a simulated unit on a pseudo-terminal with `sim_args` and opens `link` to it, with an
  // answer timeout of 300 ms and `retries`. False with the reason.
  bool LinkToUnit(const std::vector<std::string>& sim_args, morla_tools::LibmodbusLink* link,
                  std::string* error, int retries = 0) {
    const std::vector<std::string> unit = Unit(Line::kPty, sim_args);
    if (unit.size() != 2) {
      *error = "the simulator did not start";
      return false;
    }
    morla_tools::LinkSettings settings;
    settings.device = unit[1];
    settings.timeout_ms = 300;
    settings.retries = retries;
    return link->Open(settings, error);
  }

  // Runs tmux on the server at `socket` with `args` to its end; its standard output.
  std::string Tmux(const std::string& socket, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"tmux", "-S", socket};
    words.insert(words.end(), args.begin(), args.end());
    const std::string name = "tmux" + std::to_string(runs_++);
    Child child(words, Path(name + ".out"), Path(name + ".err"));
    EXPECT_EQ(child.Wait(), 0) << args[0] << ": " << child.Err();
    return child.Out();
  }

  // Runs a tool to its end.
  ToolRun RunTool(const char* tool, const std::vector<std::string>& args) {
    const std::string name = "run" + std::to_string(runs_++);
    Child child(Tool(tool, args), Path(name + ".out"), Path(name + ".err"));
    if (!child.started()) return {-1, "", "cannot start the tool"};
    const int status = child.Wait();
    return {status, child.Out(), child.Err()};
  }

  // Runs the host on `link` with the module's lines among its own, in the order they happen.
  ToolRun Host(std::vector<std::string> link, const std::vector<std::string>& args) {
    link.insert(link.begin(), {"--module-log", "-"});
    link.insert(link.end(), args.begin(), args.end());
    return RunTool("MORLA_HOST", link);
  }

  morla_test::ScopedWorkDir dir_;
  std::vector<std::unique_ptr<Child>> units_;
  int runs_ = 0;
};

}  // namespace morla_test

#endif  // TESTS_TOOLS_FIXTURE_H_
