// Who may hold a connection to the host's HTTP server, so that a scrape or a request is always
// served: at most kPerAddress connections from one address and kSoftLimit in all, a connection
// that has not sent its request head within kHeaderTimeout closed, and when a new connection
// would pass either limit the oldest idle one (waiting for a request head, never one being
// answered) closed to make room. Thread-safe: libmicrohttpd's thread tells it of connections and
// requests, its own sweeper thread closes the ones past their time. A connection is closed by
// shutting its socket down, which libmicrohttpd then sees as the peer's end; the socket is only
// touched while it is on the list, and it leaves the list before libmicrohttpd closes it.
#ifndef TOOLS_BENCH_HOST_HTTP_CONNECTION_GUARD_H_
#define TOOLS_BENCH_HOST_HTTP_CONNECTION_GUARD_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace morla_tools {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // A scraper and a browser need a few connections each; an address beyond this is a flood.
  static constexpr int kPerAddress = 64;
  // Below libmicrohttpd's own limit (kSoftLimit + kHeadroom), so that the server never refuses a
  // connection itself: the guard has made room first.
  static constexpr int kSoftLimit = 256;
  static constexpr int kHeadroom = 64;
  // A request head is a few hundred bytes; a client that takes longer than this is not a client.
  static constexpr std::chrono::seconds kHeaderTimeout{5};

  struct Connection;

  // `close` shuts a socket down (the server passes shutdown(2); the tests record the sockets).
  explicit ConnectionGuard(std::function<void(int socket)> close);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Starts the sweeper that closes connections past kHeaderTimeout.
  void StartSweeper();

  // A connection from `address` on `socket` began; the handle to pass back, never null. It may
  // close older idle connections, or this one when no room can be made.
  Connection* Opened(int socket, const std::string& address, Clock::time_point now);
  // Its request head arrived: it is being answered and is never closed for room.
  void Busy(Connection* connection);
  // Its answer was sent; it waits for the next request head from `now`.
  void Idle(Connection* connection, Clock::time_point now);
  // libmicrohttpd is about to close it; the handle is gone after this.
  void Closed(Connection* connection);

  // Closes the connections whose request head is overdue at `now`; the sweeper calls it.
  void Sweep(Clock::time_point now);

  // Connections held, in all and from `address`.
  int Count() const;
  int CountFrom(const std::string& address) const;

 private:
  // Closes the oldest idle connection (from `address` when not empty); false when none is idle.
  bool CloseOldestIdle(const std::string& address);
  void Shut(Connection* connection);

  std::function<void(int)> close_;
  mutable std::mutex mutex_;
  std::list<Connection> connections_;  // in the order they began; handles point into it
  std::map<std::string, int> per_address_;
  int open_ = 0;  // on the list and not shut down
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread sweeper_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_CONNECTION_GUARD_H_
