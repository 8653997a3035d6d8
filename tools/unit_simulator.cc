#include "tools/unit_simulator.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

namespace morla_tools {
namespace {

// The whole 16-bit address space, so that any write the address check lets through fits, and a
// garbled echo (one register more) never falls off the end.
constexpr int kMappedRegisters = 65536;

// Largest request frame of either transport (TCP's is the larger).
constexpr int kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;

// Highest slave address of a serial line; "the next slave" after it is 1.
constexpr int kLastSlave = 247;

void SleepMilliseconds(int ms) {
  timespec delay{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

int Word(const uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

}  // namespace

UnitSimulator::UnitSimulator(const RegisterValues& values, int slave, const Faults& faults,
                             std::FILE* log)
    : slave_(slave), faults_(faults), log_(log) {
  mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappedRegisters, 0, 0);
  if (mapping_ != nullptr) {
    for (const auto& [reg, value] : values) mapping_->tab_registers[reg] = value;
  }
  if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, capture_) != 0) capture_[0] = capture_[1] = -1;
}

UnitSimulator::~UnitSimulator() {
  if (mapping_ != nullptr) modbus_mapping_free(mapping_);
  for (int fd : {stop_pipe_[0], stop_pipe_[1], capture_[0], capture_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void UnitSimulator::Stop() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    (void)!write(stop_pipe_[1], &byte, 1);
  }
}

void UnitSimulator::Log(const char* format, ...) {
  if (log_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

bool UnitSimulator::ServeRtu(modbus_t* ctx, std::string* error) {
  if (mapping_ == nullptr || stop_pipe_[0] < 0) {
    *error = "out of memory for the register space";
    return false;
  }
  const int fd = modbus_get_socket(ctx);
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    FD_SET(stop_pipe_[0], &ready);
    if (select(std::max(fd, stop_pipe_[0]) + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("select: ") + std::strerror(errno);
      return false;
    }
    if (FD_ISSET(stop_pipe_[0], &ready)) return true;
    uint8_t request[kMaxFrame];
    const int length = modbus_receive(ctx, request);
    if (length > 0) {
      Handle(ctx, request, length);
    } else if (length < 0) {
      if (errno == EIO || errno == EBADF) {
        *error = std::string("serial line: ") + modbus_strerror(errno);
        return false;
      }
      // A damaged or partial frame: drop whatever is left of it and wait for the next request.
      Log("bad frame: %s", modbus_strerror(errno));
      modbus_flush(ctx);
    }
  }
}

bool UnitSimulator::ServeTcp(modbus_t* ctx, int listen_fd, std::string* error) {
  if (mapping_ == nullptr || stop_pipe_[0] < 0) {
    *error = "out of memory for the register space";
    return false;
  }
  std::vector<int> clients;
  bool ok = true;
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listen_fd, &ready);
    FD_SET(stop_pipe_[0], &ready);
    int top = std::max(listen_fd, stop_pipe_[0]);
    for (int c : clients) {
      FD_SET(c, &ready);
      top = std::max(top, c);
    }
    if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("select: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (FD_ISSET(stop_pipe_[0], &ready)) break;
    if (FD_ISSET(listen_fd, &ready)) {
      const int client = accept(listen_fd, nullptr, nullptr);
      if (client >= 0 && client < FD_SETSIZE) {
        clients.push_back(client);
        Log("client connected");
      } else if (client >= 0) {
        close(client);
      }
    }
    for (auto it = clients.begin(); it != clients.end();) {
      if (!FD_ISSET(*it, &ready)) {
        ++it;
        continue;
      }
      modbus_set_socket(ctx, *it);
      uint8_t request[kMaxFrame];
      const int length = modbus_receive(ctx, request);
      if (length > 0) Handle(ctx, request, length);
      if (length < 0) {
        // The client hung up (or sent something that is not Modbus TCP): forget it.
        close(*it);
        it = clients.erase(it);
        Log("client disconnected");
      } else {
        ++it;
      }
    }
  }
  for (int c : clients) close(c);
  modbus_set_socket(ctx, -1);
  return ok;
}

// libmodbus frames the answer into the capture socket; the frame is damaged there and then sent
// on the line. An answer for another slave is made by libmodbus from a request carrying that
// address, so its CRC is right and only the address is wrong.
template <typename Produce>
int UnitSimulator::SendDamaged(modbus_t* ctx, const uint8_t* original, int length,
                               Produce produce) {
  const int line = modbus_get_socket(ctx);
  const int offset = modbus_get_header_length(ctx);
  if (capture_[0] < 0 || length > kMaxFrame) return -1;
  uint8_t request[kMaxFrame];
  std::memcpy(request, original, static_cast<std::size_t>(length));
  if (faults_.other_slave) {
    request[offset - 1] = static_cast<uint8_t>(slave_ % kLastSlave + 1);
  }
  modbus_set_socket(ctx, capture_[0]);
  const int rc = produce(request);
  modbus_set_socket(ctx, line);
  std::vector<uint8_t> frame;
  uint8_t chunk[kMaxFrame];
  for (ssize_t got; (got = recv(capture_[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    frame.insert(frame.end(), chunk, chunk + got);
  }
  if (rc < 0 || frame.empty()) return -1;
  if (faults_.damaged_crc) {
    frame.back() ^= 0xFF;
    Log("  -> CRC damaged");
  }
  if (faults_.truncated) {
    frame.resize(frame.size() > 3 ? frame.size() - 3 : 1);
    Log("  -> cut to %zu bytes", frame.size());
  }
  if (faults_.garbage) {
    static constexpr uint8_t kNoise[] = {0x00, 0xFF, 0x55, 0xAA};
    frame.insert(frame.begin(), std::begin(kNoise), std::end(kNoise));
    Log("  -> %zu bytes of noise first", sizeof kNoise);
  }
  if (faults_.other_slave) Log("  -> answered as slave %d", request[offset - 1]);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = write(line, frame.data() + sent, frame.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<int>(sent);
}

void UnitSimulator::ReplyException(modbus_t* ctx, const uint8_t* request, int length, int code,
                                   const char* what) {
  Log("  -> exception %02d (%s)", code, what);
  if (!Damaged()) {
    modbus_reply_exception(ctx, request, static_cast<unsigned>(code));
    return;
  }
  SendDamaged(ctx, request, length, [&](const uint8_t* doctored) {
    return modbus_reply_exception(ctx, doctored, static_cast<unsigned>(code));
  });
}

bool UnitSimulator::Damaged() const {
  return selected_ &&
         (faults_.damaged_crc || faults_.truncated || faults_.garbage || faults_.other_slave);
}

int UnitSimulator::Reply(modbus_t* ctx, const uint8_t* request, int length) {
  if (!Damaged()) return modbus_reply(ctx, request, length, mapping_);
  return SendDamaged(ctx, request, length, [&](const uint8_t* doctored) {
    return modbus_reply(ctx, doctored, length, mapping_);
  });
}

void UnitSimulator::Handle(modbus_t* ctx, const uint8_t* request, int length) {
  const int offset = modbus_get_header_length(ctx);
  const int unit = request[offset - 1];
  // RTU contexts filter other slaves themselves; over TCP the unit id is checked here.
  if (unit != slave_ && unit != MODBUS_BROADCAST_ADDRESS) return;
  ++requests_;
  const int function = request[offset];
  const int address = Word(request + offset + 1);
  const int count = Word(request + offset + 3);  // the value, for a single-register write
  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      Log("request %ld: read %d x%d", requests_, address, count);
      break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      Log("request %ld: write %d = %d", requests_, address, count);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      Log("request %ld: write %d x%d", requests_, address, count);
      break;
    default:
      Log("request %ld: function %d", requests_, function);
      break;
  }
  if (faults_.drop_every > 0 && requests_ % faults_.drop_every == 0) {
    Log("  -> dropped");
    return;
  }
  selected_ = faults_.Selects(requests_);
  if (faults_.delay_ms > 0 && selected_) SleepMilliseconds(faults_.delay_ms);

  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
      const bool valid_count = count >= 1 && count <= MODBUS_MAX_READ_REGISTERS;
      if (valid_count && !IsServedRange(address, count)) {
        return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                              "illegal data address");
      }
      for (int reg : faults_.exception_registers) {
        if (selected_ && valid_count && reg >= address && reg < address + count) {
          return ReplyException(ctx, request, length, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE,
                                "fault trigger");
        }
      }
      break;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      if (!IsServedRegister(address)) {
        return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                              "illegal data address");
      }
      if (faults_.wrong_echo && selected_) return ReplyWrongEcho(ctx, request, length);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      const bool valid_count = count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS;
      if (valid_count && !IsServedRange(address, count)) {
        return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                              "illegal data address");
      }
      if (valid_count && faults_.wrong_echo && selected_) {
        return ReplyWrongEcho(ctx, request, length);
      }
      break;
    }
    default:
      // The unit has no coils, inputs or other functions.
      return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
                            "illegal function");
  }
  // libmodbus answers (and for writes stores) from the mapping; it also refuses bad counts.
  if (Reply(ctx, request, length) < 0) {
    Log("  -> reply failed: %s", modbus_strerror(errno));
  } else {
    Log("  -> answered");
  }
}

// Stores the write as asked, but answers as if a different one had been made: a single write
// echoes another value, a multiple write another register count. The answer is produced by
// libmodbus from a doctored copy of the request, so its framing (and the TCP transaction id) are
// those of a real answer; the registers the doctored copy touched are put back afterwards.
void UnitSimulator::ReplyWrongEcho(modbus_t* ctx, const uint8_t* request, int length) {
  const int offset = modbus_get_header_length(ctx);
  const int address = Word(request + offset + 1);
  uint8_t doctored[kMaxFrame + 4];
  std::memcpy(doctored, request, static_cast<std::size_t>(length));
  int touched = 1;
  if (request[offset] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    const int wrong = (Word(request + offset + 3) + 1) & 0xFFFF;
    doctored[offset + 3] = static_cast<uint8_t>(wrong >> 8);
    doctored[offset + 4] = static_cast<uint8_t>(wrong);
    Log("  -> echo of value %d instead", wrong);
  } else {
    const int count = Word(request + offset + 3);
    const int wrong = count < MODBUS_MAX_WRITE_REGISTERS ? count + 1 : count - 1;
    doctored[offset + 3] = static_cast<uint8_t>(wrong >> 8);
    doctored[offset + 4] = static_cast<uint8_t>(wrong);
    doctored[offset + 5] = static_cast<uint8_t>(2 * wrong);
    // The extra register of a longer copy writes back what it holds.
    const int extra = address + count;
    if (wrong > count && extra < kMappedRegisters) {
      doctored[offset + 6 + 2 * count] = static_cast<uint8_t>(mapping_->tab_registers[extra] >> 8);
      doctored[offset + 7 + 2 * count] = static_cast<uint8_t>(mapping_->tab_registers[extra]);
    }
    touched = std::max(count, wrong);
    Log("  -> echo of count %d instead", wrong);
  }
  std::vector<uint16_t> saved;
  for (int i = 0; i < touched && address + i < kMappedRegisters; ++i) {
    saved.push_back(mapping_->tab_registers[address + i]);
  }
  Reply(ctx, doctored, length);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    mapping_->tab_registers[address + static_cast<int>(i)] = saved[i];
  }
  // Now the write itself, exactly as the client sent it.
  if (request[offset] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    mapping_->tab_registers[address] = static_cast<uint16_t>(Word(request + offset + 3));
  } else {
    const int count = Word(request + offset + 3);
    for (int i = 0; i < count && address + i < kMappedRegisters; ++i) {
      mapping_->tab_registers[address + i] =
          static_cast<uint16_t>(Word(request + offset + 6 + 2 * i));
    }
  }
}

}  // namespace morla_tools
