// The Modbus master of a bench host: a ModbusLink over libmodbus, on a serial line (RTU) or over
// TCP. libmodbus does the framing and the CRC. Requests are sent raw and their answer taken with
// modbus_receive_confirmation, its wait cut into slices: the module judges a write from the
// unit's echo and needs it as the unit sent it, and the wait for an answer must end when the
// host is asked to stop.
//
// On a serial line every request waits for the line's silence between frames, and the answer
// timeout starts once the request has left the line (drained), so that it is the unit's time to
// begin its answer at any speed.
//
// A request whose answer did not come within the timeout, or came damaged or broken off, is sent
// again up to `retries` times, each time after the line's silence; an exception or an answer
// from another slave is the unit's word and is not asked again. Every attempt is counted in the
// link's health, by the slave address it was for.
//
// One link serves the devices of one line on the thread that drives them, one exchange at a time;
// each device's turn sets its slave address first. The stop flag may be set from any thread or a
// signal handler.
#ifndef TOOLS_BENCH_HOST_LINK_MODBUS_LINK_H_
#define TOOLS_BENCH_HOST_LINK_MODBUS_LINK_H_

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "tools/bench_host/link/link_health.h"
#include "tools/bench_host/link/trace.h"

namespace morla_tools {

struct LinkSettings {
  enum Kind { kSerial, kTcp };
  Kind kind = kSerial;
  std::string device;  // serial: the port's device
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  std::string host;  // TCP
  std::string port;
  bool rs485 = false;             // the adapter's RS-485 mode (serial only)
  int rts = MODBUS_RTU_RTS_NONE;  // RTS driven around each request: MODBUS_RTU_RTS_UP or _DOWN
  int rts_delay_us = -1;          // RTS delay before and after a request; -1 libmodbus's own
  int slave = 1;
  int timeout_ms = 1000;
  int retries = 0;  // attempts after the first of a request that timed out or came damaged
};

// Bits of one character on the line: start, data, parity, stop.
int CharacterBits(const LinkSettings& settings);
// The silence a serial line keeps between frames: 3.5 characters, and a fixed 1.75 ms above
// 19200 baud, where 3.5 characters would be shorter than a slave's timer resolves.
std::chrono::microseconds FrameSilence(const LinkSettings& settings);
// The answer timeout a serial line gets unless one is given: 1000 ms, or twice the longest
// answer of a poll round on the wire where that is longer (below about 5000 baud).
int DefaultTimeoutMs(const LinkSettings& settings);

class LibmodbusLink : public ModbusLink {
 public:
  // `trace` (borrowed, may be null) gets the requests and the port calls.
  explicit LibmodbusLink(Trace* trace) : trace_(trace) {}
  ~LibmodbusLink() override;

  // Opens the port or connects. Returns false with a reason naming the port.
  bool Open(const LinkSettings& settings, std::string* error);

  // While `*stop` holds, an exchange under way is abandoned within a tenth of a second and no
  // new one starts. Borrowed; may be null.
  void set_stop(const std::atomic<bool>* stop) { stop_ = stop; }
  int slave() const { return slave_; }
  // The slave address of the next exchanges: the unit whose turn it is on the line.
  void set_slave(int slave);
  bool serial() const { return serial_; }
  int timeout_ms() const { return timeout_ms_; }
  int retries() const { return retries_; }
  // Every unit's requests so far.
  const LinkHealth& health() const { return health_; }
  // The request the device issued last.
  const ModbusRequest& last_request() const { return last_request_; }

  // ModbusLink
  void Requested(const ModbusRequest& request) override;
  void OpenPort() override;
  void Reset() override;
  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override;

 private:
  // One attempt of the request; its outcome is left in outcome_ (unset when the port failed or
  // the exchange was abandoned).
  bool Attempt(const ModbusRequest& request, unsigned short* response, std::string* error);
  bool TransactRead(const ModbusRequest& request, unsigned short* response, std::string* error);
  bool TransactWrite(const ModbusRequest& request, unsigned short* response, std::string* error);
  // Sends the request PDU `raw` (slave address first) and takes the answer into `answer`;
  // returns its length, 0 for an answer from another slave (skipped), or -1 with the reason in
  // `error`.
  int Exchange(const ModbusRequest& request, const uint8_t* raw, int raw_length, uint8_t* answer,
               std::string* error);
  // Checks the answer as libmodbus checks one: from the slave asked, no exception, of `function`,
  // with `data_length` bytes after the function code. Returns the offset of those bytes, or -1
  // with the reason in `error`.
  int CheckedAnswer(const ModbusRequest& request, int function, const uint8_t* answer, int length,
                    int data_length, std::string* error);
  // Takes the answer, waiting up to the answer timeout for it to begin: its length as
  // modbus_receive_confirmation gives it (-1 with errno), kNoAnswer when none began in time,
  // kStopped when a stop was asked for first.
  static constexpr int kNoAnswer = -2;
  static constexpr int kStopped = -3;
  int Receive(uint8_t* answer);
  // libmodbus's wait for an answer to begin (and for a TCP connection), set only when it changes.
  void SetResponseTimeout(std::chrono::steady_clock::duration timeout);
  bool Stopping() const { return stop_ != nullptr && stop_->load(); }
  // RS-485 mode and RTS control as `settings` ask; false with the adapter's refusal.
  bool SetSerialMode(const LinkSettings& settings, std::string* error);
  // Waits out the silence the line keeps before a request, sends it and, on a serial line, waits
  // until it has left; false with errno set.
  bool Send(const uint8_t* raw, int raw_length);
  // Opens the line again when an earlier exchange found it broken; false with a reason.
  bool Reopen(const ModbusRequest& request, std::string* error);
  // The reason of a failed exchange, after doing what the failure leaves the line needing; sets
  // outcome_ from `code` unless it is set already.
  std::string Recover(int code);

  Trace* trace_;
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  // Set when the line may hold bytes nobody asked for: since it was opened, since an exchange
  // failed, and between rounds and before a write (the device's Reset and OpenPort), when it has
  // stood idle. The next exchange empties it first.
  bool unsettled_ = true;
  std::string port_;  // "serial port DEV" or "HOST:PORT"
  bool serial_ = true;
  int slave_ = 1;
  int timeout_ms_ = 1000;
  long response_timeout_us_ = -1;  // as last set in libmodbus
  // Serial: the line's silence between frames, and when the last frame on it ended.
  std::chrono::microseconds silence_{0};
  std::chrono::steady_clock::time_point line_quiet_since_{};
  const std::atomic<bool>* stop_ = nullptr;
  ModbusRequest last_request_;
  int retries_ = 0;
  LinkHealth health_;
  // The attempt under way: how it ended, and the time from the request having left the line to
  // the answer's end.
  std::optional<RequestOutcome> outcome_;
  double latency_s_ = 0;
};

// "read of 256 (25 registers)", "write of 1024", ...: the request as a failure names it.
std::string DescribeRequest(const ModbusRequest& request);

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_LINK_MODBUS_LINK_H_
