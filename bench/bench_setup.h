// Shared set-up of the benchmarks: a device in a chosen settings mode with everything of the
// catalogues configured, behind an idle host and a link that answers from memory.
#ifndef BENCH_BENCH_SETUP_H_
#define BENCH_BENCH_SETUP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "device/morla.h"
#include "host/host_services.h"
#include "tests/support/memory_link.h"
#include "tests/support/probed_device.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/work_dir.h"

namespace morla_bench {

using morla_test::ProbedMORLA;
using morla_test::QuietStdout;

// The in-memory unit with the benchmarks' register profile: every register a changing value,
// every alarm clear but one.
class BenchUnit : public morla_test::MemoryLink {
 public:
  BenchUnit();

  // Changes every register for the next round: each value moves and each alarm flips, so the
  // document's every member changes (the worst case of a rebuild).
  void Drift();
};

// Writes ini/morla.ini under `dir` with every alarm in [ALARM] and every numeric signal in [AI].
void WriteFullIni(const std::string& dir);

// A settings value for `mode`: mode 5 carries a rule for every numeric signal in all four maps,
// mode 3 an alarm-ID entry per numeric signal.
std::string SettingsJson(int mode);

// A temporary working directory holding the full INI file; removed on destruction.
class BenchWorkDir : public morla_test::ScopedWorkDir {
 public:
  BenchWorkDir() : ScopedWorkDir("bench") { WriteFullIni(path()); }
};

// A device configured for `mode` (standard output of InitSetting discarded), with the idle host
// and `link` installed.
std::unique_ptr<ProbedMORLA> MakeDevice(int mode, ModbusLink* link);

// One poll round: RefreshStatus and the request pump. Returns false if the round did not end.
bool RunRound(SPModbus& device);

}  // namespace morla_bench

#endif  // BENCH_BENCH_SETUP_H_
