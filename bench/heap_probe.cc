// Heap held by devices after their first full round in configuration-file mode: one device,
// then 100 in one process. Measured with mallinfo2 (bytes in use by the allocator).
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_setup.h"
#include "config/settings.h"

namespace {

size_t HeapInUse() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  morla_bench::BenchWorkDir dir;
  morla_bench::BenchUnit link;
  std::vector<std::unique_ptr<morla_bench::ProbedMORLA>> devices;
  // The first device pays for one-time allocations of the libraries (locale, streams); measure
  // from after a warm-up device that is then destroyed.
  {
    auto warm = morla_bench::MakeDevice(morla::kFileMode, &link);
    morla_bench::QuietStdout quiet;
    morla_bench::RunRound(*warm);
  }
  const size_t base = HeapInUse();
  for (int i = 0; i < 100; ++i) {
    devices.push_back(morla_bench::MakeDevice(morla::kFileMode, &link));
    {
      morla_bench::QuietStdout quiet;
      morla_bench::RunRound(*devices.back());
    }
    if (i == 0) {
      std::printf("heap per device after its first round: %zu bytes\n", HeapInUse() - base);
    }
  }
  const size_t all = HeapInUse() - base;
  std::printf("heap for 100 devices: %zu bytes (%zu per device)\n", all, all / 100);
  return 0;
}
