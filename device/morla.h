// MORLA: the device object that drives one precision air-conditioning unit over Modbus.
//
// Created by MORLAProvider::create(); the host owns it and destroys it through the virtual
// destructor. All operations run on the host thread that calls them; the device starts no thread.
// Each operation is implemented in the folder of its subsystem (poll cycle in acquisition/,
// document and value query in presentation/, alarm pass in alarms/, commands in control/).
#ifndef DEVICE_MORLA_H_
#define DEVICE_MORLA_H_

#include <json/value.h>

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
  // Commands 206, 210, 310, 320, 801, 803 and the write-result query.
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
  int writeResult_ = -1;   // last write: -1 pending or none, 1 confirmed, 3 failed
  int expectedEcho_ = -1;  // what the acknowledgement of the pending write must carry
};

#endif  // DEVICE_MORLA_H_
