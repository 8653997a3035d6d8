// Shared pieces of the fuzz harnesses: a device behind an idle host and a link that answers
// from a register array the harness may fill, in a private working directory.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "device/morla.h"
#include "host/host_services.h"

namespace morla_fuzz {

// A MORLA with its protected state open to the harness's invariant checks.
class FuzzMORLA : public MORLA {
 public:
  using MORLA::b_mode_;
  using MORLA::data_;
  using MORLA::document_;
  using MORLA::writeResult_;
};

// Serves reads from `registers` and echoes writes (or answers with `echo_override` when set).
class ArrayLink : public ModbusLink {
 public:
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override {
    if (fail_next) {
      fail_next = false;
      *error = "timed out";
      return false;
    }
    switch (request.kind) {
      case ModbusRequest::kReadHolding:
        for (int i = 0; i < request.count && i < 125; ++i) {
          response[i] = registers[(request.address + i) & 0xFFFF];
        }
        break;
      case ModbusRequest::kWriteSingle:
        response[0] =
            echo_override >= 0 ? static_cast<unsigned short>(echo_override) : request.values.at(0);
        break;
      case ModbusRequest::kWriteMultiple:
        response[0] = 16;
        response[1] = echo_override >= 0 ? static_cast<unsigned short>(echo_override)
                                         : static_cast<unsigned short>(request.count);
        break;
    }
    return true;
  }

  uint16_t registers[65536] = {};
  int echo_override = -1;
  bool fail_next = false;
};

// Makes a fresh temporary directory the working directory once per process, so settings-file
// probes find only what a harness writes there.
void EnterPrivateWorkDir();

// Aborts with `what` when `condition` is false: a broken invariant is a finding.
inline void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Standard output of the module (one line per round and command) goes to /dev/null.
void SilenceStdout();

}  // namespace morla_fuzz

#endif  // TESTS_FUZZ_FUZZ_SUPPORT_H_
