#include "tools/simulator/embedded_unit.h"

#include <cerrno>
#include <iostream>

namespace morla_tools {

EmbeddedUnit::EmbeddedUnit(const RegisterValues& values, int slave, const Faults& faults,
                           std::FILE* log)
    : simulator_(values, slave, faults, log), slave_(slave) {}

EmbeddedUnit::~EmbeddedUnit() {
  if (thread_.joinable()) {
    simulator_.Stop();
    thread_.join();
  }
  if (ctx_ != nullptr) modbus_free(ctx_);  // the pseudo-terminal closes its own descriptors
}

bool EmbeddedUnit::Open(std::string* error) {
  if (!pty_.Open(error)) return false;
  ctx_ = modbus_new_rtu(pty_.device().c_str(), 9600, 'N', 8, 1);
  if (ctx_ == nullptr) {
    *error = std::string("cannot simulate the unit: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(ctx_, slave_);
  modbus_set_socket(ctx_, pty_.master_fd());
  return true;
}

bool EmbeddedUnit::Serve(std::string* error) { return simulator_.ServeRtu(ctx_, error); }

void EmbeddedUnit::StartServing(const std::string& who) {
  thread_ = std::thread([this, who] {
    std::string reason;
    if (!simulator_.ServeRtu(ctx_, &reason)) {
      std::cerr << who << ": simulated unit: " << reason << std::endl;
    }
  });
}

}  // namespace morla_tools
