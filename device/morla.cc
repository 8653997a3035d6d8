#include "device/morla.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "acquisition/poll_cycle.h"
#include "alarms/alarm_pass.h"
#include "control/commands.h"
#include "locks/shared_state.h"
#include "presentation/value_query.h"

MORLA::MORLA() {
  device_type_ = "morla";
  baud_rate_ = 9600;
  request_flag_ = 1;
}

MORLA::~MORLA() = default;

int MORLA::InitSetting(const Json::Value& settings) {
  data_.data_id = DataId();
  return UniDataDevice::InitSetting(settings);
}

// ---------------------------------------------------------------------------------------------
// Poll cycle

int MORLA::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  const morla::RegisterBlock& first = morla::kRegisterBlocks[0];
  morla::StoreState(tab_type, morla::kFirstPollStep);
  modbus_read_registers(first.first, first.count);
  return 1;
}

int MORLA::process_payload(enum tab_type, unsigned int) {
  const int state = morla::LoadState(tab_type);
  if (const morla::RegisterBlock* block = morla::BlockOfStep(state)) {
    {
      // A document build on a command thread copies the image under the image lock; the store
      // takes it only for itself.
      std::lock_guard<morla::ImageLock> lock(imageLock_);
      morla::StoreBlock(data_, *block, response_);
    }
    const morla::RegisterBlock* next = morla::BlockOfStep(state + 1);
    if (next == nullptr) {
      RoundDone();
      return 0;
    }
    // A write command that took over meanwhile keeps its state: the next response is its echo,
    // which must be judged, not copied into the next block.
    if (!morla::AdvanceState(tab_type, state, state + 1)) return 1;
    modbus_read_registers(next->first, next->count);
    return 1;
  }
  if (const std::optional<morla::EchoForm> echo = morla::AwaitedEcho(state)) {
    writeResult_.store(
        morla::JudgeAck(*echo, response_, expectedEcho_.load(std::memory_order_relaxed)),
        std::memory_order_relaxed);
    Reset();
    return 0;
  }
  return 1;  // not a response this device waits for
}

// ---------------------------------------------------------------------------------------------
// Alarm pass, data document and value query

void MORLA::RunCheckThreshold() {
  if (b_mode_ != morla::kFileMode) return;
  morla::RunAlarmPass(data_, alarmSignalIdMap_, alarmEntries_, *this);
}

void MORLA::GenJsonData() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  documentCache_.Refresh(data_, last_round_time_, completedRounds_, imageLock_);
}

double MORLA::Get_Value(unsigned int, const std::string&) const {
  // The flag first: a device without data answers so without reading the clock, which can fail.
  if (data_valid_ == 0) throw std::out_of_range(morla::ValueQueryReason(false, {}, {}));
  // The clock the round completion stamps the last round time with.
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  throw std::out_of_range(morla::ValueQueryReason(true, last_round_time_, now));
}

// ---------------------------------------------------------------------------------------------
// Command entry

int MORLA::DeviceIoControl(int command, const void* input, int input_length, void* output,
                           int output_length, int& result_length) {
  std::cout << "MORLA::DeviceIoControl " << command << std::endl;
  morla::CommandDevice device{
      *this, writeResult_, expectedEcho_, b_mode_, documentCache_, documentMutex_, [this] {
        GenJsonData();
      }};
  const morla::CommandOutcome outcome =
      morla::RunCommand(device, command, input, input_length, output, output_length, result_length);
  if (!outcome.pass_on) return outcome.result;
  return SMDVDevice::DeviceIoControl(command, input, input_length, output, output_length,
                                     result_length);
}
