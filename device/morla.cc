#include "device/morla.h"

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
