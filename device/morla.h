// MORLA: the device object that drives one precision air-conditioning unit over Modbus.
//
// Created by MORLAProvider::create(); the host owns it and destroys it through the virtual
// destructor. The device starts no thread. The poll cycle (RefreshStatus, process_payload and the
// round completion) runs on the host's polling thread; DeviceIoControl and Get_Value may come
// from another host thread meanwhile. Every member is defined in device/; the knowledge of each
// operation is in its subsystem's folder (the poll plan and echo judging in acquisition/, document
// and value query in presentation/, the alarm, analog and rule passes in alarms/, settings in
// config/, commands in control/).
#ifndef DEVICE_MORLA_H_
#define DEVICE_MORLA_H_

#include <json/value.h>

#include <atomic>
#include <string>

#include "common/morla_data.h"
#include "device/uni_data_device.h"
#include "host/smd_device.h"

class MORLA : public UniDataDevice<MORLA_Data_t, SPModbus, morla::kDataTypeCode> {
 public:
  MORLA();
  ~MORLA() override;

  // VDeviceInterface
  // Never returns: throws std::out_of_range saying why no value is given.
  double Get_Value(unsigned int id, const std::string& name) const override;
  // Commands 206, 210, 310, 320, 801, 803 and the write-result query. Throws nothing of its own.
  int DeviceIoControl(int command, const void* input, int input_length, void* output,
                      int output_length, int& result_length) override;

  // SMDVDevice
  int InitSetting(const Json::Value& settings) override;

  // SMDSPDevice
  // Starts a poll round: state 11 and the read of register 1. Returns 1.
  int RefreshStatus() override;

  // SPModbus
  // Takes the response of the state in tab_type; returns 0 when the round or write ended.
  int process_payload(enum tab_type state, unsigned int length) override;

  // UniDataDevice
  void RunCheckThreshold() override;
  void GenJsonData() override;

 protected:
  // Set by a command, judged by the poll cycle, possibly on two threads: relaxed atomics, the
  // semantics stay those of two plain integers.
  std::atomic<int> writeResult_{-1};   // last write: -1 pending or none, 1 confirmed, 3 failed
  std::atomic<int> expectedEcho_{-1};  // what the acknowledgement of the pending write must carry
};

#endif  // DEVICE_MORLA_H_
