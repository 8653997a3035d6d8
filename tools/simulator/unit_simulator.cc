#include "tools/simulator/unit_simulator.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace morla_tools {
namespace {

// Largest request frame of either transport (TCP's is the larger).
constexpr int kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;

// The frame is all in libmodbus's socket before it reads, so it waits no longer than this for a
// byte: a byte that is not there yet is not there.
constexpr uint32_t kParseWaitUs = 1;

int Word(const uint8_t* bytes) { return (bytes[0] << 8) | bytes[1]; }

// Reads whatever is waiting on `fd` without blocking; returns the bytes read.
std::size_t Drain(int fd, std::vector<uint8_t>* into = nullptr) {
  std::size_t total = 0;
  uint8_t chunk[kMaxFrame];
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    if (into != nullptr) into->insert(into->end(), chunk, chunk + got);
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

struct UnitSimulator::Served {
  Served(const SimulatedUnit& unit, std::FILE* log)
      : slave(unit.slave), faults(unit.faults), model_on(unit.model), model(unit.values, log) {}

  int slave;
  Faults faults;
  bool model_on;
  UnitModel model;
  long requests = 0;
  bool selected = false;  // the faults act on the current request
  bool stored = false;    // the current request's write was stored
};

UnitSimulator::UnitSimulator(const std::vector<SimulatedUnit>& units, std::FILE* log) : log_(log) {
  for (const SimulatedUnit& unit : units) units_.push_back(std::make_unique<Served>(unit, log));
  std::sort(units_.begin(), units_.end(),
            [](const auto& a, const auto& b) { return a->slave < b->slave; });
  ctx_[static_cast<int>(Framing::kRtu)] = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  ctx_[static_cast<int>(Framing::kTcp)] = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
  for (int f = 0; f < 2; ++f) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_[f]) != 0) {
      pair_[f][0] = pair_[f][1] = -1;
    }
    if (ctx_[f] == nullptr) continue;
    modbus_set_socket(ctx_[f], pair_[f][1]);
    modbus_set_indication_timeout(ctx_[f], 0, kParseWaitUs);
    modbus_set_byte_timeout(ctx_[f], 0, kParseWaitUs);
  }
  if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

UnitSimulator::UnitSimulator(const RegisterValues& values, int slave, const Faults& faults,
                             std::FILE* log)
    : UnitSimulator(std::vector<SimulatedUnit>{{slave, values, faults, false}}, log) {}

UnitSimulator::~UnitSimulator() {
  for (modbus_t* ctx : ctx_) {
    if (ctx != nullptr) {
      modbus_set_socket(ctx, -1);
      modbus_free(ctx);
    }
  }
  for (int fd :
       {pair_[0][0], pair_[0][1], pair_[1][0], pair_[1][1], stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool UnitSimulator::Ready(std::string* error) const {
  for (const auto& unit : units_) {
    if (!unit->model.ok()) {
      *error = "out of memory for the register space";
      return false;
    }
  }
  if (ctx_[0] == nullptr || ctx_[1] == nullptr || pair_[0][0] < 0 || pair_[1][0] < 0 ||
      stop_pipe_[0] < 0) {
    *error = std::string("cannot set up the simulated units: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void UnitSimulator::EnableModel() {
  for (auto& unit : units_) unit->model_on = true;
}

UnitModel* UnitSimulator::Unit(int slave) {
  for (auto& unit : units_) {
    if (unit->slave == slave) return &unit->model;
  }
  return nullptr;
}

void UnitSimulator::Stop() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    (void)!write(stop_pipe_[1], &byte, 1);
  }
}

void UnitSimulator::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(log_, format, args);
  va_end(args);
}

// libmodbus reads requests only from a descriptor, and blocks on it until a frame is complete:
// the bytes are handed to it on a socket of its own, so it finds either the whole frame there or
// too few bytes at once.
int UnitSimulator::Parse(Framing framing, const uint8_t* bytes, std::size_t length,
                         uint8_t* request, std::size_t* consumed) {
  const int f = static_cast<int>(framing);
  // Both sockets are empty here: what libmodbus left of a frame is drained after it read, and
  // every answer it wrote is picked up by Capture.
  const std::size_t offered = std::min<std::size_t>(length, kMaxFrame);
  if (send(pair_[f][0], bytes, offered, MSG_NOSIGNAL) != static_cast<ssize_t>(offered)) {
    *consumed = length;
    return -1;
  }
  // An RTU context reads only frames for its own slave; it is told the frame's.
  if (framing == Framing::kRtu) modbus_set_slave(ctx_[f], bytes[0] <= kLastSlave ? bytes[0] : 0);
  const int rc = modbus_receive(ctx_[f], request);
  const int error = errno;
  *consumed = offered - Drain(pair_[f][1]);
  if (rc > 0) return rc;
  if (rc < 0 && error == ETIMEDOUT && offered < static_cast<std::size_t>(kMaxFrame)) return 0;
  *consumed = length;
  errno = rc == 0 ? EMBBADSLAVE : error;  // 0: an address no slave may have
  return -1;
}

Exchange UnitSimulator::Take(Framing framing, const uint8_t* bytes, std::size_t length,
                             bool whole) {
  Exchange exchange;
  if (length == 0) return exchange;
  uint8_t request[kMaxFrame];
  const int rc = Parse(framing, bytes, length, request, &exchange.consumed);
  if (rc == 0 && !whole) return exchange;
  if (rc <= 0) {
    Log("bad frame: %s; %zu bytes dropped", rc == 0 ? "incomplete" : modbus_strerror(errno),
        length);
    exchange.kind = Exchange::kBad;
    exchange.consumed = length;
    return exchange;
  }
  if (whole && exchange.consumed != length) {
    Log("bad frame: %zu bytes after a request of %d; dropped", length - exchange.consumed, rc);
    exchange.kind = Exchange::kBad;
    exchange.consumed = length;
    return exchange;
  }
  current_ = ctx_[static_cast<int>(framing)];
  if (!WellFramed(request, rc)) {
    exchange.kind = Exchange::kBad;
    exchange.consumed = length;  // whatever the length field announced is not a request either
    return exchange;
  }
  const int offset = modbus_get_header_length(current_);
  const int slave = request[offset - 1];
  exchange.kind = Exchange::kSilent;
  answer_.clear();
  if (slave == MODBUS_BROADCAST_ADDRESS && !(framing == Framing::kTcp && units_.size() == 1)) {
    Log("broadcast: carried out by %zu units, answered by none", units_.size());
    for (auto& unit : units_) Answer(*unit, request, rc);
    answer_.clear();
    return exchange;
  }
  Served* unit = nullptr;
  for (auto& u : units_) {
    if (u->slave == slave || slave == MODBUS_BROADCAST_ADDRESS) unit = u.get();
  }
  if (unit == nullptr) {
    Log("request for slave %d: no unit there", slave);
    return exchange;
  }
  Answer(*unit, request, rc);
  if (answer_.empty()) return exchange;
  exchange.kind = Exchange::kAnswered;
  exchange.answer = std::move(answer_);
  exchange.delay_ms = unit->selected ? unit->faults.delay_ms : 0;
  answer_.clear();
  return exchange;
}

// libmodbus frames the answer into its socket, where it is picked up and damaged as the faults
// ask. An answer for another slave is made by libmodbus from a request carrying that address, so
// its CRC is right and only the address is wrong.
template <typename Produce>
int UnitSimulator::Capture(Served& unit, const uint8_t* original, int length, Produce produce) {
  const int offset = modbus_get_header_length(current_);
  const int f = current_ == ctx_[0] ? 0 : 1;
  if (length > kMaxFrame) return -1;
  const bool damaged = unit.selected && (unit.faults.damaged_crc || unit.faults.truncated ||
                                         unit.faults.garbage || unit.faults.other_slave);
  uint8_t request[kMaxFrame];
  std::memcpy(request, original, static_cast<std::size_t>(length));
  if (damaged && unit.faults.other_slave) {
    request[offset - 1] = static_cast<uint8_t>(unit.slave % kLastSlave + 1);
  }
  const int rc = produce(request);
  std::vector<uint8_t> frame;
  Drain(pair_[f][0], &frame);
  if (rc < 0 || frame.empty()) return -1;
  if (damaged) {
    for (const std::string& done : DamageAnswer(unit.faults, &frame)) {
      Log("  -> %s", done.c_str());
    }
    if (unit.faults.other_slave) Log("  -> answered as slave %d", request[offset - 1]);
  }
  answer_.insert(answer_.end(), frame.begin(), frame.end());
  return static_cast<int>(frame.size());
}

// libmodbus sets the exception bit by adding 0x80 to the request's function code, which loses
// it for a function that already has the bit (0x83 would be answered as 0x03); it is given the
// function without the bit instead.
void UnitSimulator::ReplyException(Served& unit, const uint8_t* request, int length, int code,
                                   const char* what) {
  Log("  -> exception %02d (%s)", code, what);
  if (length > kMaxFrame) return;
  const int offset = modbus_get_header_length(current_);
  uint8_t plain[kMaxFrame];
  std::memcpy(plain, request, static_cast<std::size_t>(length));
  plain[offset] &= 0x7F;
  Capture(unit, plain, length, [&](const uint8_t* doctored) {
    return modbus_reply_exception(current_, doctored, static_cast<unsigned>(code));
  });
}

int UnitSimulator::Reply(Served& unit, const uint8_t* request, int length) {
  return Capture(unit, request, length, [&](const uint8_t* doctored) {
    return modbus_reply(current_, doctored, length, unit.model.mapping());
  });
}

bool UnitSimulator::WellFramed(const uint8_t* request, int length) {
  if (modbus_get_header_length(current_) != 7) return true;  // RTU: libmodbus checked the CRC
  // libmodbus sizes a request by its function code and never reads the header's protocol id or
  // length field, so a frame that is not Modbus TCP would be answered as if it were.
  const int protocol = Word(request + 2);
  const int declared = Word(request + 4);
  if (protocol == 0 && declared == length - 6) return true;
  Log("bad frame: protocol id %d, length field %d for %d bytes after it; dropped", protocol,
      declared, length - 6);
  return false;
}

void UnitSimulator::LogRequest(const Served& unit, int function, int address, int count) {
  const char* who = units_.size() > 1 ? "slave " : "";
  const std::string slave = units_.size() > 1 ? std::to_string(unit.slave) + " " : "";
  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
      Log("%s%srequest %ld: read %d x%d", who, slave.c_str(), unit.requests, address, count);
      break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      Log("%s%srequest %ld: write %d = %d", who, slave.c_str(), unit.requests, address, count);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      Log("%s%srequest %ld: write %d x%d", who, slave.c_str(), unit.requests, address, count);
      break;
    default:
      Log("%s%srequest %ld: function %d", who, slave.c_str(), unit.requests, function);
      break;
  }
}

UnitSimulator::Refusal UnitSimulator::Check(Served& unit, int function, int address, int count) {
  const Refusal bad_address{MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "illegal data address"};
  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS: {
      const bool valid_count = count >= 1 && count <= MODBUS_MAX_READ_REGISTERS;
      if (valid_count && !IsServedRange(address, count)) return bad_address;
      for (int reg : unit.faults.exception_registers) {
        if (unit.selected && valid_count && reg >= address && reg < address + count) {
          return Refusal{MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, "fault trigger"};
        }
      }
      if (valid_count && unit.model_on && UnitModel::StepsModel(address, count)) {
        unit.model.StepModel();
      }
      return Refusal{};
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      if (!IsServedRegister(address)) return bad_address;
      unit.stored = true;
      return Refusal{};
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      const bool valid_count = count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS;
      if (valid_count && !IsServedRange(address, count)) return bad_address;
      unit.stored = valid_count;
      return Refusal{};
    }
    default:
      // The unit has no coils, inputs or other functions.
      return Refusal{MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "illegal function"};
  }
}

void UnitSimulator::Answer(Served& unit, const uint8_t* request, int length) {
  const int offset = modbus_get_header_length(current_);
  ++unit.requests;
  unit.stored = false;
  const int function = request[offset];
  const int address = Word(request + offset + 1);
  const int count = Word(request + offset + 3);  // the value, for a single-register write
  LogRequest(unit, function, address, count);
  if (unit.faults.drop_every > 0 && unit.requests % unit.faults.drop_every == 0) {
    Log("  -> dropped");
    unit.selected = false;
    return;
  }
  unit.selected = unit.faults.Selects(unit.requests);
  const Refusal refusal = Check(unit, function, address, count);
  if (refusal.code != 0) return ReplyException(unit, request, length, refusal.code, refusal.why);
  if (unit.stored && unit.faults.wrong_echo && unit.selected) {
    ReplyWrongEcho(unit, request, length);
  } else if (Reply(unit, request, length) < 0) {
    // libmodbus answers (and for writes stores) from the mapping; it also refuses bad counts.
    Log("  -> reply failed: %s", modbus_strerror(errno));
    return;
  }
  Log("  -> answered");
  if (!unit.stored) return;
  const int written = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : count;
  const int supervision = UnitModel::SupervisionRegister();
  if (address <= supervision && supervision < address + written) {
    unit.model.SupervisionCommand(unit.model.Register(supervision));
  }
}

// Stores the write as asked, but answers as if a different one had been made: a single write
// echoes another value, a multiple write another register count. The answer is produced by
// libmodbus from a doctored copy of the request, so its framing (and the TCP transaction id) are
// those of a real answer; the registers the doctored copy touched are put back afterwards.
void UnitSimulator::ReplyWrongEcho(Served& unit, const uint8_t* request, int length) {
  const int offset = modbus_get_header_length(current_);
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
    if (wrong > count) {
      doctored[offset + 6 + 2 * count] = static_cast<uint8_t>(unit.model.Register(extra) >> 8);
      doctored[offset + 7 + 2 * count] = static_cast<uint8_t>(unit.model.Register(extra));
    }
    touched = std::max(count, wrong);
    Log("  -> echo of count %d instead", wrong);
  }
  std::vector<uint16_t> saved;
  for (int i = 0; i < touched; ++i) saved.push_back(unit.model.Register(address + i));
  Reply(unit, doctored, length);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    unit.model.SetRegister(address + static_cast<int>(i), saved[i]);
  }
  // Now the write itself, exactly as the client sent it.
  if (request[offset] == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    unit.model.SetRegister(address, static_cast<uint16_t>(Word(request + offset + 3)));
  } else {
    const int count = Word(request + offset + 3);
    for (int i = 0; i < count; ++i) {
      unit.model.SetRegister(address + i,
                             static_cast<uint16_t>(Word(request + offset + 6 + 2 * i)));
    }
  }
}

}  // namespace morla_tools
