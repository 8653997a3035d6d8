/*
 * Ties a pseudo-terminal to a simulator: Open() has to succeed before Serve() or StartServing()
 * runs the RTU loop on the terminal's master end, and Stop() ends that loop.
 */
#include "tools/simulator/embedded_unit.h"

#include <iostream>

#include "tools/simulator/rtu_line.h"

namespace morla_tools {

EmbeddedUnit::EmbeddedUnit(const std::vector<SimulatedUnit>& units, const LineTiming& timing,
                           std::FILE* log)
    : simulator_(units, log), timing_(timing) {}

EmbeddedUnit::EmbeddedUnit(const RegisterValues& values, int slave, const Faults& faults,
                           std::FILE* log)
    : simulator_(values, slave, faults, log) {}

EmbeddedUnit::~EmbeddedUnit() {
  // Joinable only after StartServing(). The join is required, since destroying a std::thread that
  // is still joinable terminates the program.
  if (thread_.joinable()) {
    simulator_.Stop();
    thread_.join();
  }
}

bool EmbeddedUnit::Open(std::string* error) { return pty_.Open(error) && simulator_.Ready(error); }

bool EmbeddedUnit::Serve(std::string* error) {
  return ServeRtu(simulator_, pty_.master_fd(), timing_, true, error);
}

void EmbeddedUnit::StartServing(const std::string& who) {
  // `who` is captured by value because the thread outlives this call.
  thread_ = std::thread([this, who] {
    std::string reason;
    if (!Serve(&reason)) std::cerr << who << ": simulated unit: " << reason << std::endl;
  });
}

}  // namespace morla_tools
