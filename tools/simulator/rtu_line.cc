#include "tools/simulator/rtu_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace morla_tools {
namespace {

// Largest RTU frame: address, 253 bytes of function and data, CRC.
constexpr std::size_t kMaxRtuFrame = MODBUS_RTU_MAX_ADU_LENGTH;

// A USB serial adapter hands over what it received up to 16 ms late, so a shorter silence seen
// on a serial port may lie inside a frame.
constexpr std::chrono::milliseconds kSerialPortSilence{20};

// Waits for `fd` or the stop descriptor until `until` (forever when it is max()). Returns the
// poll result and sets the ready flags.
int WaitFor(int fd, int stop_fd, LineClock::time_point until, bool* readable, bool* stopped) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  timespec wait{};
  timespec* timeout = nullptr;
  if (until != LineClock::time_point::max()) {
    const auto left = std::max(until - LineClock::now(), LineClock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    timeout = &wait;
  }
  const int rc = ppoll(fds, 2, timeout, nullptr);
  *readable = rc > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  *stopped = rc > 0 && (fds[1].revents & POLLIN) != 0;
  return rc;
}

bool WriteAll(int fd, const uint8_t* bytes, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = write(fd, bytes + sent, length - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the answer as the line carries it: each character once it has crossed the wire.
bool WritePaced(int fd, const std::vector<uint8_t>& answer, const LineTiming& timing) {
  const LineClock::time_point start = LineClock::now();
  std::size_t sent = 0;
  while (sent < answer.size()) {
    std::this_thread::sleep_until(start + timing.Character() * static_cast<long>(sent + 1));
    const auto crossed = (LineClock::now() - start) / timing.Character();
    const std::size_t due = std::min(answer.size(), static_cast<std::size_t>(crossed));
    if (due > sent && !WriteAll(fd, answer.data() + sent, due - sent)) return false;
    sent = std::max(sent, due);
  }
  return true;
}

}  // namespace

void PacedReceiver::Arrived(const uint8_t* bytes, std::size_t length, LineClock::time_point now) {
  if (length == 0) return;
  const auto wire = timing_.Character() * static_cast<long>(length);
  if (!pending_) {
    pending_ = true;
    broken_ = false;
    frame_.clear();
    wire_end_ = serialized_ ? now + wire : now;
  } else if (serialized_) {
    const LineClock::time_point start = std::max(now, wire_end_);
    if (start - wire_end_ > timing_.InnerGap()) broken_ = true;
    wire_end_ = start + wire;
  } else {
    wire_end_ = now;
  }
  const std::size_t room = kMaxRtuFrame - std::min(kMaxRtuFrame, frame_.size());
  if (length > room) broken_ = true;  // longer than any frame: an overrun
  frame_.insert(frame_.end(), bytes, bytes + std::min(length, room));
}

std::chrono::nanoseconds PacedReceiver::Silence() const {
  if (serialized_) return timing_.FrameSilence();
  return std::max<std::chrono::nanoseconds>(timing_.FrameSilence(), kSerialPortSilence);
}

std::vector<uint8_t> PacedReceiver::Take(bool* broken) {
  *broken = broken_;
  pending_ = false;
  broken_ = false;
  return std::move(frame_);
}

bool ServeRtu(UnitSimulator& simulator, int fd, const LineTiming& timing, bool serialized,
              std::string* error) {
  if (!simulator.Ready(error)) return false;
  PacedReceiver receiver(timing, serialized);
  std::vector<uint8_t> partial;  // unpaced: the bytes of the request on its way
  LineClock::time_point last_byte;

  // Answers (or drops) what the simulator made of a request.
  const auto respond = [&](const Exchange& exchange) {
    if (exchange.kind != Exchange::kAnswered) return true;
    if (exchange.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(exchange.delay_ms));
    }
    if (!timing.paced) return WriteAll(fd, exchange.answer.data(), exchange.answer.size());
    // The request was taken after the silence that ends it; the unit's latency follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(timing.latency_ms));
    if (!serialized) return WriteAll(fd, exchange.answer.data(), exchange.answer.size());
    return WritePaced(fd, exchange.answer, timing);
  };
  const auto line_failed = [&](const char* what) {
    *error = std::string("serial line: ") + what + ": " + std::strerror(errno);
    return false;
  };

  for (;;) {
    LineClock::time_point until = LineClock::time_point::max();
    if (timing.paced && receiver.Pending()) until = receiver.Due();
    if (!timing.paced && !partial.empty()) until = last_byte + receiver.Silence();
    bool readable = false;
    bool stopped = false;
    if (WaitFor(fd, simulator.stop_fd(), until, &readable, &stopped) < 0) {
      if (errno == EINTR) continue;
      return line_failed("poll");
    }
    if (stopped) return true;
    const LineClock::time_point now = LineClock::now();
    if (timing.paced && receiver.Pending() && now >= receiver.Due()) {
      bool broken = false;
      const std::vector<uint8_t> frame = receiver.Take(&broken);
      if (broken) {
        simulator.Log(
            "bad frame: a silence of more than 1.5 characters inside it; %zu bytes "
            "dropped",
            frame.size());
      } else if (!respond(simulator.Take(Framing::kRtu, frame.data(), frame.size(), true))) {
        return line_failed("write");
      }
    }
    if (!timing.paced && !partial.empty() && now >= last_byte + receiver.Silence()) {
      simulator.Log("bad frame: the line fell silent after %zu bytes; dropped", partial.size());
      partial.clear();
    }
    if (!readable) continue;
    uint8_t chunk[kMaxRtuFrame];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return line_failed("read");
    }
    const std::size_t length = static_cast<std::size_t>(got);
    if (timing.paced) {
      receiver.Arrived(chunk, length, LineClock::now());
      continue;
    }
    partial.insert(partial.end(), chunk, chunk + length);
    last_byte = now;
    while (!partial.empty()) {
      const Exchange exchange = simulator.Take(Framing::kRtu, partial.data(), partial.size());
      if (exchange.kind == Exchange::kIncomplete) break;
      partial.erase(partial.begin(), partial.begin() + static_cast<long>(std::min(exchange.consumed,
                                                                                  partial.size())));
      if (!respond(exchange)) return line_failed("write");
    }
  }
}

}  // namespace morla_tools
