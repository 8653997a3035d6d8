#include "acquisition/poll_cycle.h"

namespace morla {

int JudgeAck(EchoForm echo_form, const unsigned short* response, int expected_echo) {
  const auto echo = static_cast<unsigned short>(expected_echo);
  const bool confirmed = echo_form == EchoForm::kRegisterCount
                             ? response[0] == 16 && response[1] == echo
                             : response[0] == echo;
  return confirmed ? kWriteConfirmed : kWriteFailed;
}

}  // namespace morla
