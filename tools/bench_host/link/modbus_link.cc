#include "tools/bench_host/link/modbus_link.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/morla_data.h"

namespace morla_tools {
namespace {

// Answer frames are at most this long on either transport.
constexpr int kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;

// The reason libmodbus gives for failure `code`, with the exception code when it was one.
std::string ModbusError(int code) {
  std::string reason = modbus_strerror(code);
  if (code > MODBUS_ENOBASE && code < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    char text[32];
    std::snprintf(text, sizeof text, " (exception %02d)", code - MODBUS_ENOBASE);
    reason += text;
  }
  return reason;
}

// What a failure says about the line.
enum class LineState {
  kClean,      // a whole answer arrived (an exception): the line is ready
  kUnsettled,  // no answer in time, or a damaged one: more bytes may still arrive
  kBroken,     // the port or the connection itself failed
};

// Failures of the exchange rather than of the port: the line itself still works.
constexpr int kUnsettledCodes[] = {
    ETIMEDOUT, EMBBADCRC, EMBBADDATA, EMBBADEXC, EMBUNKEXC, EMBMDATA, EMBBADSLAVE,
};

// What a failure with `code` says of the unit's answer; nothing for a failure of the port.
std::optional<RequestOutcome> OutcomeOf(int code) {
  if (code > MODBUS_ENOBASE && code < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    return RequestOutcome::kException;
  }
  switch (code) {
    case ETIMEDOUT:
      return RequestOutcome::kTimeout;
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBMDATA:
      return RequestOutcome::kCrc;
    case EMBBADEXC:
    case EMBUNKEXC:
      return RequestOutcome::kException;
    case EMBBADSLAVE:
      return RequestOutcome::kOtherSlave;
    default:
      return std::nullopt;
  }
}

// Outcomes a second try may cure: a frame lost or damaged on the line.
bool Retried(RequestOutcome outcome) {
  return outcome == RequestOutcome::kTimeout || outcome == RequestOutcome::kCrc ||
         outcome == RequestOutcome::kShort;
}

// Bytes waiting on the port's descriptor, 0 when it cannot tell.
int Waiting(int fd) {
  int bytes = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

LineState StateAfter(int code) {
  if (code > MODBUS_ENOBASE && code < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    return LineState::kClean;
  }
  for (int unsettled : kUnsettledCodes) {
    if (unsettled == code) return LineState::kUnsettled;
  }
  // EIO, EBADF, ECONNRESET, EPIPE, ENXIO, ...: errors of the port, not of the protocol.
  return LineState::kBroken;
}

using Clock = std::chrono::steady_clock;

// A stop is noticed within this long while an answer is awaited.
constexpr auto kSlice = std::chrono::milliseconds(100);

// The longest silence between two bytes of an answer: libmodbus's own default, set explicitly
// because the wait for an answer tells a silent line from a broken-off answer by it, and so needs
// it well beyond a slice.
constexpr auto kByteTimeout = std::chrono::milliseconds(500);
static_assert(kByteTimeout > 2 * kSlice);

// Recover's settling is counted in slices of this many milliseconds.
constexpr int kSliceMs = static_cast<int>(kSlice.count());

// Whole microseconds, rounded up: libmodbus refuses a timeout of zero.
long Us(Clock::duration duration) {
  return static_cast<long>(std::chrono::ceil<std::chrono::microseconds>(duration).count());
}

// The reason of an exchange abandoned for a stop.
constexpr char kAbandoned[] = "abandoned: the host was asked to stop";

// The longest answer of a poll round: slave, function, byte count, the largest block, CRC.
constexpr int kLongestAnswerBytes = 1 + 1 + 1 + 2 * morla::kLargestBlockCount + 2;

// The default answer timeout, where the line is fast enough for it.
constexpr int kDefaultTimeoutMs = 1000;

}  // namespace

int CharacterBits(const LinkSettings& settings) {
  return 1 + settings.data_bits + (settings.parity == 'N' ? 0 : 1) + settings.stop_bits;
}

std::chrono::microseconds FrameSilence(const LinkSettings& settings) {
  if (settings.baud > 19200) return std::chrono::microseconds(1750);
  // 3.5 characters = 7 half characters, rounded up to the microsecond.
  const int64_t half_bits = 7 * static_cast<int64_t>(CharacterBits(settings));
  return std::chrono::microseconds((half_bits * 1000000 + 2 * settings.baud - 1) /
                                   (2 * settings.baud));
}

int DefaultTimeoutMs(const LinkSettings& settings) {
  if (settings.kind != LinkSettings::kSerial) return kDefaultTimeoutMs;
  const int64_t answer_ms =
      (static_cast<int64_t>(kLongestAnswerBytes) * CharacterBits(settings) * 1000 + settings.baud -
       1) /
      settings.baud;
  return static_cast<int>(std::max<int64_t>(kDefaultTimeoutMs, 2 * answer_ms));
}

std::string DescribeRequest(const ModbusRequest& request) {
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      return "read of " + std::to_string(request.address) + " (" + std::to_string(request.count) +
             (request.count == 1 ? " register)" : " registers)");
    case ModbusRequest::kWriteSingle:
      return "write of " + std::to_string(request.address);
    case ModbusRequest::kWriteMultiple:
      return "write of " + std::to_string(request.address) + " (" + std::to_string(request.count) +
             (request.count == 1 ? " register)" : " registers)");
  }
  return "request";
}

LibmodbusLink::~LibmodbusLink() {
  if (ctx_ != nullptr) {
    if (connected_) modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

bool LibmodbusLink::Open(const LinkSettings& settings, std::string* error) {
  std::string& port = port_;
  serial_ = settings.kind == LinkSettings::kSerial;
  if (serial_) {
    port = "serial port " + settings.device;
    ctx_ = modbus_new_rtu(settings.device.c_str(), settings.baud, settings.parity,
                          settings.data_bits, settings.stop_bits);
  } else {
    port = settings.host + ":" + settings.port;
    // libmodbus reports a name it cannot resolve as a refused connection: resolve it first.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(settings.host.c_str(), settings.port.c_str(), &hints, &found);
    if (rc != 0) {
      *error = "cannot connect to " + port + ": cannot resolve the name " + settings.host + ": " +
               gai_strerror(rc);
      return false;
    }
    freeaddrinfo(found);
    ctx_ = modbus_new_tcp_pi(settings.host.c_str(), settings.port.c_str());
  }
  if (ctx_ == nullptr) {
    *error = "cannot use " + port + ": " + modbus_strerror(errno);
    return false;
  }
  slave_ = settings.slave;
  timeout_ms_ = settings.timeout_ms;
  retries_ = settings.retries;
  modbus_set_slave(ctx_, settings.slave);
  modbus_set_byte_timeout(ctx_, 0, static_cast<uint32_t>(Us(kByteTimeout)));
  SetResponseTimeout(std::chrono::milliseconds(timeout_ms_));
  // Recovery is the link's own (Recover): libmodbus's retries a failed send for ever, which
  // would hang the host on a serial device that has vanished.
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
  if (modbus_connect(ctx_) != 0) {
    *error =
        (serial_ ? "cannot open " : "cannot connect to ") + port + ": " + modbus_strerror(errno);
    return false;
  }
  connected_ = true;
  if (serial_) {
    silence_ = FrameSilence(settings);
    line_quiet_since_ = Clock::now();
    return SetSerialMode(settings, error);
  }
  return true;
}

bool LibmodbusLink::SetSerialMode(const LinkSettings& settings, std::string* error) {
  // libmodbus sets these through ioctls that an adapter without them (a plain UART, a USB
  // adapter that switches direction itself, a pseudo-terminal) refuses.
  if (settings.rs485 && modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
    *error = port_ + " refuses RS-485 mode (" + modbus_strerror(errno) +
             "): the port is no RS-485 port, or its adapter switches direction itself; leave out "
             "--rs485";
    return false;
  }
  if (settings.rts != MODBUS_RTU_RTS_NONE && modbus_rtu_set_rts(ctx_, settings.rts) != 0) {
    *error = port_ + " refuses RTS control (" + modbus_strerror(errno) + ")";
    return false;
  }
  if (settings.rts_delay_us >= 0 && modbus_rtu_set_rts_delay(ctx_, settings.rts_delay_us) != 0) {
    *error = port_ + " refuses the RTS delay (" + modbus_strerror(errno) + ")";
    return false;
  }
  return true;
}

void LibmodbusLink::set_slave(int slave) {
  if (slave == slave_) return;
  slave_ = slave;
  if (ctx_ != nullptr) modbus_set_slave(ctx_, slave);
}

void LibmodbusLink::SetResponseTimeout(Clock::duration timeout) {
  const long us = Us(timeout);
  if (us == response_timeout_us_) return;
  response_timeout_us_ = us;
  modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1000000),
                              static_cast<uint32_t>(us % 1000000));
}

bool LibmodbusLink::Reopen(const ModbusRequest& request, std::string* error) {
  if (connected_) return true;
  // libmodbus waits as long for a TCP connection as for an answer.
  SetResponseTimeout(std::chrono::milliseconds(timeout_ms_));
  if (modbus_connect(ctx_) != 0) {
    *error = DescribeRequest(request) + ": " +
             (serial_ ? "cannot reopen " : "cannot reconnect to ") + port_ + ": " +
             modbus_strerror(errno);
    return false;
  }
  connected_ = true;
  return true;
}

std::string LibmodbusLink::Recover(int code) {
  unsettled_ = true;
  if (!outcome_) outcome_ = OutcomeOf(code);
  switch (StateAfter(code)) {
    case LineState::kClean:
      break;
    case LineState::kUnsettled:
      // Late bytes of the failed answer settle before the line is emptied.
      for (int waited = 0; waited < timeout_ms_ && !Stopping(); waited += kSliceMs) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(kSliceMs, timeout_ms_ - waited)));
      }
      // An answer that began after the timeout tells a late unit from a silent one.
      if (outcome_ == RequestOutcome::kTimeout && Waiting(modbus_get_socket(ctx_)) > 0) {
        ++health_.Of(slave_).late_answers;
      }
      modbus_flush(ctx_);
      break;
    case LineState::kBroken:
      modbus_close(ctx_);
      connected_ = false;
      break;
  }
  return ModbusError(code);
}

void LibmodbusLink::Requested(const ModbusRequest& request) {
  last_request_ = request;
  if (trace_ == nullptr) return;
  Json::Value args(Json::arrayValue);
  args.append(request.address);
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      args.append(request.count);
      trace_->Call("modbus_read_registers", args);
      break;
    case ModbusRequest::kWriteSingle:
      args.append(request.values.empty() ? 0 : request.values[0]);
      trace_->Call("modbus_write_register", args);
      break;
    case ModbusRequest::kWriteMultiple: {
      args.append(request.count);
      Json::Value values(Json::arrayValue);
      for (unsigned short v : request.values) values.append(v);
      args.append(values);
      trace_->Call("modbus_write_registers", args);
      break;
    }
  }
}

void LibmodbusLink::OpenPort() {
  unsettled_ = true;
  if (trace_ != nullptr) trace_->Call("OpenPort", Json::Value(Json::arrayValue));
}

void LibmodbusLink::Reset() {
  unsettled_ = true;
  if (trace_ != nullptr) trace_->Call("Reset", Json::Value(Json::arrayValue));
}

bool LibmodbusLink::Transact(const ModbusRequest& request, unsigned short* response,
                             std::string* error) {
  if (ctx_ == nullptr) {
    *error = DescribeRequest(request) + ": the port is not open";
    return false;
  }
  UnitLinkHealth& unit = health_.Of(slave_);
  for (int attempt = 0;; ++attempt) {
    const Clock::time_point begun = Clock::now();
    const bool done = Attempt(request, response, error);
    unit.busy_s += std::chrono::duration<double>(Clock::now() - begun).count();
    if (done) {
      unit.Answered(latency_s_);
      return true;
    }
    if (outcome_) ++unit.requests[static_cast<std::size_t>(*outcome_)];
    if (attempt >= retries_ || !outcome_ || !Retried(*outcome_) || Stopping()) return false;
    ++unit.retries;
    error->clear();
  }
}

bool LibmodbusLink::Attempt(const ModbusRequest& request, unsigned short* response,
                            std::string* error) {
  outcome_.reset();
  latency_s_ = 0;
  if (!Reopen(request, error)) return false;
  // Whatever the line holds now answers nothing that is asked next: a serial answer carries no
  // request id, and raw requests go out with transaction id 0, so an exchange after the line
  // stood idle or after a failure starts on an emptied line. Within a round, one complete answer
  // follows another with nothing in between, and emptying the line before each exchange would
  // cost one more system call each.
  if (unsettled_) {
    modbus_flush(ctx_);
    unsettled_ = false;
  }
  if (request.kind != ModbusRequest::kReadHolding) return TransactWrite(request, response, error);
  return TransactRead(request, response, error);
}

int LibmodbusLink::Receive(uint8_t* answer) {
  // libmodbus waits for the answer itself, a slice at a time, so that an exchange costs the
  // system calls of libmodbus's own and no more; between slices the stop is looked at. A slice
  // that timed out sooner than the byte timeout ended before any byte came: the line is as it
  // was, and the next slice goes on waiting. One that took the byte timeout or longer may have
  // ended in an answer broken off after some bytes (libmodbus waits out the byte timeout since
  // the last one), and fails the exchange as libmodbus reports it.
  const Clock::time_point begun = Clock::now();
  Clock::time_point slice_begun = begun;
  for (;;) {
    if (Stopping()) return kStopped;
    const Clock::duration left = std::chrono::milliseconds(timeout_ms_) - (slice_begun - begun);
    if (left <= Clock::duration::zero()) return kNoAnswer;
    SetResponseTimeout(std::min<Clock::duration>(kSlice, left));
    const int length = modbus_receive_confirmation(ctx_, answer);
    if (length >= 0 || errno != ETIMEDOUT) return length;
    const Clock::time_point now = Clock::now();
    if (now - slice_begun >= kByteTimeout) {
      errno = ETIMEDOUT;
      return -1;
    }
    slice_begun = now;
  }
}

bool LibmodbusLink::Send(const uint8_t* raw, int raw_length) {
  if (serial_) {
    // Only what the silence still lacks: the module's own work since the last frame counts.
    const Clock::time_point may_send = line_quiet_since_ + silence_;
    if (Clock::now() < may_send) std::this_thread::sleep_until(may_send);
  }
  if (modbus_send_raw_request(ctx_, raw, raw_length) < 0) return false;
  // The write returns once the request is in the driver's buffer; the unit's time to answer
  // begins when the last character has left the line.
  if (serial_) {
    while (tcdrain(modbus_get_socket(ctx_)) != 0) {
      if (errno != EINTR || Stopping()) return false;
    }
  }
  return true;
}

int LibmodbusLink::Exchange(const ModbusRequest& request, const uint8_t* raw, int raw_length,
                            uint8_t* answer, std::string* error) {
  if (Stopping()) {
    *error = DescribeRequest(request) + ": " + kAbandoned;
    return -1;
  }
  if (!Send(raw, raw_length)) {
    *error = DescribeRequest(request) + ": " + (Stopping() ? kAbandoned : Recover(errno));
    line_quiet_since_ = Clock::now();
    return -1;
  }
  const Clock::time_point sent = Clock::now();
  const int length = Receive(answer);
  // The answer's last byte, or the end of the wait for it: the line's silence counts from here.
  line_quiet_since_ = Clock::now();
  latency_s_ = std::chrono::duration<double>(line_quiet_since_ - sent).count();
  if (length == kStopped || length == kNoAnswer) {
    *error = DescribeRequest(request) + ": " + (Stopping() ? kAbandoned : Recover(ETIMEDOUT));
    return -1;
  }
  if (length == 0) {
    // libmodbus skips an RTU answer from another slave and gives no frame.
    Recover(EMBBADSLAVE);
    return 0;
  }
  if (length < 0) {
    // Receive times out this way only after bytes of an answer came (see there).
    if (errno == ETIMEDOUT) outcome_ = RequestOutcome::kShort;
    *error = DescribeRequest(request) + ": " + Recover(errno);
    return -1;
  }
  return length;
}

int LibmodbusLink::CheckedAnswer(const ModbusRequest& request, int function, const uint8_t* answer,
                                 int length, int data_length, std::string* error) {
  const int offset = modbus_get_header_length(ctx_);
  if (answer[offset - 1] != slave_) {
    *error = DescribeRequest(request) + ": " + Recover(EMBBADSLAVE);
    return -1;
  }
  if (answer[offset] == (function | 0x80)) {
    const int code = answer[offset + 1];
    *error = DescribeRequest(request) + ": " +
             Recover(code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC);
    return -1;
  }
  if (answer[offset] != function) {
    const std::string answered = std::to_string(answer[offset]);
    Recover(EMBBADDATA);
    *error = DescribeRequest(request) + ": answer of function " + answered + ", not " +
             std::to_string(function);
    return -1;
  }
  if (length < offset + 1 + data_length) {
    *error = DescribeRequest(request) + ": " + Recover(EMBBADDATA);
    return -1;
  }
  return offset + 1;
}

bool LibmodbusLink::TransactRead(const ModbusRequest& request, unsigned short* response,
                                 std::string* error) {
  if (request.count < 1 || request.count > static_cast<int>(kResponseCapacity)) {
    *error = DescribeRequest(request) + ": a read takes 1 to 125 registers";
    return false;
  }
  const uint8_t raw[] = {static_cast<uint8_t>(slave_),
                         MODBUS_FC_READ_HOLDING_REGISTERS,
                         static_cast<uint8_t>(request.address >> 8),
                         static_cast<uint8_t>(request.address),
                         static_cast<uint8_t>(request.count >> 8),
                         static_cast<uint8_t>(request.count)};
  uint8_t answer[kMaxFrame];
  const int length = Exchange(request, raw, sizeof raw, answer, error);
  if (length < 0) return false;
  if (length == 0) {
    *error = DescribeRequest(request) + ": " + ModbusError(EMBBADSLAVE);
    return false;
  }
  // The byte count, then the values.
  const int data = CheckedAnswer(request, MODBUS_FC_READ_HOLDING_REGISTERS, answer, length,
                                 1 + 2 * request.count, error);
  if (data < 0) return false;
  if (answer[data] != 2 * request.count) {
    *error = DescribeRequest(request) + ": " + Recover(EMBBADDATA);
    return false;
  }
  for (int i = 0; i < request.count; ++i) {
    response[i] =
        static_cast<unsigned short>((answer[data + 1 + 2 * i] << 8) | answer[data + 2 + 2 * i]);
  }
  return true;
}

bool LibmodbusLink::TransactWrite(const ModbusRequest& request, unsigned short* response,
                                  std::string* error) {
  const bool single = request.kind == ModbusRequest::kWriteSingle;
  const int function =
      single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  const int count = single ? 1 : request.count;
  if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS ||
      static_cast<int>(request.values.size()) < count) {
    *error = DescribeRequest(request) + ": a write takes 1 to 123 registers";
    return false;
  }
  // The request PDU behind the slave address; libmodbus adds the header and the CRC.
  uint8_t raw[7 + 2 * MODBUS_MAX_WRITE_REGISTERS] = {
      static_cast<uint8_t>(slave_), static_cast<uint8_t>(function),
      static_cast<uint8_t>(request.address >> 8), static_cast<uint8_t>(request.address)};
  int raw_length = 4;
  auto append_word = [&raw, &raw_length](int word) {
    raw[raw_length++] = static_cast<uint8_t>(word >> 8);
    raw[raw_length++] = static_cast<uint8_t>(word);
  };
  if (single) {
    append_word(request.values[0]);
  } else {
    append_word(count);
    raw[raw_length++] = static_cast<uint8_t>(2 * count);
    for (int i = 0; i < count; ++i) append_word(request.values[static_cast<std::size_t>(i)]);
  }
  uint8_t answer[kMaxFrame];
  const int length = Exchange(request, raw, raw_length, answer, error);
  if (length < 0) return false;
  if (length == 0) {
    *error = DescribeRequest(request) + ": answer from another slave";
    return false;
  }
  // The register, then the value or the count.
  const int data = CheckedAnswer(request, function, answer, length, 4, error);
  if (data < 0) return false;
  const unsigned short echoed =
      static_cast<unsigned short>((answer[data + 2] << 8) | answer[data + 3]);
  // The framework's form of a write acknowledgement: the echoed value of a single write; the
  // function code and the echoed register count of a multiple write.
  if (single) {
    response[0] = echoed;
  } else {
    response[0] = MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    response[1] = echoed;
  }
  return true;
}

}  // namespace morla_tools
