#include "alarms/alarm_pass.h"

#include "device/morla.h"

namespace morla {

void RunAlarmPass(const MORLA_Data_t&, const TextMap&, SMDVDevice&) {}

}  // namespace morla

void MORLA::RunCheckThreshold() {
  if (b_mode_ != morla::kFileMode) return;
  morla::RunAlarmPass(data_, alarmSignalIdMap_, *this);
}
