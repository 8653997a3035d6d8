#include "tools/history/record_decoder.h"

#include "control/commands.h"

namespace morla_tools {

bool RecordDecoder::Load(const std::string& module_path, std::string* error) {
  if (module_.Load(module_path, error) == nullptr) return false;
  device_ = module_.CreateDevice();
  if (device_ == nullptr) {
    *error = "the module gives no device to decode with";
    return false;
  }
  Json::Value settings;
  // The keyed alarm-ID mode reads no settings file and runs no threshold pass.
  settings["appSetting"]["b_mode"] = 3;
  device_->InitSetting(settings);
  return true;
}

const Json::Value* RecordDecoder::Decode(const std::string& record, std::string* error) {
  error->clear();
  if (device_->LoadFromCache(record) != 1) return nullptr;
  const Json::Value* document = nullptr;
  int length = 0;
  const int result = device_->DeviceIoControl(morla::kDocumentRefCommand, nullptr, 0, &document,
                                              static_cast<int>(sizeof document), length);
  if (result != 0 || length != static_cast<int>(sizeof document) || document == nullptr ||
      !document->isObject()) {
    *error = "the module gave no document for a stored record";
    return nullptr;
  }
  return document;
}

}  // namespace morla_tools
