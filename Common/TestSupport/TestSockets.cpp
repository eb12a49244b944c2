#include "TestSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitReadable(int socket, Clock::time_point end) {
  pollfd entry{socket, POLLIN, 0};
  return ::poll(&entry, 1, MillisecondsLeft(end)) > 0;
}

void NoDelay(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

ScopedSocket& ScopedSocket::operator=(ScopedSocket&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int ScopedSocket::release() {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

void ScopedSocket::reset(int descriptor) {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = descriptor;
}

LoopbackListener::LoopbackListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (!socket_) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.get(), 64) != 0) {
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

ScopedSocket LoopbackListener::Accept(std::chrono::milliseconds deadline) {
  if (!WaitReadable(socket_.get(), Clock::now() + deadline)) return ScopedSocket();
  ScopedSocket accepted(::accept(socket_.get(), nullptr, nullptr));
  if (accepted) NoDelay(accepted.get());
  return accepted;
}

ScopedSocket ConnectToLoopback(uint16_t port) {
  ScopedSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return ScopedSocket();
  }
  NoDelay(socket.get());
  return socket;
}

SocketPair ConnectedLoopbackPair() {
  LoopbackListener listener;
  SocketPair pair;
  pair.connecting = ConnectToLoopback(listener.port());
  if (!pair.connecting) throw std::runtime_error("connect failed");
  pair.accepted = listener.Accept();
  if (!pair.accepted) throw std::runtime_error("accept failed");
  return pair;
}

bool SendAllBytes(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string ReceiveBytes(int socket, size_t count, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  std::string received;
  received.resize(count);
  size_t have = 0;
  while (have < count && WaitReadable(socket, end)) {
    const ssize_t got = ::recv(socket, received.data() + have, count - have, MSG_DONTWAIT);
    if (got == 0) break;
    if (got > 0) have += static_cast<size_t>(got);
  }
  received.resize(have);
  return received;
}

bool WaitForPeerClose(int socket, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  char discard[4096];
  while (WaitReadable(socket, end)) {
    const ssize_t got = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

int UnreadBytes(int socket) {
  int count = 0;
  return ::ioctl(socket, FIONREAD, &count) == 0 ? count : -1;
}

}  // namespace quorvel::test
