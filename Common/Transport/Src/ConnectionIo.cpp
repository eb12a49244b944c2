/*
 * Carries one connection's bytes over a non-blocking socket, either with raw send and recv system
 * calls or through an OpenSSL session pinned to TLS 1.2. Each public operation makes one attempt
 * through ReceiveOnce or SendOnce, which turn OpenSSL and errno outcomes into a count, 0, -1 or
 * kWouldBlock, and then logs a failure while ErrnoKeeper preserves errno. StartTls, ReceiveExact
 * and SendAll loop over such attempts and poll between them, mostly through Wait's 100 ms slices,
 * so that the closing_ flag set by BeginClose or Close ends them. Each OpenSSL call holds
 * tlsLock_, and publishing or closing the descriptor holds socketLock_.
 */
#include "ConnectionIo.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Clock.h"
#include "LogSite.h"
#include "SslErrorLog.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Long waits are cut into polls of this length so that a connection that begins closing is
// noticed even when nothing happens on its socket.
constexpr uint32_t kWaitTickMs = 100;

// send and recv as the system calls themselves. The C library's wrappers are cancellation
// points, which costs two atomic operations on every call of a multi-threaded process; no
// thread of this system is ever cancelled, and these run once or twice per message.
ssize_t SendCall(int socket, const void* data, size_t size, int flags) {
  return ::syscall(SYS_sendto, socket, data, size, flags, nullptr, 0);
}
ssize_t ReceiveCall(int socket, void* buffer, size_t size) {
  // Both calls pass a null peer address, which makes sendto and recvfrom behave as send and recv;
  // the receive flags stay 0 because Attach has already made the socket non-blocking.
  return ::syscall(SYS_recvfrom, socket, buffer, size, 0, nullptr, nullptr);
}

// Logging may change errno; callers read it after the failure was logged.
class ErrnoKeeper {
 public:
  // Constructed after the failing call and before any log line, so the destructor puts back the
  // errno that call left for the caller to read.
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

bool SetNonBlockingMode(int socket) {
  // Keeps every other status flag and only adds O_NONBLOCK; false when either reading or updating
  // the flags fails.
  const int flags = ::fcntl(socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// EINTR counts with the would-block codes, so the caller waits and retries instead of failing the
// connection.
bool IsTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool WantsMore(int sslError) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// 1 when the socket reported any of the events (or an error or hang-up), 0 on timeout,
// -1 when poll failed.
int PollOne(int socket, short events, uint32_t timeoutMs) {
  pollfd entry{socket, events, 0};
  // poll takes an int, so a larger timeout is clamped instead of wrapping to a negative value that
  // poll would read as no limit: 4294967295 becomes 2147483647 ms.
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  const int result = ::poll(&entry, 1, timeout);
  // An interrupted poll reads as a timeout, so each caller's loop recomputes its time left and
  // polls again.
  if (result < 0) return errno == EINTR ? 0 : -1;
  return result > 0 ? 1 : 0;
}

uint32_t Remaining(uint64_t start, uint32_t timeoutMs) {
  // With timeoutMs 200, 150 ms elapsed leaves 50 and 250 ms elapsed leaves 0 instead of wrapping
  // around.
  const uint64_t elapsed = TickCountMs() - start;
  return elapsed >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - elapsed);
}

}  // namespace

ConnectionIo::~ConnectionIo() {
  // The socket is closed before the session is freed, and no TLS close notification is sent on the
  // way.
  Close();
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool ConnectionIo::Attach(int socket) {
  // A negative or unconfigurable descriptor is refused before any state changes; under socketLock_
  // the descriptor and the cleared closing_ flag are published together, so BeginClose and
  // WithSocket see either the old state or the new one.
  if (socket < 0 || !SetNonBlockingMode(socket)) return false;
  AnnotatedMutex::Guard guard(socketLock_);
  socket_.store(socket);
  closing_.store(false);
  return true;
}

bool ConnectionIo::StartTls(SSL* session, bool asServer, uint32_t timeoutMs, int& sslError) {
  // Preset so that a failure inside BeginTls, which sets no code, still reports a generic SSL
  // error.
  sslError = SSL_ERROR_SSL;
  if (!BeginTls(session, asServer)) return false;
  const uint64_t start = TickCountMs();
  for (;;) {
    // Each pass makes what progress the handshake can; while it waits, the poll follows the
    // direction OpenSSL asked for and is bounded by what is left of the overall limit. A timeout
    // leaves sslError at the WANT code of the last step, and a poll answering 0 just leads to
    // another step.
    const int step = StepTls(sslError);
    if (step != 0) return step == 1;
    const uint32_t left = Remaining(start, timeoutMs);
    if (left == 0) return false;
    const short events = sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if (PollOne(socket_.load(), events, left) < 0) return false;
  }
}

bool ConnectionIo::BeginTls(SSL* session, bool asServer) {
  // Stored before any check, so the destructor frees the session even when binding it to the
  // socket fails.
  ssl_ = session;
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.load()) != 1) return false;
  // Frames are self-delimiting, so a peer that closes without a TLS close notification is
  // just a peer that closed; renegotiation is refused so that reads and writes never wait
  // for each other's direction.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write answers what went out, and what did not is retried from wherever the
  // connection's output buffer has moved it.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // TLS 1.2 and nothing else, whatever the context allows.
  SSL_set_min_proto_version(ssl_, TLS1_2_VERSION);
  SSL_set_max_proto_version(ssl_, TLS1_2_VERSION);
  // Only the role is set here; no handshake bytes move until the first StepTls.
  if (asServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  return true;
}

int ConnectionIo::StepTls(int& sslError) {
  int result;
  {
    // Nothing writes to a connection that has not announced itself, but a session is never
    // used by two threads at once.
    AnnotatedMutex::Guard guard(tlsLock_);
    // The thread's error queue is emptied first, so SSL_get_error judges this call alone and the
    // queue holds only this call's reasons afterwards.
    ERR_clear_error();
    result = SSL_do_handshake(ssl_);
    sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  }
  if (result == 1) return 1;
  return WantsMore(sslError) ? 0 : -1;
}

int32_t ConnectionIo::ReceiveOnce(void* buffer, int32_t size, int& sslError) {
  // errno and sslError are cleared first, so after an answer of 0 a caller can tell whether the
  // system reported anything with it.
  errno = 0;
  sslError = SSL_ERROR_NONE;
  if (ssl_ != nullptr) {
    int result;
    {
      AnnotatedMutex::Guard guard(tlsLock_);
      ERR_clear_error();
      result = SSL_read(ssl_, buffer, size);
      if (result <= 0) sslError = SSL_get_error(ssl_, result);
    }
    if (result > 0) return result;
    if (WantsMore(sslError)) return kWouldBlock;
    // With SSL_OP_IGNORE_UNEXPECTED_EOF set in BeginTls, a peer that closes without a close
    // notification also ends here as SSL_ERROR_ZERO_RETURN and reads as 0; any other OpenSSL
    // failure reads as -1.
    return sslError == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  const ssize_t result = ReceiveCall(socket_.load(), buffer, static_cast<size_t>(size));
  if (result >= 0) return static_cast<int32_t>(result);
  // A plain recv answers 0 for an orderly shutdown by the peer (or a zero size).
  return IsTransient(errno) ? kWouldBlock : -1;
}

int32_t ConnectionIo::SendOnce(const void* data, int32_t size, int& sslError) {
  errno = 0;
  sslError = SSL_ERROR_NONE;
  if (ssl_ != nullptr) {
    int result;
    {
      AnnotatedMutex::Guard guard(tlsLock_);
      ERR_clear_error();
      result = SSL_write(ssl_, data, size);
      if (result <= 0) sslError = SSL_get_error(ssl_, result);
    }
    if (result > 0) return result;
    if (WantsMore(sslError)) {
      // Remembered for SendAll, which must not wait for POLLOUT while the session first needs a
      // record from the peer.
      sendWantsInput_ = sslError == SSL_ERROR_WANT_READ;
      return kWouldBlock;
    }
    return -1;
  }
  const ssize_t result =
      SendCall(socket_.load(), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (result >= 0) return static_cast<int32_t>(result);
  if (IsTransient(errno)) {
    sendWantsInput_ = false;
    return kWouldBlock;
  }
  return -1;
}

int32_t ConnectionIo::Receive(void* buffer, int32_t size) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::quorvel_recv");
  int sslError;
  const int32_t result = ReceiveOnce(buffer, size, sslError);
  // Data and would-block pass through without a log line; only closes and failures go on below.
  if (result > 0 || result == kWouldBlock) return result;
  ErrnoKeeper keep;
  if (ssl_ != nullptr) {
    // For TLS both a clean close (0) and an error are logged; a plain socket closed by its peer
    // answers 0 silently.
    if (result == 0) {
      QLOG_SEVERE(
          "SSL_read failed attempting to receive %d bytes, connection was shutdown cleanly. "
          "Error: %d",
          size, sslError);
    } else {
      QLOG_SEVERE("SSL_read error attempting to receive %d bytes. Error: %d", size, sslError);
      if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
    }
  } else if (result < 0) {
    QLOG_SEVERE("Socket recv error attempting to receive %d bytes. Error: %d", size, errno);
  }
  return result;
}

int32_t ConnectionIo::ReceiveAvailable(void* buffer, int32_t size) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::quorvel_peek");
  // The size a look for the next byte asks for.
  constexpr int32_t kPeekSize = 1;
  int sslError;
  const int32_t result = ReceiveOnce(buffer, size, sslError);
  if (result > 0 || result == kWouldBlock) return result;
  ErrnoKeeper keep;
  if (ssl_ != nullptr) {
    if (result == 0) {
      QLOG_SEVERE(
          "SSL_peek failed attempting to peek %d bytes, connection was shutdown cleanly. "
          "Error: %d",
          kPeekSize, sslError);
    } else {
      QLOG_SEVERE("SSL_peek error attempting to peek %d bytes. Error: %d", kPeekSize, sslError);
      if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
    }
  } else if (result < 0) {
    QLOG_SEVERE("Socket recv error attempting to peek %d bytes. Error: %d", kPeekSize, errno);
  } else if (errno != 0) {
    QLOG_INFO("Socket connection was shutdown attempting to peek %d bytes. Error: %d", kPeekSize,
              errno);
  }
  return result;
}

int32_t ConnectionIo::ReceiveExact(void* buffer, int32_t size, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::quorvel_recv_exact");
  // Each pass writes after the bytes already received and asks only for the rest, so a short read
  // never overwrites earlier bytes.
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint64_t start = TickCountMs();
  int32_t received = 0;
  while (received < size) {
    int sslError;
    const int32_t result = ReceiveOnce(bytes + received, size - received, sslError);
    if (result > 0) {
      received += result;
      continue;
    }
    if (result == kWouldBlock) {
      // The limit covers the whole call, not each wait: with 200 ms and one byte arriving at once,
      // the later waits share what is left of the 200 ms and the call answers 1. A wait ended by
      // closing or by a poll failure also ends the loop with the bytes so far.
      const uint32_t left = Remaining(start, timeoutMs);
      if (left == 0 || Wait(POLLIN, left) <= 0) break;
      continue;
    }
    ErrnoKeeper keep;
    // An orderly close ends the call with what came before it; a plain socket logs it only when no
    // byte at all was received.
    if (result == 0) {
      if (ssl_ != nullptr) {
        QLOG_SEVERE(
            "SSL_read in recv_exact failed attempting to receive %d bytes, connection was "
            "shutdown cleanly. Error: %d",
            size, sslError);
      } else if (received == 0 && size > 0) {
        QLOG_SEVERE(
            "Socket error (recv_exact) attempting to receive %d bytes. Connection was shutdown. "
            "Error: %d",
            size, errno);
      }
      break;
    }
    // A TLS error ends the call with the bytes received so far, 0 when none.
    if (ssl_ != nullptr) {
      QLOG_SEVERE("SSL_read in recv_exact error attempting to receive %d bytes. Error: %d", size,
                  sslError);
      if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
      break;
    }
    QLOG_SEVERE("Socket error (recv_exact) attempting to receive %d bytes. Error: %d", size,
                errno);
    // A plain socket error answers -1 only when no byte had arrived, otherwise the partial count.
    return received > 0 ? received : -1;
  }
  return received;
}

int32_t ConnectionIo::Send(const void* data, int32_t size) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::quorvel_send");
  int sslError;
  const int32_t result = SendOnce(data, size, sslError);
  // A zero-size send returns its raw result without a log line.
  if (result > 0 || result == kWouldBlock || size == 0) return result;
  ErrnoKeeper keep;
  if (ssl_ != nullptr) {
    if (sslError == SSL_ERROR_ZERO_RETURN) {
      QLOG_SEVERE(
          "SSL_write failed attempting to receive %d bytes, connection was shutdown cleanly. "
          "Error: %d",
          size, sslError);
    } else {
      QLOG_SEVERE("SSL_write error attempting to receive %d bytes. Error: %d", size, sslError);
      if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
    }
  } else if (result < 0) {
    QLOG_SEVERE("Socket send error attempting to send %d bytes. Error: %d", size, errno);
  } else {
    QLOG_SEVERE("Socket send attempting to send %d bytes. Connection was shutdown. Error: %d",
                size, errno);
  }
  // Every logged failure reaches the caller as -1, whatever SendOnce answered.
  return -1;
}

bool ConnectionIo::SendAll(const void* data, size_t size, size_t* sent) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool failed = false;
  while (!failed && done < size) {
    // Checked before every attempt, so a BeginClose from another thread stops the send between
    // chunks; ESHUTDOWN tells the caller the stop came from closing.
    if (closing_.load()) {
      errno = ESHUTDOWN;
      failed = true;
      break;
    }
    // Send takes an int32_t size, so each attempt offers at most INT_MAX bytes and the loop
    // carries on with the rest.
    const auto chunk = static_cast<int32_t>(std::min<size_t>(size - done, INT_MAX));
    const int32_t result = Send(bytes + done, chunk);
    // On kWouldBlock the loop waits: for room, without a limit but in 100 ms slices that watch
    // closing_, so a close returns 0 and the next pass fails on closing_; when TLS wants input,
    // Wait with no events only sleeps about 10 ms before the retry.
    if (result > 0) {
      done += static_cast<size_t>(result);
    } else if (result != kWouldBlock) {
      failed = true;
    } else {
      // Input wanted by a TLS write is read by the connection's loop, not here: pause briefly.
      failed = (sendWantsInput_ ? Wait(0, kWaitTickMs / 10) : Wait(POLLOUT, kInfinite)) < 0;
    }
  }
  // Reported on failure too, so the caller knows how many bytes had left before the stop.
  if (sent != nullptr) *sent = done;
  return !failed;
}

bool ConnectionIo::HasBufferedInput() {
  if (ssl_ == nullptr) return false;
  AnnotatedMutex::Guard guard(tlsLock_);
  // Under tlsLock_ because the reading and writing threads share the session.
  return SSL_pending(ssl_) > 0;
}

int ConnectionIo::WaitReadable(uint32_t timeoutMs) {
  if (ssl_ != nullptr) {
    AnnotatedMutex::Guard guard(tlsLock_);
    // Decrypted bytes held inside the session are invisible to poll, so they count as readable
    // without touching the socket.
    if (SSL_pending(ssl_) > 0) return 1;
  }
  // Cleared so that an answer of 0 or 1 never leaves a stale errno for the caller.
  errno = 0;
  return PollOne(socket_.load(), POLLIN, timeoutMs);
}

int ConnectionIo::WaitWritable(uint32_t timeoutMs) {
  errno = 0;
  return PollOne(socket_.load(), POLLOUT, timeoutMs);
}

int ConnectionIo::Wait(short events, uint32_t timeoutMs) {
  const uint64_t start = TickCountMs();
  for (;;) {
    if (closing_.load()) return 0;
    // With no limit each slice is 100 ms; with a limit each slice is the smaller of 100 ms and the
    // time left, so 250 ms polls 100, 100 and 50.
    const uint32_t left = timeoutMs == kInfinite ? kWaitTickMs : Remaining(start, timeoutMs);
    const int result = PollOne(socket_.load(), events, std::min(left, kWaitTickMs));
    // With events 0 only a poll failure ends the wait early, and reported hang-ups or errors are
    // ignored, which makes Wait(0, t) a sleep of t that still notices closing.
    if (result != 0 && events != 0) return result;
    if (result < 0) return result;
    if (timeoutMs != kInfinite && Remaining(start, timeoutMs) == 0) return 0;
  }
}

bool ConnectionIo::BeginClose() {
  AnnotatedMutex::Guard guard(socketLock_);
  const int socket = socket_.load();
  // exchange lets only the first caller shut the socket down; an already closed descriptor (-1) or
  // a second call answers false.
  if (socket < 0 || closing_.exchange(true)) return false;
  ::shutdown(socket, SHUT_RDWR);
  return true;
}

void ConnectionIo::Close() {
  AnnotatedMutex::Guard guard(socketLock_);
  // exchange makes a second Close, such as the destructor's after an explicit one, find -1 and
  // close nothing; closing_ is set so a running Wait returns, and socketLock_ keeps WithSocket
  // from using a descriptor that was closed and possibly reused.
  const int socket = socket_.exchange(-1);
  closing_.store(true);
  if (socket >= 0) ::close(socket);
}

}  // namespace quorvel
