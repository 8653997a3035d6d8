#include "tests/support/memory_link.h"

namespace morla_test {

void MemoryLink::Requested(const ModbusRequest& request) {
  if (!record) return;
  if (events_ != nullptr) {
    switch (request.kind) {
      case ModbusRequest::kReadHolding:
        events_->push_back("modbus_read_registers");
        break;
      case ModbusRequest::kWriteSingle:
        events_->push_back("modbus_write_register");
        break;
      case ModbusRequest::kWriteMultiple:
        events_->push_back("modbus_write_registers");
        break;
    }
  }
  requests.push_back(request);
}

void MemoryLink::OpenPort() {
  if (!record) return;
  if (events_ != nullptr) events_->push_back("OpenPort");
  ++opens;
}

void MemoryLink::Reset() {
  if (!record) return;
  if (events_ != nullptr) events_->push_back("Reset");
  ++resets;
}

bool MemoryLink::Transact(const ModbusRequest& request, unsigned short* response,
                          std::string* error) {
  if (record) transactions.push_back(request);
  if (fail && fail(request)) {
    *error = "timed out";
    return false;
  }
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      // Addresses wrap at the top of the register space; a read carries at most one response.
      for (int i = 0; i < request.count && i < static_cast<int>(kResponseCapacity); ++i) {
        response[i] = registers[(request.address + i) & 0xFFFF];
      }
      return true;
    case ModbusRequest::kWriteSingle:
      registers[request.address & 0xFFFF] = request.values.at(0);
      response[0] = request.values.at(0);
      break;
    case ModbusRequest::kWriteMultiple:
      for (int i = 0; i < request.count && i < static_cast<int>(request.values.size()); ++i) {
        registers[(request.address + i) & 0xFFFF] = request.values[i];
      }
      response[0] = 16;
      response[1] = static_cast<unsigned short>(request.count);
      break;
  }
  if (echo) echo(request, response);
  return true;
}

}  // namespace morla_test
