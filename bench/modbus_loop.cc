// The bare Modbus baseline: the same 15 block reads of a poll round, back to back, with libmodbus
// and nothing else, for the given number of rounds, over TCP or in RTU on a serial port (or a
// pseudo-terminal: a device path). Prints the elapsed time.
//   morla-modbus-loop HOST PORT ROUNDS [SLAVE]
//   morla-modbus-loop DEVICE BAUD ROUNDS [SLAVE]       (DEVICE a path, e.g. /dev/ttyS0)
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/morla_data.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s (HOST PORT | DEVICE BAUD) ROUNDS [SLAVE]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  const bool serial = std::strchr(argv[1], '/') != nullptr;
  modbus_t* ctx = serial ? modbus_new_rtu(argv[1], std::atoi(argv[2]), 'N', 8, 1)
                         : modbus_new_tcp(argv[1], std::atoi(argv[2]));
  if (ctx == nullptr || modbus_set_slave(ctx, argc > 4 ? std::atoi(argv[4]) : 1) != 0 ||
      modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "cannot connect to %s:%s: %s\n", argv[1], argv[2], modbus_strerror(errno));
    return 1;
  }
  uint16_t registers[MODBUS_MAX_READ_REGISTERS];
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const morla::RegisterBlock& block : morla::kRegisterBlocks) {
      if (modbus_read_registers(ctx, block.first, block.count, registers) != block.count) {
        std::fprintf(stderr, "read of %d failed: %s\n", block.first, modbus_strerror(errno));
        return 1;
      }
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%d rounds in %.6f s (%.3f ms per round)\n", rounds, elapsed.count(),
              1000 * elapsed.count() / rounds);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
