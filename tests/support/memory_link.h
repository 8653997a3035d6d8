// The one in-memory unit behind a Modbus link, for the tests, the benchmarks and the fuzz
// harnesses: holding registers from an array, the standard echo of writes (which are stored),
// an optional failure rule and echo override, and an optional record of every call.
//
// Calls arrive on the device's threads: Transact and Reset on the polling thread, Requested and
// OpenPort possibly on a command thread. With `record` off (the default) those two touch nothing,
// so a link may serve two threads; the record is for single-threaded tests and stays out of a
// benchmark's measured path.
#ifndef TESTS_SUPPORT_MEMORY_LINK_H_
#define TESTS_SUPPORT_MEMORY_LINK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace morla_test {

class MemoryLink : public ModbusLink {
 public:
  // `events` (borrowed, may be nullptr) receives the name of each recorded call, in order, shared
  // with a recording host; recording is on when it is given.
  explicit MemoryLink(std::vector<std::string>* events = nullptr)
      : record(events != nullptr), events_(events) {}

  void Requested(const ModbusRequest& request) override;
  void OpenPort() override;
  void Reset() override;
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override;

  uint16_t registers[65536] = {};                                   // the unit's holding registers
  std::function<bool(const ModbusRequest&)> fail;                   // true: the exchange times out
  std::function<void(const ModbusRequest&, unsigned short*)> echo;  // rewrites a write's echo

  // The record, kept while `record` is true.
  bool record = false;
  std::vector<ModbusRequest> requests;      // as issued by the device
  std::vector<ModbusRequest> transactions;  // as performed
  int opens = 0;
  int resets = 0;

 private:
  std::vector<std::string>* events_;
};

}  // namespace morla_test

#endif  // TESTS_SUPPORT_MEMORY_LINK_H_
