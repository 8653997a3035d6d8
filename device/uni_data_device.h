// The generic layer of a record-producing Modbus device: it owns the register image, the
// configuration containers and the data document, and implements settings loading, the cache
// reload and the end-of-round work. The unit-specific class derives from it and supplies the
// alarm pass and the document's content through RunCheckThreshold and GenJsonData.
//
// Threading: the poll cycle and the round completion run on the host's polling thread; a document
// build (GenJsonData) may run on a command thread meanwhile. The document mutex guards the data
// document, the document round key, the round's time stamp, the writes into the register image and
// the configuration containers while a round's threshold pass reads them; it is not recursive, so
// no holder calls GenJsonData.
#ifndef DEVICE_UNI_DATA_DEVICE_H_
#define DEVICE_UNI_DATA_DEVICE_H_

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "alarms/alarm_pass.h"
#include "alarms/ao_report_check.h"
#include "alarms/threshold_map_check.h"
#include "alarms/threshold_passes.h"
#include "config/settings.h"
#include "locks/image_lock.h"
#include "presentation/document_cache.h"

template <typename DataT, typename Base, unsigned Code>
class UniDataDevice : public Base {
 public:
  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;
  // VDeviceInterface: restores a saved record of exactly sizeof(DataT) bytes and runs the
  // end-of-round work on it. Returns 1 when accepted, 0 (nothing changed) otherwise.
  int LoadFromCache(const unsigned char* data, int length) override {
    if (data == nullptr || length != static_cast<int>(sizeof(DataT))) return 0;
    {
      std::lock_guard<morla::ImageLock> lock(imageLock_);  // as the poll cycle's block copy
      std::memcpy(&data_, data, sizeof data_);
    }
    this->data_valid_ = 1;
    this->RoundDone();
    return 1;
  }

  // VDeviceInterface: stamps the record, hands it over, runs the alarm and threshold passes of
  // the settings mode, lets the host judge the round's limit checks and saves the history.
  void RoundDone() override {
    if (this->data_valid_ == 0) this->data_valid_ = 1;
    StampRound();
    this->SendSP(static_cast<int>(Code), Record(), sizeof(DataT), false);
    this->Reset();
    this->check_result_ = 0;
    this->check_sequence_ = 1;
    RunCheckThreshold();
    if (b_mode_ == morla::kFileMode) {
      RunAnalogPass();
    } else if (b_mode_ == morla::kRuleMode) {
      RunRulePass();
    }
    LogRuleValueCount();
    if (this->DoBatchCheckThreshold(this->rule_values_)) this->check_result_ = 1;
    this->SaveDeviceHistory(Record(), sizeof(DataT));
    this->rule_values_.clear();  // keeps the capacity the analog pass reserved for the next round
  }

  // SMDVDevice: reads the settings mode and that mode's configuration, then hands the settings
  // to the base; returns the base's result.
  int InitSetting(const Json::Value& settings) override {
    data_.data_id = this->DataId();
    morla::ReadSettingsMode(settings, this->DataId(), b_mode_);
    switch (b_mode_) {
      case morla::kFileMode:
        morla::LoadFileSettings(this->DataId(), this->DeviceType(), aiSignalMap_,
                                alarmSignalIdMap_);
        break;
      case morla::kKeyedIdMode:
        morla::LoadKeyedAlarmIds(settings, this->DataId(), this->signal_levels_,
                                 this->signal_values_, keyedIdMap_, keyedNameMap_);
        break;
      case morla::kRuleMode:
        morla::LoadThresholdRules(settings, upThresholdMap_, up2ThresholdMap_, lowThresholdMap_,
                                  low2ThresholdMap_);
        break;
      default:
        break;
    }
    return Base::InitSetting(settings);
  }

  // The unit's alarm pass and document build; nothing here.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // Checks one rule map against the document (caller holds the document mutex).
  void CheckSignalThresholdMap(morla::ThresholdMap& rules, bool upper) {
    morla::CheckSignalThresholdMap(documentCache_.document(), rules, upper, *this);
  }

  using Base::CheckAOReport;
  // Reports `value` of `signal_id` to the host when it left its band or its period ran out;
  // returns 1 when reported.
  int CheckAOReport(const std::string& alarm_id, const std::string& signal_id, float value) {
    return morla::ReportValueIfDue(this->baoSettingMap_, alarm_id, signal_id, value, *this);
  }

 protected:
  const unsigned char* Record() const { return reinterpret_cast<const unsigned char*>(&data_); }

  // Sets the round's time and counts the round. A document build reads both under the document
  // mutex, possibly on a control command's thread, and copies the image's time under the image
  // lock, so they are written under both (document mutex first, as everywhere).
  void StampRound() {
    std::lock_guard<std::mutex> lock(documentMutex_);
    this->last_round_time_ = boost::posix_time::second_clock::local_time();
    ++completedRounds_;
    const ttime stamp = get_ttime(this->last_round_time_);
    std::lock_guard<morla::ImageLock> image(imageLock_);
    data_.time = stamp;
  }

  // "rvSize is <count of the round's limit checks>", one write of the whole line: formatting the
  // count through the stream's locale costs a round without passes more than its alarm handling.
  void LogRuleValueCount() const {
    constexpr std::string_view kPrefix = "rvSize is ";
    char line[32];
    std::memcpy(line, kPrefix.data(), kPrefix.size());
    char* end =
        std::to_chars(line + kPrefix.size(), line + sizeof line - 1, this->rule_values_.size()).ptr;
    *end++ = '\n';
    std::cout.write(line, end - line).flush();
  }

  // Analog pass (configuration-file mode): the host's limit check and the report check for
  // every configured analog signal that the document holds as a number.
  void RunAnalogPass() {
    GenJsonData();
    std::lock_guard<std::mutex> lock(documentMutex_);
    morla::RunAnalogPass(documentCache_, aiSignalMap_, analogSlots_, this->baoSettingMap_, *this);
  }

  // Rule pass (threshold-rule mode): the module's own limit rules against the document.
  void RunRulePass() {
    GenJsonData();
    std::lock_guard<std::mutex> lock(documentMutex_);
    morla::RunRulePass(documentCache_,
                       {upThresholdMap_, up2ThresholdMap_, lowThresholdMap_, low2ThresholdMap_},
                       ruleSlots_, *this);
  }

  DataT data_;                  // the register image
  morla::ImageLock imageLock_;  // held by other threads' copies of data_ and by its writes
  int b_mode_ = morla::kFileMode;
  morla::TextMap keyedIdMap_;
  morla::TextMap keyedNameMap_;
  morla::TextMap alarmSignalIdMap_;
  morla::ThresholdMap upThresholdMap_;
  morla::ThresholdMap up2ThresholdMap_;
  morla::ThresholdMap lowThresholdMap_;
  morla::ThresholdMap low2ThresholdMap_;
  std::mutex documentMutex_;
  morla::DocumentCache documentCache_;  // guarded by documentMutex_
  morla::AiSignalMap aiSignalMap_;
  // Where the round's passes found their entries last time.
  morla::AnalogSlots analogSlots_;
  morla::AlarmEntries alarmEntries_;
  morla::RuleSlots ruleSlots_;
  uint64_t completedRounds_ = 0;
};

#endif  // DEVICE_UNI_DATA_DEVICE_H_
