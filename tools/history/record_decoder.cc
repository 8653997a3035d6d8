#include "tools/history/record_decoder.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/morla_data.h"
#include "control/commands.h"
#include "tools/common/record_values.h"

namespace morla_tools {
namespace {

// The members the module adds to a record's signals.
constexpr char kAlertArray[] = "AlertArray";
constexpr char kUpdateTime[] = "更新时间";
// An alarm's member shows its state as a text.
constexpr char kAlarmActive[] = "告警";
constexpr char kAlarmNormal[] = "正常";

// The module's document of a record of zeros, or null with the reason.
const Json::Value* ModuleDocument(SPModbus& device, std::string* error) {
  if (device.LoadFromCache(std::string(morla::kRecordSize, '\0')) != 1) {
    *error = "the module refuses a record of zeros";
    return nullptr;
  }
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

// "year-month-day hour:minute:second" of the local time `now`, each field without padding, as the
// module writes its update time.
std::string UpdateTime(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// Texts are set only when they changed: most of a unit's states stay the same from record to
// record, and a new text costs an allocation.
void SetText(Json::Value* member, const char* text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member->getString(&begin, &end) &&
      std::string_view(begin, static_cast<std::size_t>(end - begin)) == text) {
    return;
  }
  *member = text;
}

}  // namespace

std::unique_ptr<RecordDecoder::Lane> RecordDecoder::MakeLane() {
  auto lane = std::make_unique<Lane>();
  Json::Value& document = lane->document = Json::Value(Json::objectValue);
  Json::Value& alerts = document[kAlertArray] = Json::Value(Json::objectValue);
  // Members of a std::map keep their address while the document's shape does not change.
  for (const RecordSignal& signal : RecordSignals()) {
    lane->values.push_back(&document[signal.name]);
    lane->flags.push_back(signal.kind == ValueKind::kAlarm ? &alerts[signal.name] : nullptr);
  }
  lane->update_time = &document[kUpdateTime];
  return lane;
}

bool RecordDecoder::Load(const std::string& module_path, unsigned lanes, std::string* error) {
  SPModbus* device = module_.Load(module_path, error);
  if (device == nullptr) return false;
  Json::Value settings;
  // The keyed alarm-ID mode reads no settings file and runs no threshold pass.
  settings["appSetting"]["b_mode"] = 3;
  device->InitSetting(settings);
  const Json::Value* module_document = ModuleDocument(*device, error);
  if (module_document == nullptr) return false;
  std::unique_ptr<Lane> first = MakeLane();
  if (first->document.getMemberNames() != module_document->getMemberNames() ||
      first->document[kAlertArray].getMemberNames() !=
          (*module_document)[kAlertArray].getMemberNames()) {
    *error = "the module's document names other signals than the tools' catalogues";
    return false;
  }
  lanes_.push_back(std::move(first));
  while (lanes_.size() < std::max(lanes, 1u)) lanes_.push_back(MakeLane());
  return true;
}

const Json::Value* RecordDecoder::Decode(unsigned lane_index, const std::string& record,
                                         std::string* error) {
  error->clear();
  Lane& lane = *lanes_[lane_index];
  if (!DecodeRecord(record, &lane.decoded)) return nullptr;
  const RecordValues& decoded = lane.decoded;
  for (std::size_t i = 0; i < decoded.values.size(); ++i) {
    const RecordValue& v = decoded.values[i];
    Json::Value& member = *lane.values[i];
    switch (v.kind()) {
      case ValueKind::kNumber:
        member = v.value;
        break;
      case ValueKind::kState:
        SetText(&member, v.text);
        break;
      case ValueKind::kAlarm:
        SetText(&member, v.active() ? kAlarmActive : kAlarmNormal);
        *lane.flags[i] = v.active();
        break;
    }
  }
  // Once a second per lane: the local time takes the C library's lock, which the lanes share.
  const std::time_t now = std::time(nullptr);
  if (now != lane.stamped) {
    lane.stamped = now;
    *lane.update_time = UpdateTime(now);
  }
  return &lane.document;
}

}  // namespace morla_tools
