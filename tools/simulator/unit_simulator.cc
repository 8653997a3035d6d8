#include "tools/simulator/unit_simulator.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "presentation/status_catalogue.h"

namespace morla_tools {
namespace {

// The whole 16-bit address space, so that any write the address check lets through fits, and a
// garbled echo (one register more) never falls off the end.
constexpr int kMappedRegisters = 65536;

// Largest request frame of either transport (TCP's is the larger).
constexpr int kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;

// Highest slave address of a serial line; "the next slave" after it is 1.
constexpr int kLastSlave = 247;

int Word(const uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

// The register a catalogue publishes under `name`; the names below are the catalogues' own, so
// a missing one is a fault of this program.
int Named(const char* name) {
  const NamedRegister* row = FindNamedRegister(name);
  if (row == nullptr) {
    std::fprintf(stderr, "simulated unit: no register is named %s\n", name);
    std::abort();
  }
  return row->reg;
}

// The word a state's text stands for, e.g. "开机" of the supervision on/off register.
uint16_t WordOf(const morla::TextSet& set, const char* text) {
  for (int i = 0; i < set.count; ++i) {
    if (std::strcmp(set.texts[i].text, text) == 0) return set.texts[i].raw;
  }
  std::abort();
}

// The registers the model reads and moves.
struct ModelRegisters {
  int return_air = Named("1#回风温度");
  int other_return_air[2] = {Named("2#回风温度"), Named("3#回风温度")};
  int supply_air[3] = {Named("1#出风温度"), Named("2#出风温度"), Named("3#出风温度")};
  int humidity = Named("1#回风湿度");
  int other_humidity[2] = {Named("2#回风湿度"), Named("3#回风湿度")};
  int set_point = Named("温度设定点");
  int sensitivity = Named("温度灵敏度");
  int humidification = Named("加湿设定点");
  int humidification_band = Named("加湿灵敏度");
  int dehumidification = Named("除湿设定点");
  int dehumidification_band = Named("除湿灵敏度");
  int system_on = Named("系统开关机状态");
  int cooling = Named("制冷");
  int humidifying = Named("加湿");
  int dehumidifying = Named("除湿");
  int compressors[2] = {Named("1#压缩机"), Named("2#压缩机")};
  int supervision = Named("监控开关机");
  uint16_t start = WordOf(morla::kSupervisionOnOff, "开机");
  uint16_t stop = WordOf(morla::kSupervisionOnOff, "关机");
};

const ModelRegisters& Model() {
  static const ModelRegisters registers;
  return registers;
}

// How the room behaves, in tenths of a degree and of a percent per poll round.
constexpr int kAmbientTemperature = 320;  // where a room without cooling settles
constexpr int kAmbientHumidity = 600;
constexpr int kCoolingPull = 2;     // return air falls this much while cooling
constexpr int kWarming = 1;         // and rises this much while not
constexpr int kStoppedWarming = 2;  // toward the ambient while the unit is stopped
constexpr int kHumidifyingPush = 3;
constexpr int kHumidityDrift = 1;       // down while cooling dries the air, up otherwise
constexpr int kSupplyDropCooling = 63;  // supply air below return air while cooling
constexpr int kSupplyDropFan = 10;      // and with only the fan running

int Toward(int value, int target, int step) {
  return value < target ? std::min(value + step, target) : std::max(value - step, target);
}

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

// libmodbus sets the exception bit by adding 0x80 to the request's function code, which loses
// it for a function that already has the bit (0x83 would be answered as 0x03); it is given the
// function without the bit instead.
void UnitSimulator::ReplyException(modbus_t* ctx, const uint8_t* request, int length, int code,
                                   const char* what) {
  Log("  -> exception %02d (%s)", code, what);
  if (length > kMaxFrame) return;
  const int offset = modbus_get_header_length(ctx);
  uint8_t plain[kMaxFrame];
  std::memcpy(plain, request, static_cast<std::size_t>(length));
  plain[offset] &= 0x7F;
  if (!Damaged()) {
    modbus_reply_exception(ctx, plain, static_cast<unsigned>(code));
    return;
  }
  SendDamaged(ctx, plain, length, [&](const uint8_t* doctored) {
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

bool UnitSimulator::WellFramed(modbus_t* ctx, const uint8_t* request, int length) {
  if (modbus_get_header_length(ctx) != 7) return true;  // RTU: libmodbus checked the CRC
  // libmodbus sizes a request by its function code and never reads the header's protocol id or
  // length field, so a frame that is not Modbus TCP would be answered as if it were.
  const int protocol = Word(request + 2);
  const int declared = Word(request + 4);
  if (protocol == 0 && declared == length - 6) return true;
  Log("bad frame: protocol id %d, length field %d for %d bytes after it; dropped", protocol,
      declared, length - 6);
  // Whatever the length field announced is not a request either.
  modbus_flush(ctx);
  return false;
}

void UnitSimulator::Handle(modbus_t* ctx, const uint8_t* request, int length) {
  if (!WellFramed(ctx, request, length)) return;
  stored_ = false;
  Answer(ctx, request, length);
  if (!stored_) return;
  const int offset = modbus_get_header_length(ctx);
  const int address = Word(request + offset + 1);
  const int written =
      request[offset] == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : Word(request + offset + 3);
  const int supervision = Model().supervision;
  if (address <= supervision && supervision < address + written) {
    SupervisionCommand(mapping_->tab_registers[supervision]);
  }
}

uint16_t UnitSimulator::Register(int reg) const {
  return mapping_ != nullptr && reg >= 0 && reg < kMappedRegisters ? mapping_->tab_registers[reg]
                                                                   : 0;
}

// A stop clears the running states and keeps them, so that the next start brings back the unit
// as it was; a unit that was stopped from the start comes back as the built-in running unit.
void UnitSimulator::SupervisionCommand(uint16_t value) {
  if (mapping_ == nullptr) return;
  const ModelRegisters& m = Model();
  uint16_t* words = mapping_->tab_registers;
  const std::vector<int>& states = RunningStateRegisters();
  const bool running = words[m.system_on] != 0;
  if (value == m.stop && running) {
    stopped_states_.clear();
    for (int reg : states) {
      stopped_states_.push_back(words[reg]);
      words[reg] = 0;
    }
    Log("  -> unit stopped");
  } else if (value == m.start && !running) {
    const RegisterValues profile = BuiltInProfile();
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto in_profile = profile.find(states[i]);
      words[states[i]] = !stopped_states_.empty()      ? stopped_states_[i]
                         : in_profile != profile.end() ? in_profile->second
                                                       : 0;
    }
    words[m.system_on] = WordOf(morla::kOnOff, "开启");
    stopped_states_.clear();
    Log("  -> unit started");
  }
}

// A unit under hysteresis control: cooling runs from the set point plus its sensitivity down to
// the set point minus it, humidifying and dehumidifying likewise around their set points; a
// stopped unit lets the room drift to the ambient. Written set points take effect at the next
// step.
void UnitSimulator::StepModel() {
  if (mapping_ == nullptr) return;
  const ModelRegisters& m = Model();
  uint16_t* words = mapping_->tab_registers;
  const int temperature = words[m.return_air];
  const int humidity = words[m.humidity];
  int new_temperature = temperature;
  int new_humidity = humidity;
  const bool running = words[m.system_on] != 0;
  const bool was_cooling = words[m.cooling] != 0;
  if (running) {
    const int set_point = static_cast<int16_t>(words[m.set_point]);
    const int band = std::max<int>(1, words[m.sensitivity]);
    bool cooling = was_cooling;
    if (temperature >= set_point + band) cooling = true;
    if (temperature <= set_point - band) cooling = false;
    new_temperature = cooling ? temperature - kCoolingPull : temperature + kWarming;
    words[m.cooling] = cooling ? 1 : 0;
    for (int reg : m.compressors) words[reg] = cooling ? 1 : 0;

    const int low = words[m.humidification] - std::max<int>(1, words[m.humidification_band]);
    const int high = words[m.humidification] + std::max<int>(1, words[m.humidification_band]);
    const int dry = words[m.dehumidification] + std::max<int>(1, words[m.dehumidification_band]);
    const int dried = words[m.dehumidification] - std::max<int>(1, words[m.dehumidification_band]);
    bool humidifying = words[m.humidifying] != 0;
    bool dehumidifying = words[m.dehumidifying] != 0;
    if (humidity <= low) humidifying = true;
    if (humidity >= high) humidifying = false;
    if (humidity >= dry) dehumidifying = true;
    if (humidity <= dried) dehumidifying = false;
    if (humidifying) dehumidifying = false;
    new_humidity = humidifying     ? humidity + kHumidifyingPush
                   : dehumidifying ? humidity - kHumidifyingPush
                   : cooling       ? humidity - kHumidityDrift
                                   : humidity + kHumidityDrift;
    words[m.humidifying] = humidifying ? 1 : 0;
    words[m.dehumidifying] = dehumidifying ? 1 : 0;
  } else {
    new_temperature = Toward(temperature, kAmbientTemperature, kStoppedWarming);
    new_humidity = Toward(humidity, kAmbientHumidity, kHumidityDrift);
  }
  new_temperature = std::clamp(new_temperature, 0, 65535);
  new_humidity = std::clamp(new_humidity, 0, 1000);
  // The other sensors keep their offsets from the first.
  words[m.return_air] = static_cast<uint16_t>(new_temperature);
  for (int reg : m.other_return_air) {
    words[reg] =
        static_cast<uint16_t>(std::clamp(words[reg] + new_temperature - temperature, 0, 65535));
  }
  words[m.humidity] = static_cast<uint16_t>(new_humidity);
  for (int reg : m.other_humidity) {
    words[reg] = static_cast<uint16_t>(std::clamp(words[reg] + new_humidity - humidity, 0, 1000));
  }
  const int drop = !running ? 0 : words[m.cooling] != 0 ? kSupplyDropCooling : kSupplyDropFan;
  const int supply_shift = std::max(0, new_temperature - drop) - words[m.supply_air[0]];
  for (int reg : m.supply_air) {
    words[reg] = static_cast<uint16_t>(std::clamp(words[reg] + supply_shift, 0, 65535));
  }
  Log("  -> model: return air %d, humidity %d, cooling %d", new_temperature, new_humidity,
      words[m.cooling]);
}

void UnitSimulator::Answer(modbus_t* ctx, const uint8_t* request, int length) {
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
  if (faults_.delay_ms > 0 && selected_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(faults_.delay_ms));
  }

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
      if (valid_count && model_ && address <= Model().return_air &&
          Model().return_air < address + count) {
        StepModel();
      }
      break;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      if (!IsServedRegister(address)) {
        return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                              "illegal data address");
      }
      stored_ = true;
      if (faults_.wrong_echo && selected_) return ReplyWrongEcho(ctx, request, length);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      const bool valid_count = count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS;
      if (valid_count && !IsServedRange(address, count)) {
        return ReplyException(ctx, request, length, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                              "illegal data address");
      }
      stored_ = valid_count;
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
