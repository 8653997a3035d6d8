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

namespace {

// One RTU line served in the loop's three steps: wait for bytes, the end of a frame or the
// stop; take the request that is whole (paced: the frame whose silence has passed; unpaced: the
// requests cut from the bytes as they come); answer it after its latency.
class RtuService {
 public:
  RtuService(UnitSimulator& simulator, int fd, const LineTiming& timing, bool serialized)
      : simulator_(simulator),
        fd_(fd),
        timing_(timing),
        serialized_(serialized),
        receiver_(timing, serialized) {}

  // Serves until the simulator is stopped (true) or the line fails (false with a reason).
  bool Run(std::string* error) {
    for (;;) {
      bool readable = false;
      bool stopped = false;
      if (WaitFor(fd_, simulator_.stop_fd(), Deadline(), &readable, &stopped) < 0) {
        if (errno == EINTR) continue;
        return Failed("poll", error);
      }
      if (stopped) return true;
      const LineClock::time_point now = LineClock::now();
      if (!TakeDueFrame(now)) return Failed("write", error);
      DropSilentPartial(now);
      if (!readable) continue;
      if (const char* failed = Take(now)) return Failed(failed, error);
    }
  }

 private:
  // When the frame on its way ends, or max() while the line is quiet.
  LineClock::time_point Deadline() const {
    if (timing_.paced && receiver_.Pending()) return receiver_.Due();
    if (!timing_.paced && !partial_.empty()) return last_byte_ + receiver_.Silence();
    return LineClock::time_point::max();
  }

  // Paced: the frame whose closing silence has passed, answered; false when the answer cannot
  // be written.
  bool TakeDueFrame(LineClock::time_point now) {
    if (!timing_.paced || !receiver_.Pending() || now < receiver_.Due()) return true;
    bool broken = false;
    const std::vector<uint8_t> frame = receiver_.Take(&broken);
    if (broken) {
      simulator_.Log(
          "bad frame: a silence of more than 1.5 characters inside it; %zu bytes "
          "dropped",
          frame.size());
      return true;
    }
    return Answer(simulator_.Take(Framing::kRtu, frame.data(), frame.size(), true));
  }

  // Unpaced: a partial request the line fell silent after is dropped.
  void DropSilentPartial(LineClock::time_point now) {
    if (timing_.paced || partial_.empty() || now < last_byte_ + receiver_.Silence()) return;
    simulator_.Log("bad frame: the line fell silent after %zu bytes; dropped", partial_.size());
    partial_.clear();
  }

  // Reads what came; unpaced, answers every request it completes. Returns what failed ("read",
  // "write"), or null.
  const char* Take(LineClock::time_point now) {
    uint8_t chunk[kMaxRtuFrame];
    const ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return nullptr;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return "read";
    }
    const std::size_t length = static_cast<std::size_t>(got);
    if (timing_.paced) {
      receiver_.Arrived(chunk, length, LineClock::now());
      return nullptr;
    }
    partial_.insert(partial_.end(), chunk, chunk + length);
    last_byte_ = now;
    while (!partial_.empty()) {
      const Exchange exchange = simulator_.Take(Framing::kRtu, partial_.data(), partial_.size());
      if (exchange.kind == Exchange::kIncomplete) break;
      const std::size_t used = std::min(exchange.consumed, partial_.size());
      partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(used));
      if (!Answer(exchange)) return "write";
    }
    return nullptr;
  }

  // Writes the answer to a request (none when the simulator drops it); false when it cannot.
  bool Answer(const Exchange& exchange) {
    if (exchange.kind != Exchange::kAnswered) return true;
    if (exchange.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(exchange.delay_ms));
    }
    if (!timing_.paced) return WriteAll(fd_, exchange.answer.data(), exchange.answer.size());
    // The request was taken after the silence that ends it; the unit's latency follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(timing_.latency_ms));
    if (!serialized_) return WriteAll(fd_, exchange.answer.data(), exchange.answer.size());
    return WritePaced(fd_, exchange.answer, timing_);
  }

  static bool Failed(const char* what, std::string* error) {
    *error = std::string("serial line: ") + what + ": " + std::strerror(errno);
    return false;
  }

  UnitSimulator& simulator_;
  const int fd_;
  const LineTiming timing_;
  const bool serialized_;
  PacedReceiver receiver_;
  std::vector<uint8_t> partial_;  // unpaced: the bytes of the request on its way
  LineClock::time_point last_byte_;
};

}  // namespace

bool ServeRtu(UnitSimulator& simulator, int fd, const LineTiming& timing, bool serialized,
              std::string* error) {
  if (!simulator.Ready(error)) return false;
  RtuService service(simulator, fd, timing, serialized);
  return service.Run(error);
}

}  // namespace morla_tools
