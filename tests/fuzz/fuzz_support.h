// Shared pieces of the fuzz harnesses, over the test-support library (the in-memory unit and the
// device that opens protected state): a private directory per process, removed at exit, and
// the module's standard output silenced.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/memory_link.h"
#include "tests/support/probed_device.h"

namespace morla_fuzz {

using morla_test::MemoryLink;
using morla_test::ProbedMORLA;

// A fresh temporary directory of this process, made on first use and removed (with what the
// harness wrote there) when the process exits normally.
const std::string& PrivateDir();

// For a harness whose module code reads files relative to the working directory: call from
// LLVMFuzzerInitialize. Makes the path arguments absolute first (corpora, -dict, the artifact
// prefix, which defaults to the starting directory), so that libFuzzer still finds and writes
// them, then enters PrivateDir().
void EnterPrivateWorkDir(int* argc, char*** argv);

// Makes `link` answer each write with `*value` in place of the echo's value (the count of a
// multiple write) while `*value` is not negative. `value` is borrowed for the link's life.
void OverrideEchoes(MemoryLink& link, const int* value);

// The words of `text` between NUL bytes, as the harnesses of command lines take their input.
std::vector<std::string> NulSeparated(const std::string& text);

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
