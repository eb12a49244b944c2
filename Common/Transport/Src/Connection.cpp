#include "Connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "Clock.h"
#include "Handshake.h"
#include "ITransport.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "QOSWrapper.h"
#include "SslErrorLog.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Time limits of a connection, in milliseconds.
constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
constexpr uint32_t kHandshakeOptionWaitMs = 100;
constexpr uint32_t kAcceptTlsTimeoutMs = 5000;
constexpr uint32_t kThreadStopTimeoutMs = 1000;
constexpr uint64_t kIdleLimitMs = 300000;
// Keep-alive expiry counts read waits of this nominal length.
constexpr uint32_t kKeepAliveTickMs = 100;
constexpr uint32_t kLongTimeoutWarningTicks = 151;
// The keep-alive thread's pace.
constexpr uint32_t kKeepAliveRoundMs = 50;
constexpr uint32_t kPingRetryMs = 5;
constexpr uint32_t kPingWritableWaitMs = 10;
// Frames up to this size leave in one send (one TLS record, one TCP segment when it fits).
constexpr uint64_t kSingleSendLimit = 16 * 1024;

const UUID kKeepAliveConfigType = wire::KeepAliveConfigType();
const UUID kKeepAlivePingType = wire::KeepAlivePingType();

// A peer that has gone away must fail a write, not end the process: OpenSSL writes to its
// socket with write(2), which raises SIGPIPE.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The first IPv4 address of this host's name, in host byte order.
bool ResolveLocalHost(uint32_t& ipv4) {
  char name[255] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

uint32_t PeerAddressOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohl(address.sin_addr.s_addr);
}

// Bytes from the stream's read position to its end, without copying them.
uint64_t RemainingLength(IDataStream& stream) {
  uint32_t size = 0;
  uint32_t position = 0;
  stream.GetSize(size);
  stream.GetPosition(position);
  return size > position ? size - position : 0;
}

std::string RemainingBytes(IDataStream& stream) {
  std::string bytes;
  uint32_t length = 0;
  stream.GetRemaining(bytes, length);
  return bytes;
}

}  // namespace

Connection::Connection(IConnectionOwner* owner, INotificationSink* notificationSink,
                       bool useMessageFraming, bool useTransportHeader)
    : useMessageFraming_(useMessageFraming),
      useTransportHeader_(useTransportHeader),
      owner_(owner),
      notificationSink_(RefPtr<INotificationSink>::Share(notificationSink)),
      lastActivityTime_(NowUtcMs()),
      reader_(useMessageFraming ? FrameReader::Mode::BinaryFrames
                                : FrameReader::Mode::TextFrames) {
  IgnoreBrokenPipes();
}

Connection::~Connection() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::~Connection");
  QLOG_SPEW(3, "Connection Destructor BEGIN");
  QLOG_SPEW(3, "Connection Destructor ThreadQuit BEGIN");
  SetStopTimeout(kThreadStopTimeoutMs);
  ThreadStop();
  QLOG_SPEW(3, "Connection Destructor ThreadQuit END");
  CloseSocket();
  QLOG_SPEW(3, "Connection Destructor END");
}

// ---------------------------------------------------------------------------------------
// Connecting side

Result Connection::Initialize(uint32_t ipv4, uint16_t port, UUID& /*idOut*/, uint32_t timeoutMs,
                              SSL_CTX* tlsContext) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  return QGUARD([&]() -> Result {
    if (initialized_) return E_ALREADYINITIALIZED;
    initialized_ = true;
    if (ipv4 == 0 && !ResolveLocalHost(ipv4)) return QRESULT(E_FAILED, "Unable to get local host");

    const uint32_t timeout = timeoutMs != 0 ? timeoutMs : kDefaultConnectTimeoutMs;
    const uint64_t start = TickCountMs();
    const Result connected = ConnectAndAwaitHandshake(ipv4, port, timeout);
    if (Failed(connected)) return connected;

    // The rest of the handshake gets what is left of the time, but never less than a moment.
    const uint64_t elapsed = TickCountMs() - start;
    const uint32_t left = elapsed + kHandshakeOptionWaitMs >= timeout
                              ? kHandshakeOptionWaitMs
                              : static_cast<uint32_t>(timeout - elapsed);
    bool announcedTls = false;
    const Result handshake = ReadHandshake(left, announcedTls);
    if (Failed(handshake)) return FailClientInitialize(handshake);
    if (announcedTls && tlsContext != nullptr && Failed(StartClientTls(tlsContext, timeout))) {
      return FailClientInitialize(E_FAILED);
    }

    QLOG_SPEW(1, "Connection completed - Connection ID: %s", connectionId_.ToString().c_str());
    ThreadStart(kInfinite);
    if (!IsRunning()) {
      QLOG_SEVERE("Transport client connection object failed to start thread");
      return E_FAILED;
    }
    return S_OK;
  });
}

Result Connection::ConnectAndAwaitHandshake(uint32_t ipv4, uint16_t port, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  errno = 0;
  const int socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket < 0) {
    QLOG_SEVERE("Unable to create socket. Error: %d", errno);
    return E_FAILED;
  }
  const int noDelay = 1;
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
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    QLOG_SEVERE("Unable to connect. Error: %d", errno);
    return FailClientInitialize(E_FAILED);
  }

  // Readable means the accepting side's handshake has arrived (or the connect failed).
  const int ready = io_.WaitReadable(timeoutMs);
  int connectError = 0;
  socklen_t errorLength = sizeof connectError;
  ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &connectError, &errorLength);
  if (ready <= 0 || connectError != 0) {
    QLOG_SEVERE("Unable to connect to remote server (non-blocking socket). Error: %d",
                connectError != 0 ? connectError : errno);
    return FailClientInitialize(E_FAILED);
  }
  // Read once connected: while the connection is still being set up there is no peer yet.
  peerIpv4_.store(PeerAddressOf(socket));
  return S_OK;
}

Result Connection::ReadHandshake(uint32_t timeoutMs, bool& announcedTls) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  // A short read leaves text that cannot pass the version check.
  char received[wire::kHandshakeCoreSize + 1] = "INVALID---------------------------------------";
  io_.ReceiveExact(received, wire::kHandshakeCoreSize, timeoutMs);
  received[wire::kHandshakeCoreSize] = '\0';

  const std::string_view core(received, wire::kHandshakeCoreSize);
  const Handshake handshake = Handshake::Read(core);
  if (!handshake.accepted) {
    return QRESULT(E_PROTOCOLVERSION,
                   "The server protocol version (%s) does not match client protocol version "
                   "(%s). scancount: %d",
                   handshake.versionToken.c_str(), wire::kTransportProtocolVersion,
                   handshake.scanCount);
  }
  connectionId_ = handshake.connectionId;

  // The option marker and the TLS flag are optional: bytes that do not come count as zero.
  uint8_t marker = 0;
  uint8_t tlsFlag = 0;
  if (io_.WaitReadable(kHandshakeOptionWaitMs) == 1 &&
      io_.ReceiveExact(&marker, 1, kHandshakeOptionWaitMs) == 1 && marker != 0) {
    io_.ReceiveExact(&tlsFlag, 1, kHandshakeOptionWaitMs);
  }
  std::string whole(core);
  whole += static_cast<char>(marker);
  whole += static_cast<char>(tlsFlag);
  announcedTls = Handshake::Read(whole).announcesTls;
  return S_OK;
}

Result Connection::StartClientTls(SSL_CTX* tlsContext, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  int sslError = SSL_ERROR_SSL;
  if (!io_.StartTls(SSL_new(tlsContext), false, timeoutMs, sslError)) {
    QLOG_SEVERE("Unable to complete SSL handshake, closing socket. Error: %d.", sslError);
    if (sslError == SSL_ERROR_SYSCALL) LogSslSyscallErrors();
    return E_FAILED;
  }
  return S_OK;
}

Result Connection::FailClientInitialize(Result result) {
  // The connection never opened: no closed event, nothing left for the destructor to close.
  io_.Close();
  return result;
}

// ---------------------------------------------------------------------------------------
// Accepting side

Result Connection::Initialize(int acceptedSocket, SSL_CTX* tlsContext, bool useTls) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  return QGUARD([&]() -> Result {
    if (initialized_) return E_ALREADYINITIALIZED;
    initialized_ = true;
    connectionId_ = UUID::Generate();
    accepted_ = true;
    if (owner_ != nullptr) owner_->AddConnection(this);

    if (!io_.Attach(acceptedSocket)) {
      QLOG_SEVERE("Unable to set socket option while initializing. Error: %d", errno);
      if (acceptedSocket >= 0) ::close(acceptedSocket);
      if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
      return E_FAILED;
    }
    peerIpv4_.store(PeerAddressOf(acceptedSocket));

    if (useTransportHeader_ && !SendHandshake(useTls)) {
      QLOG_SEVERE("Socket handshake write failure. Error: %d", errno);
      return FailAcceptedInitialize();
    }
    if (useTls) {
      // Without a session the connection goes on in plain text, as it always has.
      SSL* session = SSL_new(tlsContext);
      int sslError = SSL_ERROR_NONE;
      if (session != nullptr && !io_.StartTls(session, true, kAcceptTlsTimeoutMs, sslError)) {
        char reason[256] = {};
        const unsigned long code = ERR_get_error();
        if (code != 0) {
          ERR_error_string_n(code, reason, sizeof reason);
        } else {
          std::snprintf(reason, sizeof reason, "SSL_accept failed. Error: %d", sslError);
        }
        FailAcceptedInitialize();
        return QRESULT(E_FAILED, "%s", reason);
      }
    }

    // Returns once the opened event has been delivered, so that a listener announces its
    // connections in the order it accepted them.
    ThreadStart(kInfinite);
    return S_OK;
  });
}

bool Connection::SendHandshake(bool useTls) {
  std::string handshake = wire::kHandshakeMagic;
  handshake += wire::kTransportProtocolVersion;
  handshake += connectionId_.ToString();
  handshake += static_cast<char>(1);
  handshake += static_cast<char>(useTls ? 1 : 0);
  return io_.SendAll(handshake.data(), handshake.size());
}

Result Connection::FailAcceptedInitialize() {
  CloseSocket();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
  return E_FAILED;
}

// ---------------------------------------------------------------------------------------
// Closing

void Connection::CloseSocket() {
  if (!io_.BeginClose()) return;
  keepAliveThread_.ThreadStop();
  {
    // A writer in the middle of a frame fails out at once now that the socket is shut down.
    CriticalSectionGuard guard(writeLock_);
    io_.Close();
  }
  if (notificationSink_) notificationSink_->OnEvent(connectionId_, ConnectionClosed);
}

void Connection::PurgeIfIdle() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::PurgeIfIdle");
  QGUARD([&] {
    // A connection that already ended has its deletion queued.
    if (!io_.IsOpen()) return;
    if (keepAliveTimeout_.load() != 0 && keepAliveThread_.IsActive()) return;
    const uint64_t elapsed = NowUtcMs() - lastActivityTime_.load();
    if (elapsed <= kIdleLimitMs) return;
    QLOG_INFO("Safety timout reached. Connection thread removed. State = %d",
              static_cast<int>(reader_.State()));
    SetStopTimeout(kThreadStopTimeoutMs);
    ThreadStop();
    CloseSocket();
    if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
  });
}

void Connection::ThreadSignal() {
  if (StopRequested()) io_.ShutdownReceive();
  Thread::ThreadSignal();
}

// ---------------------------------------------------------------------------------------
// Write path

Result Connection::Write(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
                         uint32_t count, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  return QGUARD([&]() -> Result {
    CriticalSectionGuard lock(writeLock_);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (streams == nullptr || streams[i] == nullptr) {
        return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
      }
      total += RemainingLength(*streams[i]);
    }
    if (total > wire::kMaxMessageSize) {
      return QRESULT(E_FAILED, "Message exceeded max message size.");
    }

    RefPtr<IDataStream> header;
    CreateNetworkDataStream(header);
    header->WriteBytes(wire::kFrameMagic, wire::kFrameMagicSize);
    header->WriteUInt32(static_cast<uint32_t>(total));
    messageType.Serialize(header.get());
    std::string frame = RemainingBytes(*header);

    if (timeoutMs != 0) {
      const int writable = io_.WaitWritable(timeoutMs);
      if (writable != 1) {
        if (writable < 0) {
          QLOG_INFO(
              "The socket is not available for writing. Returning error. Socket error: %d. "
              "Connection ID: %s",
              errno, connectionId_.ToString().c_str());
        }
        return E_NOTWRITABLE;
      }
    }

    // A small frame leaves in one piece; a large one as its header, then each stream.
    const bool whole = total <= kSingleSendLimit;
    if (whole) {
      for (uint32_t i = 0; i < count; ++i) frame += RemainingBytes(*streams[i]);
    }
    size_t sent = 0;
    bool written = io_.SendAll(frame.data(), frame.size(), &sent);
    for (uint32_t i = 0; written && !whole && i < count; ++i) {
      const std::string body = RemainingBytes(*streams[i]);
      written = body.empty() || io_.SendAll(body.data(), body.size());
    }
    if (written) return S_OK;

    const int error = errno;
    const std::string id = logId.ToString();
    if (sent < wire::kFrameHeaderSize) {
      QLOG_SEVERE("Socket write failure while sending header - Connection ID - %s socket error = %d",
                  id.c_str(), error);
    }
    QLOG_SEVERE("Socket write failure - Connection ID - %s socket error = %d", id.c_str(), error);
    return E_WRITEFAILED;
  });
}

Result Connection::WriteText(const UUID& logId, IDataStream* text, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::WriteText");
  return QGUARD([&]() -> Result {
    CriticalSectionGuard lock(writeLock_);
    if (text == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    if (RemainingLength(*text) > wire::kMaxMessageSize) {
      return QRESULT(E_FAILED, "Message exceeded max message size.");
    }
    if (timeoutMs != 0 && io_.WaitWritable(timeoutMs) != 1) {
      QLOG_SPEW(1, "The socket is not available for writing. Returning error. Connection ID: %s",
                connectionId_.ToString().c_str());
      return E_NOTWRITABLE;
    }
    // Prefix and text leave together so that the frame is sent whole or not at all.
    std::string frame = useTransportHeader_ ? wire::kTextPrefix : "";
    frame += RemainingBytes(*text);
    if (!io_.SendAll(frame.data(), frame.size())) {
      return QRESULT(E_WRITEFAILED, "Socket write failure - Connection ID - %s",
                     logId.ToString().c_str());
    }
    return S_OK;
  });
}

bool Connection::ReadyForWrite() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ReadyForWrite");
  return QGUARD([&] {
    CriticalSectionGuard lock(writeLock_);
    return io_.WaitWritable(0) == 1;
  });
}

Result Connection::SetConnectionSocketDscp(uint32_t dscp) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::SetConnectionSocketDscp");
  return QGUARD([&]() -> Result {
    // Marked while the socket cannot be closed under the wrapper (and its number reused); a
    // closed socket cannot be marked.
    return io_.WithSocket(
        [&](const int& socket) {
          QOSWrapper wrapper(socket);
          return wrapper.SetDSCP(dscp);
        },
        E_WRITEFAILED);
  });
}

// ---------------------------------------------------------------------------------------
// Keep-alive

Result Connection::SetKeepAlive(uint32_t pingIntervalMs, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::SetKeepAlive");
  return QGUARD([&]() -> Result {
    pingInterval_.store(pingIntervalMs);
    keepAliveTimeout_.store(timeoutMs);
    RefPtr<IDataStream> settings;
    CreateNetworkDataStream(settings);
    settings->WriteUInt32(pingIntervalMs);
    settings->WriteUInt32(timeoutMs);
    IDataStream* const streams[] = {settings.get()};
    if (Failed(Write(connectionId_, kKeepAliveConfigType, streams, 1, 0))) {
      return QRESULT(E_FAILED, "Unable to set keepalive on conenction.");
    }
    return S_OK;
  });
}

Connection::KeepAliveThread::~KeepAliveThread() { ThreadStop(); }

void Connection::KeepAliveThread::StartKeepAlive(Connection* owner) {
  owner_.store(owner);
  if (active_.exchange(true)) return;
  pause_.Reset();
  ThreadStart(kInfinite);
  if (!IsRunning()) active_.store(false);
}

void Connection::KeepAliveThread::ThreadStop() {
  Thread::ThreadStop();
  active_.store(false);
}

void Connection::KeepAliveThread::ThreadSignal() {
  if (StopRequested()) pause_.Set();
  Thread::ThreadSignal();
}

bool Connection::KeepAliveThread::ThreadFunc() {
  Connection* owner = owner_.load();
  if (owner != nullptr && !owner->io_.IsClosing()) {
    ++tickCount_;
    if (tickCount_ > owner->pingInterval_.load() / kKeepAliveRoundMs) {
      const Result sent =
          owner->Write(owner->connectionId_, kKeepAlivePingType, nullptr, 0, kPingWritableWaitMs);
      if (Failed(sent)) {
        pause_.Wait(kPingRetryMs);
        return true;
      }
      tickCount_ = 0;
    }
  }
  pause_.Wait(kKeepAliveRoundMs);
  return true;
}

// ---------------------------------------------------------------------------------------
// Read thread

bool Connection::ThreadInit() {
  if (accepted_ && notificationSink_) notificationSink_->OnAccepted(connectionId_);
  return true;
}

bool Connection::ThreadFunc() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  return QGUARD([&]() -> bool {
    if (!io_.IsOpen() || io_.IsClosing()) return false;
    const bool raw = !useMessageFraming_ && !useTransportHeader_;
    if (!raw && DeliverBuffered()) return true;
    const int ready = io_.WaitReadable(readWaitMs_);
    // The stopping thread closes the socket; nothing here may end the connection.
    if (StopRequested()) return false;
    if (ready < 0) {
      QLOG_SEVERE("Socket error, closing socket. Error: %d", errno);
      return EndConnection();
    }
    if (ready == 0) return KeepAliveCheck();
    return raw ? ReceiveRaw() : ReceiveAvailable();
  });
}

bool Connection::DeliverBuffered() {
  bool delivered = false;
  for (;;) {
    switch (reader_.Advance()) {
      case FrameReader::Step::NeedMore:
        return delivered;
      case FrameReader::Step::HeaderFound:
        lastActivityTime_.store(NowUtcMs());
        break;
      case FrameReader::Step::MessageReady:
        delivered = true;
        if (useMessageFraming_) {
          lastActivityTime_.store(NowUtcMs());
          Dispatch();
          // One binary message per pass, so that a stop is noticed between messages.
          return true;
        }
        Dispatch();
        break;
    }
  }
}

bool Connection::ReceiveAvailable() {
  const std::span<uint8_t> space = reader_.ReceiveSpace();
  const auto size = static_cast<int32_t>(
      std::min<size_t>(space.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  const int32_t received = io_.Receive(space.data(), size);
  if (received > 0) {
    reader_.Commit(static_cast<size_t>(received));
    DeliverBuffered();
    return true;
  }
  return received == ConnectionIo::kWouldBlock ? true : EndAfterReceive(received);
}

bool Connection::ReceiveRaw() {
  if (rawUnit_.empty()) rawUnit_.resize(wire::kRawUnitSize);
  const int32_t received = io_.Receive(rawUnit_.data(), static_cast<int32_t>(rawUnit_.size()));
  if (received > 0) {
    RefPtr<IDataStream> unit;
    CreateNetworkDataStream(unit);
    unit->WriteUInt32(peerIpv4_.load());
    unit->WriteUInt32(static_cast<uint32_t>(received));
    unit->WriteBytes(rawUnit_.data(), static_cast<uint32_t>(received));
    NotifyData(UUID(), unit.get());
    return true;
  }
  return received == ConnectionIo::kWouldBlock ? true : EndAfterReceive(received);
}

bool Connection::EndAfterReceive(int32_t result) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  // A stop shuts the receiving side down to wake this thread; that is not the peer closing.
  if (StopRequested()) return false;
  const int error = errno;
  const std::string id = connectionId_.ToString();
  if (result == 0) {
    if (error != 0) {
      QLOG_INFO("Socket closed - Connection ID - %s retval = %d, error: %d", id.c_str(), 0, error);
    }
  } else {
    QLOG_SEVERE("Socket error - Connection ID - %s retval = %d socket error = %d", id.c_str(),
                result, error);
  }
  return EndConnection();
}

void Connection::Dispatch() {
  RefPtr<IDataStream> payload;
  CreateNetworkDataStream(payload);
  const std::string_view message = reader_.Message();
  if (!useMessageFraming_) {
    payload->WriteString(std::string(message));
    NotifyData(UUID(), payload.get());
    return;
  }
  if (!message.empty()) payload->WriteBytes(message.data(), static_cast<uint32_t>(message.size()));
  const UUID& type = reader_.MessageType();
  if (type == kKeepAliveConfigType) {
    uint32_t pingInterval = 0;
    uint32_t timeout = 0;
    payload->ReadUInt32(pingInterval);
    payload->ReadUInt32(timeout);
    pingInterval_.store(pingInterval);
    keepAliveTimeout_.store(timeout);
    keepAliveThread_.StartKeepAlive(this);
  } else if (type == kKeepAlivePingType) {
    if (!keepAliveThread_.IsActive()) keepAliveThread_.StartKeepAlive(this);
    silentTicks_ = 0;
  } else {
    NotifyData(type, payload.get());
  }
}

void Connection::NotifyData(const UUID& messageType, IDataStream* payload) {
  if (notificationSink_) notificationSink_->OnDataReady(connectionId_, messageType, payload);
}

bool Connection::KeepAliveCheck() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  const uint32_t timeout = keepAliveTimeout_.load();
  if (timeout == 0 || !keepAliveThread_.IsActive()) return true;
  ++silentTicks_;
  if (silentTicks_ > timeout / kKeepAliveTickMs) {
    QLOG_SEVERE("Keep Alive on connection expired - Connection ID %s. Error: %d. Keepalive: %d",
                connectionId_.ToString().c_str(), errno, static_cast<int>(timeout));
    return EndConnection();
  }
  if (silentTicks_ == kLongTimeoutWarningTicks) {
    QLOG_SEVERE(
        "Keep Alive on connection REACHED 15 SEC TIMEOUT, would have disconnected. Connection ID "
        "%s. New keepalive: %d",
        connectionId_.ToString().c_str(), static_cast<int>(timeout));
  }
  return true;
}

bool Connection::EndConnection() {
  CloseSocket();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
  return false;
}

}  // namespace quorvel
