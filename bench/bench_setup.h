// Shared set-up of the benchmarks: a device in a chosen settings mode with everything of the
// catalogues configured, behind an idle host and a link that answers from memory.
#ifndef BENCH_BENCH_SETUP_H_
#define BENCH_BENCH_SETUP_H_

#include <cstdint>
#include <memory>
#include <string>

#include "device/morla.h"
#include "host/host_services.h"

namespace morla_bench {

// A MORLA with the document's round count open, so a rebuild can be forced.
class BenchMORLA : public MORLA {
 public:
  using MORLA::completedRounds_;
};

// Answers every read from a fixed register profile and echoes every write; does no I/O.
class MemoryLink : public ModbusLink {
 public:
  MemoryLink();
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override;

  // Changes every register for the next round: each value moves and each alarm flips, so the
  // document's every member changes (the worst case of a rebuild).
  void Drift();

 private:
  uint16_t registers_[65536];
};

// Writes ini/morla.ini under `dir` with every alarm in [ALARM] and every numeric signal in [AI].
void WriteFullIni(const std::string& dir);

// A settings value for `mode`: mode 5 carries a rule for every numeric signal in all four maps,
// mode 3 an alarm-ID entry per numeric signal.
std::string SettingsJson(int mode);

// A temporary working directory holding the full INI file; removed on destruction.
class BenchWorkDir {
 public:
  BenchWorkDir();
  ~BenchWorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// A device configured for `mode` (standard output of InitSetting discarded), with the idle host
// and `link` installed.
std::unique_ptr<BenchMORLA> MakeDevice(int mode, ModbusLink* link);

// One poll round: RefreshStatus and the request pump. Returns false if the round did not end.
bool RunRound(SPModbus& device);

// Sends standard output to /dev/null for the life of the object (the module logs every round).
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();

 private:
  int saved_ = -1;
};

}  // namespace morla_bench

#endif  // BENCH_BENCH_SETUP_H_
