#include "tools/bench_host/http/connection_guard.h"

namespace morla_tools {

struct ConnectionGuard::Connection {
  int socket;
  std::string address;
  bool idle = true;  // waiting for a request head since `since`
  bool shut = false;
  Clock::time_point since;
  std::list<Connection>::iterator self;
};

ConnectionGuard::ConnectionGuard(std::function<void(int socket)> close)
    : close_(std::move(close)) {}

ConnectionGuard::~ConnectionGuard() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void ConnectionGuard::StartSweeper() {
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(250));
      if (stop_) break;
      lock.unlock();
      Sweep(Clock::now());
      lock.lock();
    }
  });
}

ConnectionGuard::Connection* ConnectionGuard::Opened(int socket, const std::string& address,
                                                     Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  bool room = true;
  if (per_address_[address] >= kPerAddress) {
    room = CloseOldestIdle(address);
  } else if (open_ >= kSoftLimit) {
    room = CloseOldestIdle(std::string());
  }
  connections_.push_back(Connection{socket, address, true, false, now, {}});
  Connection* connection = &connections_.back();
  connection->self = std::prev(connections_.end());
  ++open_;
  ++per_address_[address];
  if (!room) Shut(connection);
  return connection;
}

void ConnectionGuard::Busy(Connection* connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  connection->idle = false;
}

void ConnectionGuard::Idle(Connection* connection, Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  connection->idle = true;
  connection->since = now;
}

void ConnectionGuard::Closed(Connection* connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!connection->shut) {
    --open_;
    if (--per_address_[connection->address] == 0) per_address_.erase(connection->address);
  }
  connections_.erase(connection->self);
}

void ConnectionGuard::Sweep(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& connection : connections_) {
    if (connection.idle && !connection.shut && now - connection.since >= kHeaderTimeout) {
      Shut(&connection);
    }
  }
}

int ConnectionGuard::Count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

int ConnectionGuard::CountFrom(const std::string& address) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = per_address_.find(address);
  return found == per_address_.end() ? 0 : found->second;
}

bool ConnectionGuard::CloseOldestIdle(const std::string& address) {
  Connection* oldest = nullptr;
  for (Connection& connection : connections_) {
    if (!connection.idle || connection.shut) continue;
    if (!address.empty() && connection.address != address) continue;
    if (oldest == nullptr || connection.since < oldest->since) oldest = &connection;
  }
  if (oldest == nullptr) return false;
  Shut(oldest);
  return true;
}

void ConnectionGuard::Shut(Connection* connection) {
  connection->shut = true;
  --open_;
  if (--per_address_[connection->address] == 0) per_address_.erase(connection->address);
  close_(connection->socket);
}

}  // namespace morla_tools
