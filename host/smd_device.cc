#include "host/smd_device.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Idle host: every service accepts its call and records nothing.

HostServices::~HostServices() = default;
void HostServices::SendSP(int, const unsigned char*, unsigned, bool) {}
void HostServices::SaveDeviceHistory(const unsigned char*, unsigned) {}
void HostServices::CheckThreshold(const std::string&, const std::string&, float, int) {}
void HostServices::CheckThresholdBool(int, const std::string&, const std::string&,
                                      const std::string&, const std::string&, bool,
                                      unsigned short) {}
bool HostServices::DoBatchCheckThreshold(const std::vector<rule_value>&) { return false; }
void HostServices::CheckAOReport(const std::string&, float) {}
int HostServices::DeviceIoControl(int, const void*, int, void*, int, int&) { return 0; }

ModbusLink::~ModbusLink() = default;
void ModbusLink::Requested(const ModbusRequest&) {}
void ModbusLink::OpenPort() {}
void ModbusLink::Reset() {}

ttime get_ttime(boost::posix_time::ptime time) {
  ttime t{};
  if (time.is_special()) return t;
  const boost::gregorian::date d = time.date();
  const boost::posix_time::time_duration tod = time.time_of_day();
  t.year = static_cast<uint16_t>(d.year());
  t.month = static_cast<uint8_t>(d.month());
  t.day = static_cast<uint8_t>(d.day());
  t.hour = static_cast<uint8_t>(tod.hours());
  t.minute = static_cast<uint8_t>(tod.minutes());
  t.second = static_cast<uint8_t>(tod.seconds());
  return t;
}

SMDController::~SMDController() = default;
Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;

// ---------------------------------------------------------------------------------------------
// VDeviceInterface

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

double VDeviceInterface::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& text) {
  return LoadFromCache(reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size()));
}

int VDeviceInterface::LoadFromCache(const unsigned char*, int) { return 0; }
unsigned int VDeviceInterface::DataId() const { return data_id_; }
std::string VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int& result_length) {
  result_length = 0;
  return -1;
}

void VDeviceInterface::RoundDone() {}
bool VDeviceInterface::UseControllerDb() { return use_controller_db_ != 0; }

// ---------------------------------------------------------------------------------------------
// SMDVDevice

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

void SMDVDevice::Reset() {}
int SMDVDevice::InitV(SMDVDevice*, unsigned int data_id, const Json::Value& settings) {
  data_id_ = data_id;
  return InitSetting(settings);
}
int SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int data_id,
                     const Json::Value& settings) {
  data_id_ = data_id;
  return InitSetting(settings);
}
int SMDVDevice::InitSetting(const Json::Value&) { return 0; }
bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

int SMDVDevice::SendSP(int code, const unsigned char* record, unsigned int length, bool flag) {
  if (services_ != nullptr) services_->SendSP(code, record, length, flag);
  return 0;
}

int SMDVDevice::SendDelayData(int) { return 0; }
int SMDVDevice::SendDoData(int, char) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0; }
double SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0; }

int SMDVDevice::DeviceIoControl(int command, const void* input, int input_length, void* output,
                                int output_length, int& result_length) {
  if (services_ == nullptr) return 0;
  return services_->DeviceIoControl(command, input, input_length, output, output_length,
                                    result_length);
}

int SMDVDevice::SaveDeviceHistory(const unsigned char* record, unsigned int length) {
  if (services_ != nullptr) services_->SaveDeviceHistory(record, length);
  return 0;
}

int SMDVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value,
                               int flag) {
  rule_values_.push_back(rule_value{id, name, value, flag});
  if (services_ != nullptr) services_->CheckThreshold(id, name, value, flag);
  return 0;
}

int SMDVDevice::CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                                   const std::string& text4, const std::string& text5, bool state,
                                   unsigned short sequence) {
  if (services_ != nullptr) {
    services_->CheckThresholdBool(level, text2, text3, text4, text5, state, sequence);
  }
  return 0;
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  return services_ != nullptr && services_->DoBatchCheckThreshold(rules);
}

int SMDVDevice::CheckAOReport(const std::string& signal_id, float value) {
  if (services_ != nullptr) services_->CheckAOReport(signal_id, value);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// SMDSPDevice

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() {
  if (link_ != nullptr) link_->Reset();
}
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& settings) {
  return SMDVDevice::Init(std::move(controller), data_id, settings);
}
int SMDSPDevice::RefreshStatus() { return 1; }
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }
int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }
int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }
int SMDSPDevice::OpenPort() {
  if (link_ != nullptr) link_->OpenPort();
  return 0;
}
int SMDSPDevice::ClosePort() { return 0; }

// ---------------------------------------------------------------------------------------------
// SPModbus

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value&) { return 0; }
int SPModbus::process(unsigned char*, unsigned int) { return 0; }

int SPModbus::on_error() {
  std::cout << "SPModbus get error" << std::endl;
  return 0;
}

int SPModbus::modbus_read_registers(int address, int count) {
  ModbusRequest request;
  request.kind = ModbusRequest::kReadHolding;
  request.address = address;
  request.count = count;
  return Queue(std::move(request));
}

int SPModbus::modbus_write_register(int address, int value) {
  ModbusRequest request;
  request.kind = ModbusRequest::kWriteSingle;
  request.address = address;
  request.count = 1;
  request.values.push_back(static_cast<unsigned short>(value));
  return Queue(std::move(request));
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  ModbusRequest request;
  request.kind = ModbusRequest::kWriteMultiple;
  request.address = address;
  request.count = count;
  if (count > 0) request.values.assign(values, values + count);
  return Queue(std::move(request));
}

int SPModbus::Queue(ModbusRequest request) {
  if (link_ != nullptr) link_->Requested(request);
  // A new request replaces one not yet performed: the device has moved on from it.
  std::lock_guard<std::mutex> lock(request_mutex_);
  pending_ = std::move(request);
  return 0;
}

std::optional<ModbusRequest> SPModbus::TakeRequest() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  std::optional<ModbusRequest> request = std::move(pending_);
  pending_.reset();
  return request;
}

bool SPModbus::HasPendingRequest() const {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return pending_.has_value();
}

SPModbus::Outcome SPModbus::ServeRequests() { return ServeRequests(std::function<void()>()); }

void SPModbus::Interleave(const std::function<void()>& between) {
  std::optional<ModbusRequest> next = TakeRequest();
  const int state = __atomic_load_n(&tab_type, __ATOMIC_RELAXED);
  between();
  if (!next) return;
  // Given back as it was, without telling the link again: the device asked for it once.
  __atomic_store_n(&tab_type, state, __ATOMIC_RELAXED);
  std::lock_guard<std::mutex> lock(request_mutex_);
  pending_ = std::move(next);
}

SPModbus::Outcome SPModbus::ServeRequests(const std::function<void()>& between) {
  Outcome outcome;
  for (;;) {
    if (link_ == nullptr) {
      outcome.kind = HasPendingRequest() ? Outcome::kNoLink : Outcome::kIdle;
      return outcome;
    }
    const std::optional<ModbusRequest> request = TakeRequest();
    if (!request) break;
    ++outcome.exchanges;
    if (!link_->Transact(*request, response_, &outcome.error)) {
      on_error();
      outcome.kind = Outcome::kFailed;
      return outcome;
    }
    const unsigned int length = request->kind == ModbusRequest::kReadHolding
                                    ? static_cast<unsigned int>(request->count)
                                    : 2;
    // A command thread may set tab_type meanwhile; it is read as the device writes it, atomically.
    const int state = __atomic_load_n(&tab_type, __ATOMIC_RELAXED);
    if (process_payload(static_cast<enum tab_type>(state), length) == 0) {
      outcome.kind = Outcome::kEnded;
      return outcome;
    }
    if (between && HasPendingRequest()) Interleave(between);
  }
  outcome.kind = Outcome::kIdle;
  return outcome;
}
