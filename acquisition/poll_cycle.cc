#include "acquisition/poll_cycle.h"

#include <cstring>

#include "common/morla_data.h"
#include "device/morla.h"

namespace morla {

int JudgeAck(const AckState& ack, const unsigned short* response, int expected_echo) {
  const auto echo = static_cast<unsigned short>(expected_echo);
  const bool confirmed =
      ack.register_count ? response[0] == 16 && response[1] == echo : response[0] == echo;
  return confirmed ? kWriteConfirmed : kWriteFailed;
}

}  // namespace morla

int MORLA::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  const morla::RegisterBlock& first = morla::kRegisterBlocks[0];
  tab_type = first.poll_step;
  modbus_read_registers(first.first, first.count);
  return 1;
}

int MORLA::process_payload(enum tab_type, unsigned int) {
  if (const morla::RegisterBlock* block = morla::BlockOfStep(tab_type)) {
    // The response length is the host's business: each step takes its block's fixed count.
    std::memcpy(reinterpret_cast<unsigned char*>(&data_) + block->offset, response_,
                2 * static_cast<std::size_t>(block->count));
    const morla::RegisterBlock* next = morla::BlockOfStep(tab_type + 1);
    if (next == nullptr) {
      RoundDone();
      return 0;
    }
    tab_type = next->poll_step;
    modbus_read_registers(next->first, next->count);
    return 1;
  }
  if (const morla::AckState* ack = morla::FindAckState(tab_type)) {
    writeResult_ = morla::JudgeAck(*ack, response_, expectedEcho_);
    Reset();
    return 0;
  }
  return 1;  // not a response this device waits for
}
