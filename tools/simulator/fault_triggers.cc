/*
 * Turns `--fault` arguments into a Faults record, answers questions about it and damages finished
 * answer frames accordingly. Names, ranges and help come from kFaultTriggers, but a new kind also
 * needs its own case in ParseFault, which stores it, and in InForce, which reads it back.
 * DamageAnswer carries out just the faults that alter the bytes of a frame.
 */
#include "tools/simulator/fault_triggers.h"

#include <iterator>

#include "tools/common/cli_support.h"

namespace morla_tools {
namespace {

const FaultTrigger* TriggerOf(FaultKind kind) {
  for (const FaultTrigger& t : kFaultTriggers) {
    if (t.kind == kind) return &t;
  }
  return nullptr;
}

}  // namespace

bool ParseFault(const std::string& text, Faults* faults, std::string* error) {
  const std::size_t colon = text.find(':');
  // Without a colon the position is npos and the whole text is the name; "drop:3" gives "drop".
  const std::string name = text.substr(0, colon);
  for (const FaultTrigger& t : kFaultTriggers) {
    if (name != t.name) continue;
    int64_t number = 0;
    if (t.argument == nullptr) {
      if (colon != std::string::npos) {
        *error = "fault '" + name + "' takes no argument";
        return false;
      }
    } else {
      // Refuses a missing number ("drop") as well as one out of range ("drop:0", whose minimum is
      // 1).
      if (colon == std::string::npos || !ParseInt(text.substr(colon + 1), t.min, t.max, &number)) {
        *error = "fault '" + text + "': expected " + t.name + ":" + t.argument + " with " +
                 t.argument + " from " + std::to_string(t.min) + " to " + std::to_string(t.max);
        return false;
      }
    }
    switch (t.kind) {
      case FaultKind::kDrop:
        faults->drop_every = static_cast<int>(number);
        break;
      case FaultKind::kEcho:
        faults->wrong_echo = true;
        break;
      case FaultKind::kException:
        // Registers accumulate over repeated arguments, whereas a repeated drop, delay or every
        // keeps the last number.
        faults->exception_registers.push_back(static_cast<int>(number));
        break;
      case FaultKind::kDelay:
        faults->delay_ms = static_cast<int>(number);
        break;
      case FaultKind::kDamagedCrc:
        faults->damaged_crc = true;
        break;
      case FaultKind::kTruncated:
        faults->truncated = true;
        break;
      case FaultKind::kGarbage:
        faults->garbage = true;
        break;
      case FaultKind::kOtherSlave:
        faults->other_slave = true;
        break;
      case FaultKind::kEvery:
        faults->every = static_cast<int>(number);
        break;
    }
    return true;
  }
  std::string known;
  for (const FaultTrigger& t : kFaultTriggers) {
    if (!known.empty()) known += ", ";
    known += t.name;
    if (t.argument != nullptr) known += std::string(":") + t.argument;
  }
  *error = "unknown fault '" + text + "' (known: " + known + ")";
  return false;
}

bool Faults::InForce(FaultKind kind) const {
  switch (kind) {
    case FaultKind::kDrop:
      return drop_every > 0;
    case FaultKind::kEcho:
      return wrong_echo;
    case FaultKind::kException:
      return !exception_registers.empty();
    case FaultKind::kDelay:
      return delay_ms > 0;
    case FaultKind::kDamagedCrc:
      return damaged_crc;
    case FaultKind::kTruncated:
      return truncated;
    case FaultKind::kGarbage:
      return garbage;
    case FaultKind::kOtherSlave:
      return other_slave;
    case FaultKind::kEvery:
      // "every:1" selects each request, which is the default, so it does not count as in force;
      // "delay:0" is treated likewise.
      return every > 1;
  }
  return false;
}

// Searches in table order, not in the order the arguments were given.
const FaultTrigger* Faults::RtuOnly() const {
  for (const FaultTrigger& t : kFaultTriggers) {
    if (t.rtu_only && InForce(t.kind)) return &t;
  }
  return nullptr;
}

// The number is not checked against the trigger's range: kDrop with 3 gives "drop:3", while kEcho
// gives "echo" whatever the number.
std::string FaultArgument(FaultKind kind, int number) {
  const FaultTrigger* t = TriggerOf(kind);
  if (t == nullptr) return std::string();
  std::string text = t->name;
  if (t->argument != nullptr) text += ":" + std::to_string(number);
  return text;
}

std::string FaultHelp() {
  std::string help;
  for (const FaultTrigger& t : kFaultTriggers) {
    std::string usage = t.name;
    if (t.argument != nullptr) usage += std::string(":") + t.argument;
    // Pads to 16 columns so that the help texts line up, and keeps one space after a longer name:
    // "drop:N" gets 10 spaces.
    usage.resize(usage.size() < 16 ? 16 : usage.size() + 1, ' ');
    help += "  " + usage + t.help + "\n";
  }
  return help;
}

// The order of the steps matters. The cut comes after the CRC damage and so removes the damaged
// byte too, and the noise goes in last so that the cut counts from the answer alone. With
// truncation and garbage an 8-byte frame becomes 5 bytes, then 9.
std::vector<std::string> DamageAnswer(const Faults& faults, std::vector<uint8_t>* frame) {
  std::vector<std::string> done;
  if (frame->empty()) return done;
  if (faults.damaged_crc) {
    // Inverting every bit guarantees that the byte differs from the right one.
    frame->back() ^= 0xFF;
    done.push_back("CRC damaged");
  }
  if (faults.truncated) {
    // A frame of 3 bytes or fewer keeps 1, so something is still sent.
    frame->resize(frame->size() > 3 ? frame->size() - 3 : 1);
    done.push_back("cut to " + std::to_string(frame->size()) + " bytes");
  }
  if (faults.garbage) {
    static constexpr uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0xAA};
    frame->insert(frame->begin(), std::begin(kNoise), std::end(kNoise));
    done.push_back(std::to_string(sizeof kNoise) + " bytes of noise first");
  }
  return done;
}

}  // namespace morla_tools
