#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::test {

// A socket descriptor, closed at destruction.
class ScopedSocket {
 public:
  ScopedSocket() = default;
  explicit ScopedSocket(int descriptor) : descriptor_(descriptor) {}
  ~ScopedSocket() { reset(); }
  ScopedSocket(ScopedSocket&& other) noexcept : descriptor_(other.release()) {}
  ScopedSocket& operator=(ScopedSocket&& other) noexcept;
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;

  int get() const { return descriptor_; }
  // Gives the descriptor up without closing it.
  int release();
  void reset(int descriptor = -1);
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_ = -1;
};

// A TCP socket listening on a free port of all local addresses.
class LoopbackListener {
 public:
  // Throws std::runtime_error when no socket can listen.
  LoopbackListener();
  uint16_t port() const { return port_; }
  // The next incoming connection, or an invalid socket when none came within the deadline.
  ScopedSocket Accept(std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  ScopedSocket socket_;
  uint16_t port_ = 0;
};

// A blocking TCP connection to the port on 127.0.0.1, Nagle off; invalid when the connect
// failed.
ScopedSocket ConnectToLoopback(uint16_t port);

// Two connected blocking TCP sockets on loopback, Nagle off on both.
struct SocketPair {
  ScopedSocket connecting;
  ScopedSocket accepted;
};
SocketPair ConnectedLoopbackPair();

// Sends every byte (blocking; no SIGPIPE); false when the socket failed.
bool SendAllBytes(int socket, std::string_view bytes);
// Receives count bytes within the deadline; fewer when the peer closed or time ran out.
std::string ReceiveBytes(int socket, size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
// True when the peer closed the connection (or it failed) within the deadline, discarding
// any bytes that still arrive.
bool WaitForPeerClose(int socket, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Bytes that arrived on the socket and have not been read yet.
int UnreadBytes(int socket);

}  // namespace quorvel::test
