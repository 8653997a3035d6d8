#include "tools/simulator/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace morla_tools {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  std::string peer;  // "HOST:PORT", for the notices
  std::vector<uint8_t> partial;
  Clock::time_point frame_started;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> answers;  // due, frame
};

std::string PeerOf(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Sends what is due; false when the client does not take it (it reads nothing, or is gone).
bool SendDue(Client& client, Clock::time_point now) {
  while (!client.answers.empty() && client.answers.front().first <= now) {
    const std::vector<uint8_t>& frame = client.answers.front().second;
    const ssize_t sent = send(client.fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(frame.size())) return false;
    client.answers.pop_front();
  }
  return true;
}

// One port's clients, served in the loop's three steps: wait for bytes, a client, a due answer
// or a deadline; take what came (a new client, the requests cut from each client's bytes);
// answer what is due, dropping the clients that broke a limit.
class TcpService {
 public:
  TcpService(UnitSimulator& simulator, int listen_fd, const TcpLimits& limits,
             const std::function<void(const std::string&)>& notice)
      : simulator_(simulator), listen_fd_(listen_fd), limits_(limits), notice_(notice) {}
  ~TcpService() {
    for (const Client& c : clients_) close(c.fd);
  }
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  // Serves until the simulator is stopped (true) or the poll fails (false with a reason).
  bool Run(std::string* error) {
    for (;;) {
      if (!Wait(error)) return false;
      if (fds_[0].revents & POLLIN) return true;
      if (fds_[1].revents & POLLIN) Accept();
      // The clients as they were polled; the ones accepted just now come next round.
      const Clock::time_point now = Clock::now();
      for (std::size_t i = fds_.size() - 2; i-- > 0;) {
        if ((fds_[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) && !Take(clients_[i], now)) {
          Drop(i, "");
        } else {
          Answer(i, now);
        }
      }
    }
  }

 private:
  // Polls the stop descriptor, the port and every client until the next frame deadline or due
  // answer; false when the poll fails.
  bool Wait(std::string* error) {
    for (;;) {
      fds_ = {{simulator_.stop_fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      Clock::time_point wake = Clock::time_point::max();
      for (const Client& c : clients_) {
        fds_.push_back({c.fd, POLLIN, 0});
        if (!c.partial.empty()) wake = std::min(wake, c.frame_started + limits_.frame_deadline);
        if (!c.answers.empty()) wake = std::min(wake, c.answers.front().first);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        timeout = static_cast<int>(std::max<long>(0, left.count()));
      }
      if (poll(fds_.data(), fds_.size(), timeout) >= 0) return true;
      if (errno != EINTR) {
        *error = std::string("poll: ") + std::strerror(errno);
        return false;
      }
    }
  }

  void Accept() {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (static_cast<int>(clients_.size()) >= limits_.max_clients) {
      notice_("client " + PeerOf(from) + " refused: " + std::to_string(limits_.max_clients) +
              " clients are connected already");
      close(fd);
      return;
    }
    clients_.push_back(Client{fd, PeerOf(from), {}, {}, {}});
    simulator_.Log("client connected");
  }

  // Reads what the client sent and queues the answers to the requests it completes; false when
  // the client is gone.
  bool Take(Client& client, Clock::time_point now) {
    uint8_t chunk[4096];
    const ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (got > 0) {
      if (client.partial.empty()) client.frame_started = now;
      client.partial.insert(client.partial.end(), chunk, chunk + got);
    }
    while (!client.partial.empty()) {
      const Exchange exchange =
          simulator_.Take(Framing::kTcp, client.partial.data(), client.partial.size());
      if (exchange.kind == Exchange::kIncomplete) break;
      const std::size_t used = std::min(exchange.consumed, client.partial.size());
      client.partial.erase(client.partial.begin(),
                           client.partial.begin() + static_cast<long>(used));
      client.frame_started = now;
      if (exchange.kind == Exchange::kAnswered) {
        client.answers.emplace_back(now + std::chrono::milliseconds(exchange.delay_ms),
                                    exchange.answer);
      }
    }
    return true;
  }

  // Sends client `i` its due answers, or drops it when it broke the frame deadline or takes
  // none.
  void Answer(std::size_t i, Clock::time_point now) {
    Client& client = clients_[i];
    if (!client.partial.empty() && now >= client.frame_started + limits_.frame_deadline) {
      Drop(i, "disconnected: no whole frame within " +
                  std::to_string(limits_.frame_deadline.count()) + " ms");
    } else if (!SendDue(client, now)) {
      Drop(i, "disconnected: it takes no answers");
    }
  }

  void Drop(std::size_t i, const std::string& why) {
    if (!why.empty()) notice_("client " + clients_[i].peer + " " + why);
    simulator_.Log("client disconnected");
    close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<long>(i));
  }

  UnitSimulator& simulator_;
  const int listen_fd_;
  const TcpLimits limits_;
  const std::function<void(const std::string&)>& notice_;
  std::vector<Client> clients_;
  std::vector<pollfd> fds_;  // stop, port, then one per client, as last polled
};

}  // namespace

bool ServeTcp(UnitSimulator& simulator, int listen_fd, const TcpLimits& limits,
              const std::function<void(const std::string&)>& notice, std::string* error) {
  if (!simulator.Ready(error)) return false;
  TcpService service(simulator, listen_fd, limits, notice);
  return service.Run(error);
}

}  // namespace morla_tools
