#include "tools/history/record_decoder.h"

#include <algorithm>

#include "control/commands.h"

namespace morla_tools {

bool RecordDecoder::Load(const std::string& module_path, unsigned lanes, std::string* error) {
  if (module_.Load(module_path, error) == nullptr) return false;
  Json::Value settings;
  // The keyed alarm-ID mode reads no settings file and runs no threshold pass.
  settings["appSetting"]["b_mode"] = 3;
  for (unsigned lane = 0; lane < std::max(lanes, 1u); ++lane) {
    std::unique_ptr<SPModbus> device = module_.CreateDevice();
    if (device == nullptr) {
      *error = "the module gives no device to decode with";
      return false;
    }
    device->InitSetting(settings);
    devices_.push_back(std::move(device));
  }
  return true;
}

const Json::Value* RecordDecoder::Decode(unsigned lane, const std::string& record,
                                         std::string* error) {
  error->clear();
  SPModbus& device = *devices_[lane];
  if (device.LoadFromCache(record) != 1) return nullptr;
  const Json::Value* document = nullptr;
  int length = 0;
  const int result = device.DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0, &document,
                                            static_cast<int>(sizeof document), length);
  if (result != 0 || length != static_cast<int>(sizeof document) || document == nullptr ||
      !document->isObject()) {
    *error = "the module gave no document for a stored record";
    return nullptr;
  }
  return document;
}

}  // namespace morla_tools
