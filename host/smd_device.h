// The host framework's device classes, as a device module compiles against them.
//
// VDeviceInterface <- SMDVDevice <- SMDSPDevice <- SPModbus is the chain a serial Modbus device
// derives from. Virtual operations are declared in the framework's slot order; a module relies on
// that order, so new operations go at the end of the most derived class only.
//
// The base state below is shared by the device and the host that drives it; it is public because
// the host reads and writes it between calls (data id, response buffer, report settings). The host
// owns every device it creates and destroys it through the virtual destructor. All calls arrive on
// the host thread that drives the device, except where a class says otherwise.
#ifndef HOST_SMD_DEVICE_H_
#define HOST_SMD_DEVICE_H_

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/host_services.h"

// Local broken-down time as the framework stores it in records: 7 bytes, packed.
struct SMD_HOST_API __attribute__((packed)) ttime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
static_assert(sizeof(ttime) == 2 + 5 * 1, "ttime is a fixed 7-byte record field");

// Converts a local time to its record form. A special time (not-a-date-time) gives all zeros.
SMD_HOST_API ttime get_ttime(boost::posix_time::ptime time);

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// The controller that owns a tree of devices; opaque to device modules.
class SMD_HOST_API SMDController {
 public:
  virtual ~SMDController();
};

class SMD_HOST_API VDeviceInterface {
 public:
  VDeviceInterface();

  // Never returns a value here: throws std::out_of_range("数据未就绪").
  virtual double Get_Value(unsigned int id, const std::string& name) const;
  // Passes the text's bytes to the record overload; returns its result.
  virtual int LoadFromCache(const std::string& text);
  virtual int LoadFromCache(const unsigned char* data, int length);
  virtual unsigned int DataId() const;
  virtual std::string DeviceType() const;
  virtual int DeviceIoControl(int command, const void* input, int input_length, void* output,
                              int output_length, int& result_length);
  virtual void RoundDone();
  virtual bool UseControllerDb();
  virtual ~VDeviceInterface();

  // Host-owned identity of the device.
  unsigned int data_id_ = 0;
  std::string device_type_;
  uint8_t use_controller_db_ = 0;
};

class SMD_HOST_API SMDVDevice : public VDeviceInterface {
 public:
  // Report settings of one analog value: when a changed value or an expired period is reported.
  struct BAOSetting {
    bool absoluteEnabled = false;
    float absoluteDelta = 0;
    bool percentEnabled = false;
    float percentDelta = 0;
    bool periodicEnabled = false;
    float periodMinutes = 0;
    uint32_t lastReportTime = 0;  // seconds since the epoch, as time() gives them
    float lastReportValue = 0;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  virtual void Reset();
  virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& settings);
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                   const Json::Value& settings);
  virtual int InitSetting(const Json::Value& settings);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int /*data_id*/) {
    return std::shared_ptr<SMDVDevice>();
  }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() {
    return std::vector<std::shared_ptr<SMDVDevice>>();
  }
  virtual int SendSP(int code, const unsigned char* record, unsigned int length, bool flag);
  virtual int SendDelayData(int delay);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual double Get_SP_Value(unsigned int id, const std::string& name);

  // VDeviceInterface: hands the command to the installed services (0 when none).
  int DeviceIoControl(int command, const void* input, int input_length, void* output,
                      int output_length, int& result_length) override;

  // Host services a device calls; each reaches the installed HostServices.
  int SaveDeviceHistory(const unsigned char* record, unsigned int length);
  // Appends one rule_value to the pending rule list, then tells the services.
  int CheckThreshold(const std::string& id, const std::string& name, const float& value, int flag);
  int CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                         const std::string& text4, const std::string& text5, bool state,
                         unsigned short sequence);
  // Returns the services' verdict on `rules`, false when none are installed.
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  int CheckAOReport(const std::string& signal_id, float value);

  // Installs the host's services (borrowed; nullptr uninstalls).
  void InstallHostServices(HostServices* services) { services_ = services; }

  // Base state shared with the host.
  boost::posix_time::ptime last_round_time_;  // not-a-date-time until a round completes
  uint8_t data_valid_ = 0;
  uint16_t check_sequence_ = 1;
  uint8_t check_result_ = 0;
  std::vector<rule_value> rule_values_;  // pending rule list of the round
  std::map<std::string, BAOSetting> baoSettingMap_;
  // Per-signal alarm levels and values the host keeps for its own threshold handling.
  std::map<std::string, int> signal_levels_;
  std::map<std::string, float> signal_values_;

 protected:
  HostServices* services_ = nullptr;
};

class SMD_HOST_API SMDSPDevice : public SMDVDevice {
 public:
  SMDSPDevice();
  ~SMDSPDevice() override;

  // SMDVDevice
  void Reset() override;
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& settings) override;

  // Starts a poll round; a device extends it with its first request.
  virtual int RefreshStatus();
  virtual int process(unsigned char* frame, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual int OpenPort();
  virtual int ClosePort();

  // Installs the Modbus link (borrowed; nullptr uninstalls). OpenPort and Reset reach it.
  void InstallModbusLink(ModbusLink* link) { link_ = link; }

  int baud_rate_ = 0;
  uint8_t request_flag_ = 0;
  EnumParity parity_ = PARITY_NONE;

 protected:
  ModbusLink* link_ = nullptr;
};

class SMD_HOST_API SPModbus : public SMDSPDevice {
 public:
  // State of the exchange in progress: a poll step or a write awaiting its acknowledgement.
  // The data member of the same name holds it, so the type is spelled `enum tab_type`.
  enum tab_type : int {};

  // What ServeRequests ended with.
  struct Outcome {
    enum Kind {
      kEnded,   // the device's response handler returned 0: round complete or write judged
      kIdle,    // no request is pending
      kFailed,  // a transaction failed; on_error() was called
      kNoLink,  // a request is pending but no link is installed
    };
    Kind kind = kIdle;
    int exchanges = 0;  // transactions performed
    std::string error;  // reason of a failure
  };

  SPModbus();
  ~SPModbus() override;

  // SMDVDevice: the framework's own settings; the stand-in reads none of them and returns 0.
  int InitSetting(const Json::Value& settings) override;
  // SMDSPDevice
  int process(unsigned char* frame, unsigned int length) override;

  // Handles the response now in response_; returns 1 while the exchange goes on, 0 when it ended.
  virtual int process_payload(enum tab_type state, unsigned int length) = 0;
  // Told when a transaction failed; prints "SPModbus get error".
  virtual int on_error();

  // Modbus master. Each call queues one request; the host performs it (see ServeRequests). A
  // command thread may queue a request while the polling thread serves: the queue is locked.
  int modbus_read_registers(int address, int count);
  int modbus_write_register(int address, int value);
  int modbus_write_registers(int address, int count, const unsigned short* values);

  // The host's request pump: performs the pending request through the link, fills response_,
  // calls process_payload and repeats while the device issues further requests. Returns when
  // process_payload returns 0, no request is pending, or a transaction fails.
  Outcome ServeRequests();
  // As ServeRequests, and between two exchanges of the sequence (a response handled, the
  // device's next request pending) calls `between`, which may run commands to their end, each
  // with its own ServeRequests. The sequence's next request and exchange state are held aside
  // meanwhile and then taken up where they stood: a write that took over goes between two reads
  // of a round, and the round goes on.
  Outcome ServeRequests(const std::function<void()>& between);
  bool HasPendingRequest() const;

  int tab_type = 0;
  unsigned short response_[ModbusLink::kResponseCapacity] = {};
  int slave_ = 1;

 private:
  int Queue(ModbusRequest request);
  // Runs `between` with the pending request and the exchange state held aside.
  void Interleave(const std::function<void()>& between);

  // Takes the pending request out of the queue; empty when none is pending.
  std::optional<ModbusRequest> TakeRequest();

  mutable std::mutex request_mutex_;  // guards pending_
  std::optional<ModbusRequest> pending_;
};

class SMD_HOST_API Provider {
 public:
  virtual ~Provider();
};

// Creates devices of one kind; the caller owns each device it gets.
class SMD_HOST_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override;
  virtual SMDSPDevice* create() const = 0;
};

#endif  // HOST_SMD_DEVICE_H_
