/*
 * Sets up the connecting side of a connection within one time limit: it opens a TCP socket with
 * Nagle's algorithm off, connects without blocking, waits until the accepting side's handshake is
 * readable, checks that handshake, and runs a client TLS handshake when TLS is announced and a
 * context is given. Connect runs the private steps in that order. Once the socket is attached to
 * the shared ConnectionIo, each failing step closes it through Fail, so a failed connect leaves
 * nothing open. For the accepting side the file only builds the handshake bytes, looks up a peer's
 * address and words the reason for a failed TLS accept.
 */
#include "ConnectionSetup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Clock.h"
#include "Handshake.h"
#include "LogSite.h"
#include "SslErrorLog.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
// Every log line from this file carries this source, and the tests match it exactly.
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Used when Connect is given a time limit of 0.
constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
// The handshake's option bytes are awaited this long; the rest of the handshake gets what is
// left of the time limit, but never less.
constexpr uint32_t kHandshakeOptionWaitMs = 100;

// The first IPv4 address of this host's name, in host byte order.
bool ResolveLocalHost(uint32_t& ipv4) {
  // Zero-filled, and gethostname is given one byte less, so the name stays terminated even if it
  // is truncated.
  char name[255] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // The AF_INET hint means ai_addr is a sockaddr_in. Only the first result is used.
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // Turned into host byte order to match the ipv4 parameter of Connect.
  ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

Result ConnectionSetup::Connect(uint32_t ipv4, uint16_t port, uint32_t timeoutMs,
                                SSL_CTX* tlsContext, Connected& connected) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  // An address of 0 means this host. If the name does not resolve, this returns before any socket
  // exists.
  if (ipv4 == 0 && !ResolveLocalHost(ipv4)) return QRESULT(E_FAILED, "Unable to get local host");

  const uint32_t timeout = timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs;
  // Taken before connecting, so the connect and the wait for the handshake both count against the
  // limit.
  const uint64_t start = TickCountMs();
  const Result reached = ConnectAndAwaitHandshake(ipv4, port, timeout);
  if (Failed(reached)) return reached;
  // Read once connected: while the connection is still being set up there is no peer yet.
  connected.peerIpv4 = PeerAddressOf(io_.Socket());

  const uint64_t elapsed = TickCountMs() - start;
  // This also guards the unsigned subtraction. With timeout 5000 and elapsed 120, left is 4880.
  // With timeout 300 and elapsed 250, 250+100 ≥ 300, so left is the 100-ms floor.
  const uint32_t left = elapsed + kHandshakeOptionWaitMs >= timeout
                            ? kHandshakeOptionWaitMs
                            : static_cast<uint32_t>(timeout - elapsed);
  bool announcedTls = false;
  // ReadHandshake may wait up to 100 ms more per option byte, on top of left.
  const Result handshake = ReadHandshake(left, connected.connectionId, announcedTls);
  if (Failed(handshake)) return Fail(handshake);
  // TLS gets the whole timeout, not what is left. When TLS is announced but no context is given,
  // the connection stays plain. Any TLS failure becomes E_FAILED after the socket is closed.
  if (announcedTls && tlsContext != nullptr && Failed(StartClientTls(tlsContext, timeout))) {
    return Fail(E_FAILED);
  }
  return S_OK;
}

Result ConnectionSetup::ConnectAndAwaitHandshake(uint32_t ipv4, uint16_t port,
                                                 uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  // Cleared so that the errno logged below comes from this call.
  errno = 0;
  const int socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket < 0) {
    QLOG_SEVERE("Unable to create socket. Error: %d", errno);
    return E_FAILED;
  }
  const int noDelay = 1;
  // If Attach fails, io_ does not hold the socket, so it is closed directly and not through Fail.
  if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0 ||
      !io_.Attach(socket)) {
    QLOG_SEVERE("Unable to set socket option while initializing. Error: %d", errno);
    ::close(socket);
    return E_FAILED;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  // EINPROGRESS means the connect goes on in the background; the wait below settles it.
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    QLOG_SEVERE("Unable to connect. Error: %d", errno);
    return Fail(E_FAILED);
  }

  // Readable means the accepting side's handshake has arrived (or the connect failed).
  const int ready = io_.WaitReadable(timeoutMs);
  // SO_ERROR holds the outcome of the pending connect. A refused port logs 111, as the closed-port
  // test expects.
  int connectError = 0;
  socklen_t errorLength = sizeof connectError;
  ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &connectError, &errorLength);
  // A ready value of 0 is a timeout and a negative one a wait error. errno is logged only when the
  // socket reports no error.
  if (ready <= 0 || connectError != 0) {
    QLOG_SEVERE("Unable to connect to remote server (non-blocking socket). Error: %d",
                connectError != 0 ? connectError : errno);
    return Fail(E_FAILED);
  }
  return S_OK;
}

Result ConnectionSetup::ReadHandshake(uint32_t timeoutMs, UUID& connectionId,
                                      bool& announcedTls) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  // A short read leaves text that cannot pass the version check.
  char received[wire::kHandshakeCoreSize + 1] = "INVALID---------------------------------------";
  // The return value is not checked. The prefilled text stands in for any bytes that did not
  // arrive.
  io_.ReceiveExact(received, wire::kHandshakeCoreSize, timeoutMs);
  received[wire::kHandshakeCoreSize] = '\0';

  const std::string_view core(received, wire::kHandshakeCoreSize);
  // versionToken and scanCount from the parse go into the mismatch message.
  const Handshake handshake = Handshake::Read(core);
  if (!handshake.accepted) {
    return QRESULT(E_PROTOCOLVERSION,
                   "The server protocol version (%s) does not match client protocol version "
                   "(%s). scancount: %d",
                   handshake.versionToken.c_str(), wire::kTransportProtocolVersion,
                   handshake.scanCount);
  }
  connectionId = handshake.connectionId;

  // The option marker and the TLS flag are optional: bytes that do not come count as zero.
  uint8_t marker = 0;
  uint8_t tlsFlag = 0;
  // Each byte is awaited at most 100 ms. A marker of 0, or none at all, means no TLS byte is read.
  // With no option bytes, this is the 100-ms wait that the test measures.
  if (io_.WaitReadable(kHandshakeOptionWaitMs) == 1 &&
      io_.ReceiveExact(&marker, 1, kHandshakeOptionWaitMs) == 1 && marker != 0) {
    io_.ReceiveExact(&tlsFlag, 1, kHandshakeOptionWaitMs);
  }
  // The core and both option bytes are joined again, missing bytes as zeros, so that
  // Handshake::Read judges the TLS announcement from the full form.
  std::string whole(core);
  whole += static_cast<char>(marker);
  whole += static_cast<char>(tlsFlag);
  announcedTls = Handshake::Read(whole).announcesTls;
  return S_OK;
}

Result ConnectionSetup::StartClientTls(SSL_CTX* tlsContext, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  // This value is what gets logged if StartTls leaves the code unset.
  int sslError = SSL_ERROR_SSL;
  if (!io_.StartTls(SSL_new(tlsContext), false, timeoutMs, sslError)) {
    QLOG_SEVERE("Unable to complete SSL handshake, closing socket. Error: %d.", sslError);
    // For SSL_ERROR_SYSCALL, the system-level errors are logged as well.
    if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
    return E_FAILED;
  }
  return S_OK;
}

Result ConnectionSetup::Fail(Result result) {
  io_.Close();
  return result;
}

// Marker 1 always goes out, so the connecting side always reads the TLS flag byte that follows.
bool ConnectionSetup::SendHandshake(const UUID& connectionId, bool useTls) {
  std::string handshake = wire::kHandshakeMagic;
  handshake += wire::kTransportProtocolVersion;
  handshake += connectionId.ToString();
  handshake += static_cast<char>(1);
  handshake += static_cast<char>(useTls ? 1 : 0);
  return io_.SendAll(handshake.data(), handshake.size());
}

uint32_t ConnectionSetup::PeerAddressOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Returns 0 when the socket has no connected peer.
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohl(address.sin_addr.s_addr);
}

std::string ConnectionSetup::AcceptFailureReason(int sslError) {
  char reason[256] = {};
  // Only the oldest queued error is taken. ERR_error_string_n cuts the text to fit 256 bytes,
  // terminator included.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  } else {
    std::snprintf(reason, sizeof reason, "SSL_accept failed. Error: %d", sslError);
  }
  return reason;
}

}  // namespace quorvel
