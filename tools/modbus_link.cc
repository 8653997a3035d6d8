/*
 * Carries a device's Modbus requests over libmodbus, on a serial line or TCP. Open must succeed
 * first; Transact then serves one request at a time, reading through the library call and passing
 * writes to TransactWrite, which builds the request and takes the answer apart itself. Failures
 * come back as false with a one-line reason that starts with DescribeRequest's wording. The
 * remaining callbacks only write trace lines.
 */
#include "tools/modbus_link.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace morla_tools {
namespace {

// Answer frames are at most this long on either transport.
constexpr int kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;

// The reason libmodbus gives for the last failure, with the exception code when it was one.
std::string LastModbusError() {
  // Saved before anything else runs, since building the string may change errno.
  const int code = errno;
  std::string reason = modbus_strerror(code);
  // libmodbus places Modbus exceptions just above MODBUS_ENOBASE, so MODBUS_ENOBASE + 2 adds "
  // (exception 02)". System errors such as a timeout lie outside the range and keep the plain
  // text.
  if (code > MODBUS_ENOBASE && code < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    char text[32];
    std::snprintf(text, sizeof text, " (exception %02d)", code - MODBUS_ENOBASE);
    reason += text;
  }
  return reason;
}

}  // namespace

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
  // The context is also kept when connecting failed, so this is where it is released in that case
  // too.
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
}

bool LibmodbusLink::Open(const LinkSettings& settings, std::string* error) {
  std::string port;
  if (settings.kind == LinkSettings::kSerial) {
    port = "serial port " + settings.device;
    ctx_ = modbus_new_rtu(settings.device.c_str(), settings.baud, settings.parity,
                          settings.data_bits, settings.stop_bits);
  } else {
    port = settings.host + ":" + settings.port;
    ctx_ = modbus_new_tcp_pi(settings.host.c_str(), settings.port.c_str());
  }
  if (ctx_ == nullptr) {
    *error = "cannot use " + port + ": " + modbus_strerror(errno);
    return false;
  }
  slave_ = settings.slave;
  modbus_set_slave(ctx_, settings.slave);
  // Split into seconds and microseconds: 1500 ms gives 1 and 500000. The microsecond part stays
  // below one million, as libmodbus requires.
  modbus_set_response_timeout(ctx_, static_cast<uint32_t>(settings.timeout_ms / 1000),
                              static_cast<uint32_t>(settings.timeout_ms % 1000) * 1000);
  // After a timeout libmodbus waits one more timeout and flushes the line, so a late answer is
  // not taken for the answer to the next request; a dropped TCP connection is made again.
  modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_LINK);
  if (modbus_connect(ctx_) != 0) {
    *error = (settings.kind == LinkSettings::kSerial ? "cannot open " : "cannot connect to ") +
             port + ": " + modbus_strerror(errno);
    return false;
  }
  return true;
}

void LibmodbusLink::Requested(const ModbusRequest& request) {
  if (trace_ == nullptr) return;
  Json::Value args(Json::arrayValue);
  args.append(request.address);
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      args.append(request.count);
      trace_->Call("modbus_read_registers", args);
      break;
    case ModbusRequest::kWriteSingle:
      // An empty value list is traced as 0 rather than indexed; TransactWrite refuses such a
      // request later.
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
  // Only traced: the connection itself was made by Open.
  if (trace_ != nullptr) trace_->Call("OpenPort", Json::Value(Json::arrayValue));
}

void LibmodbusLink::Reset() {
  if (trace_ != nullptr) trace_->Call("Reset", Json::Value(Json::arrayValue));
}

// On true, response holds count registers for a read, one word for a single write and two for a
// multiple write, so the caller's buffer must have room for that many.
bool LibmodbusLink::Transact(const ModbusRequest& request, unsigned short* response,
                             std::string* error) {
  if (ctx_ == nullptr) {
    *error = DescribeRequest(request) + ": the port is not open";
    return false;
  }
  if (request.kind != ModbusRequest::kReadHolding) return TransactWrite(request, response, error);
  // Also protects the fixed array below, which libmodbus fills with count registers without
  // knowing its size.
  if (request.count < 1 || request.count > static_cast<int>(kResponseCapacity)) {
    *error = DescribeRequest(request) + ": a read takes 1 to 125 registers";
    return false;
  }
  uint16_t values[kResponseCapacity];
  const int rc = modbus_read_registers(ctx_, request.address, request.count, values);
  if (rc != request.count) {
    *error = DescribeRequest(request) + ": " + LastModbusError();
    return false;
  }
  for (int i = 0; i < rc; ++i) response[i] = values[i];
  return true;
}

bool LibmodbusLink::TransactWrite(const ModbusRequest& request, unsigned short* response,
                                  std::string* error) {
  const bool single = request.kind == ModbusRequest::kWriteSingle;
  const int function =
      single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  const int count = single ? 1 : request.count;
  // The last test keeps the loop below inside values when count claims more registers than were
  // supplied.
  if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS ||
      static_cast<int>(request.values.size()) < count) {
    *error = DescribeRequest(request) + ": a write takes 1 to 123 registers";
    return false;
  }
  // The request PDU behind the slave address; libmodbus adds the header and the CRC.
  std::vector<uint8_t> raw = {static_cast<uint8_t>(slave_), static_cast<uint8_t>(function),
                              static_cast<uint8_t>(request.address >> 8),
                              static_cast<uint8_t>(request.address)};
  // Modbus sends the high byte first, so 1024 goes out as 04 00. Writing 21 to register 1024 of
  // slave 1 gives 01 06 04 00 00 15 in raw.
  auto append_word = [&raw](int word) {
    raw.push_back(static_cast<uint8_t>(word >> 8));
    raw.push_back(static_cast<uint8_t>(word));
  };
  if (single) {
    append_word(request.values[0]);
  } else {
    append_word(count);
    // The byte count fits its single byte because count is at most 123, which makes 246.
    raw.push_back(static_cast<uint8_t>(2 * count));
    for (int i = 0; i < count; ++i) append_word(request.values[static_cast<std::size_t>(i)]);
  }
  // Drops bytes already received but not read, so that the remains of an earlier exchange are not
  // parsed as this answer.
  modbus_flush(ctx_);
  if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
    *error = DescribeRequest(request) + ": " + LastModbusError();
    return false;
  }
  uint8_t answer[kMaxFrame];
  const int length = modbus_receive_confirmation(ctx_, answer);
  if (length <= 0) {
    *error = DescribeRequest(request) + ": " +
             (length == 0 ? std::string("answer from another slave") : LastModbusError());
    return false;
  }
  // The header differs by transport, one byte in RTU and seven in TCP, so everything after it is
  // addressed from this offset, beginning with the function code.
  const int offset = modbus_get_header_length(ctx_);
  const int answered = answer[offset];
  // An exception answer repeats the function with the top bit set, 0x86 for 0x06, followed by the
  // exception code. Storing that code in errno lets LastModbusError word it as it does for reads.
  if (answered == (function | 0x80)) {
    errno = MODBUS_ENOBASE + answer[offset + 1];
    *error = DescribeRequest(request) + ": " + LastModbusError();
    return false;
  }
  // A normal acknowledgement has five bytes after the header: the function, two of address and two
  // of value or count. Anything shorter would make the echo below read past the received bytes.
  if (answered != function || length < offset + 5) {
    *error = DescribeRequest(request) + ": answer of function " + std::to_string(answered) +
             " to a write of function " + std::to_string(function);
    return false;
  }
  // The bytes 00 15 give 21. The echo is handed on as received and is not compared with the
  // request here.
  const unsigned short echoed =
      static_cast<unsigned short>((answer[offset + 3] << 8) | answer[offset + 4]);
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
