// The two seams through which a device reaches its host program.
//
// A host program installs one HostServices (record delivery, history, threshold and alarm
// handling, default commands) and one ModbusLink (the Modbus master on the unit's line) on each
// device. Both are borrowed: the host keeps them alive for as long as they are installed. A
// device with nothing installed behaves like an idle host: every call is accepted and nothing is
// recorded. All calls arrive on the thread that drives the device, except the link's Requested
// and OpenPort: a write command issued on another thread reaches them there.
#ifndef HOST_HOST_SERVICES_H_
#define HOST_HOST_SERVICES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "host/host_api.h"

// One limit check collected during a round, handed to DoBatchCheckThreshold.
struct SMD_HOST_API rule_value {
  std::string id;    // alarm ID under which the host checks the value
  std::string name;  // display name of the signal
  float value = 0;
  int flag = 0;
};

class SMD_HOST_API HostServices {
 public:
  virtual ~HostServices();

  virtual void SendSP(int code, const unsigned char* record, unsigned length, bool flag);
  virtual void SaveDeviceHistory(const unsigned char* record, unsigned length);
  virtual void CheckThreshold(const std::string& id, const std::string& name, float value,
                              int flag);
  virtual void CheckThresholdBool(int level, const std::string& text2, const std::string& text3,
                                  const std::string& text4, const std::string& text5, bool state,
                                  unsigned short sequence);
  // Returns the host's verdict on the round's collected limit checks.
  virtual bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  virtual void CheckAOReport(const std::string& signal_id, float value);
  // Default handling of a command the device passes on; returns the host's result.
  virtual int DeviceIoControl(int command, const void* input, int input_length, void* output,
                              int output_length, int& result_length);
};

// One Modbus request as the device issued it. Addresses are the unit's register addresses.
struct SMD_HOST_API ModbusRequest {
  enum Kind { kReadHolding, kWriteSingle, kWriteMultiple };
  Kind kind = kReadHolding;
  int address = 0;
  int count = 0;                       // registers read or written
  std::vector<unsigned short> values;  // written values (one for a single write)
};

class SMD_HOST_API ModbusLink {
 public:
  // Registers a Modbus response can carry (function 03 allows at most 125).
  static constexpr std::size_t kResponseCapacity = 125;

  virtual ~ModbusLink();

  // Told at the moment the device issues a request, before any transaction (for traces).
  virtual void Requested(const ModbusRequest& request);
  virtual void OpenPort();
  virtual void Reset();

  // Performs one exchange with the unit. On success fills `response` (host byte order, at most
  // kResponseCapacity values) the way the framework does: read values for a read, the echoed
  // value for a single write, 16 and the echoed count for a multiple write; returns true. On a
  // timeout, exception reply or framing error returns false with a one-line reason in `error`.
  virtual bool Transact(const ModbusRequest& request, unsigned short* response,
                        std::string* error) = 0;
};

#endif  // HOST_HOST_SERVICES_H_
