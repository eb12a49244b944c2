#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::test {

// A datagram socket standing in for systemd's notification socket: a test points
// $NOTIFY_SOCKET at path() and reads what the code under test reported.
class NotifySocket {
 public:
  // Binds "<folder>/notify"; the folder path must be short (sockaddr_un).
  explicit NotifySocket(const std::string& folder) : path_(folder + "/notify") {
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (descriptor_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(descriptor_);
      throw std::runtime_error("notify socket bind");
    }
  }
  ~NotifySocket() {
    ::close(descriptor_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next message, waiting for it up to the deadline; nothing when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    pollfd wait{descriptor_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    return Pending();
  }

  // A message already queued, without waiting (a sender that has returned has queued it).
  std::optional<std::string> Pending() {
    char buffer[4096];
    const ssize_t size = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
  }

 private:
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace quorvel::test
