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

}  // namespace

bool ServeTcp(UnitSimulator& simulator, int listen_fd, const TcpLimits& limits,
              const std::function<void(const std::string&)>& notice, std::string* error) {
  if (!simulator.Ready(error)) return false;
  std::vector<Client> clients;
  const auto drop = [&](std::size_t i, const std::string& why) {
    if (!why.empty()) notice("client " + clients[i].peer + " " + why);
    simulator.Log("client disconnected");
    close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<long>(i));
  };
  bool ok = true;
  for (;;) {
    std::vector<pollfd> fds = {{simulator.stop_fd(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
    Clock::time_point wake = Clock::time_point::max();
    for (const Client& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      if (!c.partial.empty()) wake = std::min(wake, c.frame_started + limits.frame_deadline);
      if (!c.answers.empty()) wake = std::min(wake, c.answers.front().first);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      *error = std::string("poll: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t size = sizeof from;
      const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
      if (fd >= 0 && static_cast<int>(clients.size()) >= limits.max_clients) {
        notice("client " + PeerOf(from) + " refused: " + std::to_string(limits.max_clients) +
               " clients are connected already");
        close(fd);
      } else if (fd >= 0) {
        clients.push_back(Client{fd, PeerOf(from), {}, {}, {}});
        simulator.Log("client connected");
      }
    }
    // The clients as they were polled; the ones accepted just now come next round.
    const Clock::time_point now = Clock::now();
    for (std::size_t i = fds.size() - 2; i-- > 0;) {
      Client& client = clients[i];
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t chunk[4096];
        const ssize_t got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(i, "");
          continue;
        }
        if (got > 0) {
          if (client.partial.empty()) client.frame_started = now;
          client.partial.insert(client.partial.end(), chunk, chunk + got);
        }
        while (!client.partial.empty()) {
          const Exchange exchange =
              simulator.Take(Framing::kTcp, client.partial.data(), client.partial.size());
          if (exchange.kind == Exchange::kIncomplete) break;
          client.partial.erase(
              client.partial.begin(),
              client.partial.begin() +
                  static_cast<long>(std::min(exchange.consumed, client.partial.size())));
          client.frame_started = now;
          if (exchange.kind == Exchange::kAnswered) {
            client.answers.emplace_back(now + std::chrono::milliseconds(exchange.delay_ms),
                                        exchange.answer);
          }
        }
      }
      if (!client.partial.empty() && now >= client.frame_started + limits.frame_deadline) {
        drop(i, "disconnected: no whole frame within " +
                    std::to_string(limits.frame_deadline.count()) + " ms");
        continue;
      }
      if (!SendDue(client, now)) drop(i, "disconnected: it takes no answers");
    }
  }
  for (const Client& c : clients) close(c.fd);
  return ok;
}

}  // namespace morla_tools
