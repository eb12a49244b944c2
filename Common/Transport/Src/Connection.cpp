#include "Connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "Clock.h"
#include "EventLoopPool.h"
#include "Handshake.h"
#include "ITransport.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "NetworkDataStream.h"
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
constexpr uint64_t kIdleLimitMs = 300000;
// Keep-alive expiry counts silent periods of this nominal length.
constexpr uint32_t kKeepAliveTickMs = 100;
constexpr uint32_t kLongTimeoutWarningTicks = 151;
// Pings leave on rounds of this length: one round after the interval has passed.
constexpr uint32_t kKeepAliveRoundMs = 50;
constexpr uint32_t kPingRetryMs = 5;
// Frames up to this size leave in one send (one TLS record, one TCP segment when it fits).
constexpr uint64_t kSingleSendLimit = 16 * 1024;
// Receives per readiness report, so that one busy peer cannot hold its loop for long; a
// socket left with bytes is asked to be reported again.
constexpr int kReceivesPerWake = 16;
// What the loop may buffer for a peer that does not read: beyond it the frame fails and the
// connection ends (a frame can be 100 MiB).
constexpr size_t kMaxBufferedOutput = 128 * 1024 * 1024;
// Receive buffers beyond the small one are given back after this long without a byte.
constexpr uint64_t kIdleReleaseMs = 1000;
// An output buffer larger than this is given back once it has drained.
constexpr size_t kKeptOutputCapacity = 64 * 1024;
// Waits for the socket are cut to notice a connection that begins closing.
constexpr uint32_t kSendWaitTickMs = 100;
// Edge-triggered: the loop hears of a socket once per arrival rather than at every wait
// while bytes remain, which spares it a look at every socket it served in the turn before.
// A receive therefore goes on until the socket is empty, or asks to be reported again.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The peer has shut its side (or the socket failed): a short receive no longer means that
// nothing is left, since no further arrival will report the end.
constexpr uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// What the loop watches the socket for: always reading, room to write when asked.
constexpr uint32_t WatchedEvents(bool writes) {
  return kReadEvents | (writes ? uint32_t{EPOLLOUT} : 0u);
}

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

uint64_t PingPeriodMs(uint32_t pingIntervalMs) {
  return (pingIntervalMs / kKeepAliveRoundMs + 1) * uint64_t{kKeepAliveRoundMs};
}

// Bytes from the stream's read position to its end, without copying them.
uint64_t RemainingLength(IDataStream& stream) {
  uint32_t size = 0;
  uint32_t position = 0;
  stream.GetSize(size);
  stream.GetPosition(position);
  return size > position ? size - position : 0;
}

// Magic, body length and message type, as the peer's frame reader expects them.
void AppendFrameHeader(const UUID& messageType, uint32_t bodyLength, std::string& out) {
  // Put together first, then appended at once: one frame per call passes here.
  char header[wire::kFrameHeaderSize];
  static_assert(wire::kFrameHeaderSize == wire::kFrameMagicSize + sizeof bodyLength + UUID::kStreamSize);
  std::memcpy(header, wire::kFrameMagic, wire::kFrameMagicSize);
  for (size_t i = 0; i < sizeof bodyLength; ++i) {
    header[wire::kFrameMagicSize + i] = static_cast<char>(bodyLength >> (8 * i));
  }
  const auto type = messageType.StreamBytes();
  std::memcpy(header + wire::kFrameMagicSize + sizeof bodyLength, type.data(), type.size());
  out.append(header, sizeof header);
}

// The string a frame is built in: the thread's kept one, so that the frames a thread writes
// reuse one allocation. A frame written while the thread's string is in use (a sink writing
// from within a failing write's closed event) gets a string of its own.
class FrameBuffer {
 public:
  FrameBuffer() : kept_(!keptInUse_) {
    if (!kept_) return;
    keptInUse_ = true;
    Kept().clear();
  }
  ~FrameBuffer() {
    if (kept_) keptInUse_ = false;
  }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Empty on construction. A large frame's header may be moved out of it.
  std::string& Get() { return kept_ ? Kept() : own_; }

 private:
  static std::string& Kept() {
    thread_local std::string kept;
    return kept;
  }

  static thread_local bool keptInUse_;
  const bool kept_;
  std::string own_;
};

thread_local bool FrameBuffer::keptInUse_ = false;

}  // namespace

thread_local Connection* Connection::dispatching_ = nullptr;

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
  LeaveLoop();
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
    if (!StartReading()) {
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

    // Before the loop can deliver a message, and in the order the listener accepted.
    if (notificationSink_) notificationSink_->OnAccepted(connectionId_);
    StartReading();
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
// Joining and leaving the loop

bool Connection::StartReading() {
  if (loop_ == nullptr) loop_ = EventLoopPool::Fallback().Next();
  if (loop_ == nullptr) return false;
  {
    CriticalSectionGuard guard(writeLock_);
    onLoop_.store(true);
    everOnLoop_ = true;
  }
  if (loop_->Post([this] { WatchInLoop(); })) return true;
  onLoop_.store(false);
  return false;
}

void Connection::WatchInLoop() {
  if (!onLoop_.load() || !io_.IsOpen() || io_.IsClosing()) return;
  watching_ = loop_->WatchInLoop(io_.Socket(), WatchedEvents(false), this);
  if (!watching_) return;
  ApplyWriteInterestInLoop();
  // A TLS session may already hold bytes that arrived with its handshake; the socket would
  // not report them.
  if (io_.IsTls()) OnEvents(EPOLLIN);
}

void Connection::LeaveLoop() {
  bool leaving;
  {
    // Under the write lock: no writer can hand the loop a task for this connection after
    // the one below.
    CriticalSectionGuard guard(writeLock_);
    leaving = onLoop_.exchange(false);
  }
  if (!everOnLoop_) return;
  if (loop_->InLoopThread()) {
    if (leaving) LeaveLoopInLoop();
    return;
  }
  // Also when the connection already left: the loop may still hold tasks for it, and this
  // one runs after them.
  Event left;
  if (loop_->Post([this, leaving, &left] {
        if (leaving) LeaveLoopInLoop();
        left.Set();
      })) {
    left.Wait(kInfinite);
  } else if (leaving) {
    // The loop has stopped: nothing runs there any more.
    LeaveLoopInLoop();
  }
}

void Connection::LeaveLoopInLoop() {
  if (keepAliveTimer_ != 0) loop_->CancelTimerInLoop(std::exchange(keepAliveTimer_, 0));
  if (releaseTimer_ != 0) loop_->CancelTimerInLoop(std::exchange(releaseTimer_, 0));
  keepAliveActive_.store(false);
  if (turnEndAsked_) loop_->ForgetTurnEndInLoop(this);
  turnEndAsked_ = false;
  if (watching_) loop_->UnwatchInLoop(io_.Socket(), this);
  watching_ = false;
  watchingWrites_ = false;
}

void Connection::ApplyWriteInterestInLoop() {
  if (!watching_) return;
  bool wanted;
  {
    CriticalSectionGuard guard(writeLock_);
    wanted = writeInterest_;
  }
  if (wanted == watchingWrites_) return;
  if (loop_->ModifyInLoop(io_.Socket(), WatchedEvents(wanted), this)) {
    watchingWrites_ = wanted;
  }
}

void Connection::AskToBeReportedAgainInLoop() {
  if (!watching_) return;
  // Changing the watch makes epoll look at the socket again and report what it still has.
  loop_->ModifyInLoop(io_.Socket(), WatchedEvents(watchingWrites_), this);
}

// ---------------------------------------------------------------------------------------
// Closing

void Connection::CloseSocket() {
  {
    // Frames written before the close still leave, as they would have without the hold.
    CriticalSectionGuard guard(writeLock_);
    if (heldBack_) FlushLocked();
  }
  if (!io_.BeginClose()) return;
  LeaveLoop();
  std::function<void()> wake;
  {
    // A writer in the middle of a frame fails out at once now that the socket is shut down.
    CriticalSectionGuard guard(writeLock_);
    io_.Close();
    writeFailed_ = true;
    std::string().swap(output_);
    outputSent_ = 0;
    wake = TakeWritableWakeLocked(true);
  }
  if (wake) wake();
  if (notificationSink_) notificationSink_->OnEvent(connectionId_, ConnectionClosed);
}

void Connection::PurgeIfIdle() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::PurgeIfIdle");
  QGUARD([&] {
    // A connection that already ended has its deletion under way.
    if (!io_.IsOpen()) return;
    if (keepAliveTimeout_.load() != 0 && keepAliveActive_.load()) return;
    const uint64_t elapsed = NowUtcMs() - lastActivityTime_.load();
    if (elapsed <= kIdleLimitMs) return;
    QLOG_INFO("Safety timout reached. Connection thread removed. State = %d",
              static_cast<int>(reader_.State()));
    CloseSocket();
    if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
  });
}

void Connection::EndConnection() {
  CloseSocket();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
}

// ---------------------------------------------------------------------------------------
// Write path

Result Connection::Write(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
                         uint32_t count, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  return QGUARD([&]() -> Result {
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

    if (timeoutMs != 0) {
      const int writable = WaitForRoom(timeoutMs);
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
    if (whole && HoldBackFrame(messageType, static_cast<uint32_t>(total), streams, count)) {
      return S_OK;
    }
    FrameBuffer buffer;
    std::string& head = buffer.Get();
    head.reserve(wire::kFrameHeaderSize + (whole ? total : 0));
    AppendFrameHeader(messageType, static_cast<uint32_t>(total), head);
    std::vector<std::string> pieces;  // a large frame's: its header, then each stream
    std::string scratch;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string_view bytes = UnreadBytes(*streams[i], scratch);
      if (whole) {
        head.append(bytes);
        continue;
      }
      if (pieces.empty()) pieces.push_back(std::move(head));
      pieces.emplace_back(bytes);
    }
    uint64_t sentOfFrame = 0;
    const bool sent = pieces.empty() ? SendFrame(&head, 1, sentOfFrame)
                                     : SendFrame(pieces.data(), pieces.size(), sentOfFrame);
    if (sent) return S_OK;

    const int error = errno;
    const std::string id = logId.ToString();
    if (sentOfFrame < wire::kFrameHeaderSize) {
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
    if (text == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    if (RemainingLength(*text) > wire::kMaxMessageSize) {
      return QRESULT(E_FAILED, "Message exceeded max message size.");
    }
    if (timeoutMs != 0 && WaitForRoom(timeoutMs) != 1) {
      QLOG_SPEW(1, "The socket is not available for writing. Returning error. Connection ID: %s",
                connectionId_.ToString().c_str());
      return E_NOTWRITABLE;
    }
    // Prefix and text leave together so that the frame is sent whole or not at all.
    std::string frame = useTransportHeader_ ? wire::kTextPrefix : "";
    std::string scratch;
    frame += UnreadBytes(*text, scratch);
    uint64_t sentOfFrame = 0;
    if (!SendFrame(&frame, 1, sentOfFrame)) {
      return QRESULT(E_WRITEFAILED, "Socket write failure - Connection ID - %s",
                     logId.ToString().c_str());
    }
    return S_OK;
  });
}

int Connection::WaitForRoom(uint32_t timeoutMs) {
  // The loop never waits for a peer: it looks once.
  const bool onLoopThread = loop_ != nullptr && loop_->InLoopThread();
  const uint64_t start = TickCountMs();
  for (;;) {
    bool pending;
    {
      CriticalSectionGuard guard(writeLock_);
      if (heldBack_) FlushLocked();
      pending = directFrame_ || outputSent_ < output_.size();
    }
    const uint64_t elapsed = TickCountMs() - start;
    const uint32_t left = onLoopThread || elapsed >= timeoutMs
                              ? 0
                              : static_cast<uint32_t>(timeoutMs - elapsed);
    if (!pending) return io_.WaitWritable(left);
    if (left == 0) return 0;
    // Earlier frames still wait for room: the writable socket is theirs first.
    const int ready = io_.WaitWritable(std::min(left, kSendWaitTickMs));
    if (ready < 0) return ready;
    if (ready == 1) {
      CriticalSectionGuard guard(writeLock_);
      FlushLocked();
      UpdateWriteInterestLocked();
    }
  }
}

bool Connection::SendFrame(const std::string* pieces, size_t pieceCount, uint64_t& sentOfFrame) {
  const bool onLoopThread = loop_ != nullptr && loop_->InLoopThread();
  uint64_t frameStart;
  uint64_t frameEnd = 0;
  bool sent;
  bool overflow = false;
  bool waiting = false;
  bool direct = false;
  {
    CriticalSectionGuard guard(writeLock_);
    frameStart = bytesQueued_;
    sent = !writeFailed_ && io_.IsOpen() && !io_.IsClosing();
    if (!sent) errno = ESHUTDOWN;
    size_t size = 0;
    for (size_t i = 0; i < pieceCount; ++i) size += pieces[i].size();
    if (sent && onLoopThread && output_.size() - outputSent_ + size > kMaxBufferedOutput) {
      errno = ENOBUFS;
      sent = false;
      overflow = true;
    }
    const bool heldBack = sent && onLoopThread && HoldBackLocked(pieces, pieceCount, size);
    if (sent && !onLoopThread && !directFrame_ && outputSent_ == output_.size()) {
      // Nothing waits before this frame: the writer sends it from its own bytes, without
      // copying them, while every other frame queues behind it.
      directFrame_ = true;
      bytesQueued_ += size;
      frameEnd = bytesQueued_;
      direct = true;
    }
    // A writer that waits for its frame sends it on itself; the loop is not asked to.
    waiting = sent && !onLoopThread;
    if (waiting) ++waitingWriters_;
    for (size_t i = 0; sent && !direct && !heldBack && i < pieceCount; ++i) {
      sent = SendOrBufferLocked(pieces[i].data(), pieces[i].size());
    }
    if (!direct) frameEnd = bytesQueued_;
  }
  // Off the loop the writer returns once its frame has left, as writers always have.
  if (waiting) {
    if (sent) sent = direct ? SendDirect(pieces, pieceCount) : AwaitSent(frameEnd);
    CriticalSectionGuard guard(writeLock_);
    --waitingWriters_;
    // What others queued behind this frame is the loop's to send now.
    UpdateWriteInterestLocked();
  }
  if (sent) return true;
  const int error = errno;
  const uint64_t sentNow = bytesSent_.load();
  sentOfFrame = sentNow > frameStart ? sentNow - frameStart : 0;
  if (overflow) {
    // A peer that reads nothing can neither make the loop wait nor hold its memory.
    EndConnection();
    errno = error;
  }
  return false;
}

bool Connection::SendDirect(const std::string* pieces, size_t pieceCount) {
  size_t piece = 0;
  size_t offset = 0;
  for (;;) {
    {
      CriticalSectionGuard guard(writeLock_);
      bool failed = writeFailed_ || io_.IsClosing() || !io_.IsOpen();
      if (failed) errno = ESHUTDOWN;
      while (!failed && piece < pieceCount) {
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
          continue;
        }
        const auto chunk =
            static_cast<int32_t>(std::min<size_t>(pieces[piece].size() - offset, INT32_MAX));
        const int32_t result = io_.Send(pieces[piece].data() + offset, chunk);
        if (result == ConnectionIo::kWouldBlock) break;
        if (result <= 0) {
          writeFailed_ = true;
          failed = true;
          break;
        }
        offset += static_cast<size_t>(result);
        NoteSentLocked(static_cast<uint64_t>(result));
      }
      if (failed || piece == pieceCount) {
        directFrame_ = false;
        // The frames queued behind this one go on at once.
        return !failed && FlushLocked();
      }
    }
    if (io_.WaitWritable(kSendWaitTickMs) < 0) {
      CriticalSectionGuard guard(writeLock_);
      directFrame_ = false;
      writeFailed_ = true;
      return false;
    }
  }
}

void Connection::NoteSentLocked(uint64_t count) {
  // Only a holder of the write lock adds, so a plain store of the sum will do; writers
  // waiting for their bytes read it without the lock.
  bytesSent_.store(bytesSent_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

bool Connection::SendWhileWritableLocked(const char* data, size_t size, size_t& sent) {
  while (sent < size) {
    const auto chunk = static_cast<int32_t>(std::min<size_t>(size - sent, INT32_MAX));
    const int32_t result = io_.Send(data + sent, chunk);
    if (result > 0) {
      sent += static_cast<size_t>(result);
      NoteSentLocked(static_cast<uint64_t>(result));
    } else if (result == ConnectionIo::kWouldBlock) {
      return true;
    } else {
      writeFailed_ = true;
      return false;
    }
  }
  return true;
}

bool Connection::HoldBackFrame(const UUID& messageType, uint32_t bodyLength,
                               IDataStream* const* streams, uint32_t count) {
  // The loop builds its frame where it waits for the turn's end, copying each byte once.
  if (loop_ == nullptr || !loop_->InLoopThread()) return false;
  const size_t size = wire::kFrameHeaderSize + size_t{bodyLength};
  CriticalSectionGuard guard(writeLock_);
  if (!MayHoldBackLocked(size)) return false;
  const size_t before = output_.size();
  output_.reserve(before + size);
  try {
    AppendFrameHeader(messageType, bodyLength, output_);
    std::string scratch;
    for (uint32_t i = 0; i < count; ++i) output_.append(UnreadBytes(*streams[i], scratch));
  } catch (...) {
    // Never half a frame: the peer would lose its framing.
    output_.resize(before);
    throw;
  }
  NoteHeldBackLocked(size);
  return true;
}

bool Connection::MayHoldBackLocked(size_t size) const {
  const bool onlyHeldWaiting = outputSent_ == output_.size() || heldBack_;
  return !writeFailed_ && io_.IsOpen() && !io_.IsClosing() &&
         onLoop_.load(std::memory_order_relaxed) && !directFrame_ && onlyHeldWaiting &&
         output_.size() + size <= kKeptOutputCapacity;
}

bool Connection::HoldBackLocked(const std::string* pieces, size_t pieceCount, size_t size) {
  if (!MayHoldBackLocked(size)) {
    // What was held goes first, then this frame as any other.
    if (heldBack_) FlushLocked();
    return false;
  }
  for (size_t i = 0; i < pieceCount; ++i) output_.append(pieces[i]);
  NoteHeldBackLocked(size);
  return true;
}

void Connection::NoteHeldBackLocked(size_t size) {
  bytesQueued_ += size;
  heldBack_ = true;
  if (!turnEndAsked_) {
    turnEndAsked_ = true;
    loop_->CallAtTurnEndInLoop(this);
  }
}

void Connection::OnTurnEnd() {
  // A frame that fails here failed for its writer, and is logged as such.
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  turnEndAsked_ = false;
  std::function<void()> wake;
  {
    CriticalSectionGuard guard(writeLock_);
    if (!heldBack_) return;
    if (!FlushLocked()) {
      QLOG_SEVERE("Socket write failure - Connection ID - %s socket error = %d",
                  connectionId_.ToString().c_str(), errno);
    }
    wake = TakeWritableWakeLocked(false);
    UpdateWriteInterestLocked();
  }
  if (wake) wake();
}

bool Connection::SendOrBufferLocked(const char* data, size_t size) {
  if (size == 0) return true;
  bytesQueued_ += size;
  size_t done = 0;
  if (outputSent_ == output_.size() && !directFrame_) {
    // Nothing waits before these bytes: straight to the socket.
    if (!SendWhileWritableLocked(data, size, done)) return false;
    if (done == size) return true;
  }
  output_.append(data + done, size - done);
  UpdateWriteInterestLocked();
  return true;
}

bool Connection::FlushLocked() {
  // A writer sending its frame from its own bytes goes first.
  if (directFrame_) return true;
  heldBack_ = false;
  if (!SendWhileWritableLocked(output_.data(), output_.size(), outputSent_)) return false;
  if (outputSent_ == output_.size()) {
    output_.clear();
    outputSent_ = 0;
    if (output_.capacity() > kKeptOutputCapacity) std::string().swap(output_);
  }
  return true;
}

void Connection::UpdateWriteInterestLocked() {
  const bool pending = outputSent_ < output_.size();
  // Frames held back are sent when the turn ends, which watches for room if they do not fit.
  const bool wanted = !writeFailed_ && !directFrame_ && !heldBack_ &&
                      ((waitingWriters_ == 0 && pending) || (writableWake_ && !pending));
  if (wanted == writeInterest_) return;
  writeInterest_ = wanted;
  if (!onLoop_.load()) return;
  if (loop_->InLoopThread()) {
    ApplyWriteInterestInLoop();
  } else {
    loop_->Post([this] { ApplyWriteInterestInLoop(); });
  }
}

bool Connection::AwaitSent(uint64_t position) {
  for (;;) {
    if (bytesSent_.load() >= position) return true;
    {
      CriticalSectionGuard guard(writeLock_);
      if (writeFailed_ || io_.IsClosing() || !io_.IsOpen()) {
        errno = ESHUTDOWN;
        return false;
      }
      // The writer sends on itself rather than wait for the loop to.
      if (!FlushLocked()) return false;
      UpdateWriteInterestLocked();
      if (bytesSent_.load() >= position) return true;
    }
    if (io_.WaitWritable(kSendWaitTickMs) < 0) return false;
  }
}

bool Connection::ReadyForWrite() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ReadyForWrite");
  return QGUARD([&] {
    CriticalSectionGuard lock(writeLock_);
    if (heldBack_) FlushLocked();
    return !directFrame_ && outputSent_ == output_.size() && io_.WaitWritable(0) == 1;
  });
}

void Connection::NotifyWhenWritable(std::function<void()> wake) {
  std::function<void()> ended;
  std::function<void()> replaced;
  {
    CriticalSectionGuard guard(writeLock_);
    if (!writeFailed_ && io_.IsOpen() && !io_.IsClosing()) {
      replaced = std::exchange(writableWake_, std::move(wake));
      UpdateWriteInterestLocked();
    } else {
      ended = std::move(wake);
    }
  }
  // The replaced wake is dropped unmade (outside the lock: it may hold the last reference
  // to its owner): its waiter asked again.
  replaced = nullptr;
  if (ended) ended();
}

std::function<void()> Connection::TakeWritableWakeLocked(bool ended) {
  if (!writableWake_) return nullptr;
  if (!ended && (directFrame_ || outputSent_ < output_.size())) return nullptr;
  std::function<void()> wake = std::move(writableWake_);
  writableWake_ = nullptr;
  return wake;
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

void Connection::StartKeepAliveInLoop() {
  if (keepAliveActive_.exchange(true)) return;
  const uint64_t now = TickCountMs();
  nextPingAt_ = now + PingPeriodMs(pingInterval_.load());
  silentSince_ = now;
  warned_ = false;
  ScheduleKeepAliveInLoop();
}

void Connection::NoteHeardInLoop() {
  // Only keep-alive reads the time of the last byte, and it stamps its own start.
  if (keepAliveActive_.load(std::memory_order_relaxed)) silentSince_ = TickCountMs();
}

void Connection::ScheduleKeepAliveInLoop() {
  uint64_t due = nextPingAt_;
  const uint32_t timeout = keepAliveTimeout_.load();
  if (timeout != 0) {
    // Expiry after more than timeout/100 silent periods; the warning at the 151st.
    due = std::min<uint64_t>(due, silentSince_ + (timeout / kKeepAliveTickMs + 1) * uint64_t{silentPeriodMs_});
    if (!warned_) {
      due = std::min<uint64_t>(due, silentSince_ + kLongTimeoutWarningTicks * uint64_t{silentPeriodMs_});
    }
  }
  keepAliveTimer_ = loop_->AddTimerInLoop(due, [this] { OnKeepAliveTimer(); });
}

void Connection::OnKeepAliveTimer() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  keepAliveTimer_ = 0;
  if (!io_.IsOpen() || io_.IsClosing()) return;
  // As a wait that found the socket silent: nothing failed.
  errno = 0;
  const uint64_t now = TickCountMs();
  const uint32_t timeout = keepAliveTimeout_.load();
  if (timeout != 0) {
    const uint64_t silentPeriods = (now - silentSince_) / silentPeriodMs_;
    if (silentPeriods > timeout / kKeepAliveTickMs) {
      QLOG_SEVERE("Keep Alive on connection expired - Connection ID %s. Error: %d. Keepalive: %d",
                  connectionId_.ToString().c_str(), errno, static_cast<int>(timeout));
      EndConnection();
      return;
    }
    if (silentPeriods >= kLongTimeoutWarningTicks && !warned_) {
      warned_ = true;
      QLOG_SEVERE(
          "Keep Alive on connection REACHED 15 SEC TIMEOUT, would have disconnected. Connection ID "
          "%s. New keepalive: %d",
          connectionId_.ToString().c_str(), static_cast<int>(timeout));
    }
  }
  if (now >= nextPingAt_) {
    nextPingAt_ = now + (TrySendPing() ? PingPeriodMs(pingInterval_.load()) : kPingRetryMs);
  }
  ScheduleKeepAliveInLoop();
}

bool Connection::TrySendPing() {
  // A writer holding the lock, or frames waiting for room, mean the peer hears from this end
  // anyway; the ping is tried again shortly.
  std::unique_lock<CriticalSection> lock(writeLock_, std::try_to_lock);
  if (!lock.owns_lock() || directFrame_ || outputSent_ < output_.size() ||
      io_.WaitWritable(0) != 1) {
    return false;
  }
  return Succeeded(Write(connectionId_, kKeepAlivePingType, nullptr, 0, 0));
}

// ---------------------------------------------------------------------------------------
// On the loop

void Connection::OnEvents(uint32_t events) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  QGUARD([&] {
    if (!io_.IsOpen() || io_.IsClosing()) return;
    if ((events & EPOLLOUT) != 0) {
      std::function<void()> wake;
      {
        CriticalSectionGuard guard(writeLock_);
        FlushLocked();
        wake = TakeWritableWakeLocked(false);
        UpdateWriteInterestLocked();
      }
      if (wake) wake();
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    const bool raw = !useMessageFraming_ && !useTransportHeader_;
    if (raw) {
      ReceiveRaw();
    } else {
      ReceiveAvailable((events & kHangUpEvents) != 0);
    }
  });
}

void Connection::ReadAhead(uint32_t events) {
  if ((events & EPOLLIN) == 0 || !useMessageFraming_ || receivedAhead_ || io_.IsTls() ||
      !io_.IsOpen() || io_.IsClosing()) {
    return;
  }
  ReceivedAhead ahead;
  ahead.result = ReceiveIntoReader(ahead.room);
  ahead.error = errno;
  receivedAhead_ = ahead;
}

int32_t Connection::ReceiveIntoReader(int32_t& room) {
  const std::span<uint8_t> space = reader_.ReceiveSpace();
  room = static_cast<int32_t>(
      std::min<size_t>(space.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  const int32_t received = io_.Receive(space.data(), room);
  if (received > 0) reader_.Commit(static_cast<size_t>(received));
  return received;
}

void Connection::ReceiveAvailable(bool peerHungUp) {
  bool emptied = false;
  for (int round = 0; round < kReceivesPerWake && !emptied; ++round) {
    int32_t size = 0;
    int32_t received;
    if (receivedAhead_) {
      size = receivedAhead_->room;
      received = receivedAhead_->result;
      errno = receivedAhead_->error;
      receivedAhead_.reset();
    } else {
      received = ReceiveIntoReader(size);
    }
    if (received == ConnectionIo::kWouldBlock) {
      emptied = true;
      break;
    }
    if (received <= 0) {
      EndAfterReceive(received);
      return;
    }
    bytesReceived_ += static_cast<uint64_t>(received);
    NoteHeardInLoop();
    DeliverBuffered();
    if (!io_.IsOpen() || io_.IsClosing()) return;
    // A plain socket that filled less than the room has nothing more for now; the next
    // arrival reports it again.
    emptied = received < size && !io_.IsTls() && !peerHungUp;
  }
  if (io_.HasBufferedInput()) {
    // Decrypted bytes left over when the turn ended: the socket will not report them.
    loop_->Post([this] { OnEvents(EPOLLIN); });
    return;
  }
  if (!emptied) AskToBeReportedAgainInLoop();
  // Large receive buffers are kept while the peer keeps sending, and given back once it has
  // been quiet for a while.
  if (reader_.HoldsLargeBuffers() && releaseTimer_ == 0) ScheduleReleaseInLoop();
}

void Connection::ScheduleReleaseInLoop() {
  const uint64_t receivedSoFar = bytesReceived_;
  releaseTimer_ = loop_->AddTimerInLoop(TickCountMs() + kIdleReleaseMs, [this, receivedSoFar] {
    releaseTimer_ = 0;
    if (bytesReceived_ != receivedSoFar) {
      ScheduleReleaseInLoop();
      return;
    }
    reader_.ReleaseIdleMemory();
    if (reader_.HoldsLargeBuffers()) ScheduleReleaseInLoop();
  });
}

void Connection::ReceiveRaw() {
  if (rawUnit_.empty()) rawUnit_.resize(wire::kRawUnitSize);
  for (int round = 0; round < kReceivesPerWake; ++round) {
    const int32_t received = io_.Receive(rawUnit_.data(), static_cast<int32_t>(rawUnit_.size()));
    if (received == ConnectionIo::kWouldBlock) {
      std::vector<uint8_t>().swap(rawUnit_);
      return;
    }
    if (received <= 0) {
      EndAfterReceive(received);
      return;
    }
    NoteHeardInLoop();
    RefPtr<IDataStream> unit;
    CreateNetworkDataStream(unit);
    unit->WriteUInt32(peerIpv4_.load());
    unit->WriteUInt32(static_cast<uint32_t>(received));
    unit->WriteBytes(rawUnit_.data(), static_cast<uint32_t>(received));
    NotifyData(UUID(), unit.get());
    if (!io_.IsOpen() || io_.IsClosing()) return;
  }
  AskToBeReportedAgainInLoop();
}

void Connection::DeliverBuffered() {
  // One reading of the clock for all the frames of one receive: they arrived together. The
  // coarse clock is ample for a five-minute idle limit.
  uint64_t receivedAt = 0;
  const auto noteActivity = [&] {
    if (receivedAt == 0) receivedAt = CoarseNowUtcMs();
    // Read by the idle purge on another thread, which needs the value only.
    lastActivityTime_.store(receivedAt, std::memory_order_relaxed);
  };
  for (;;) {
    switch (reader_.Advance()) {
      case FrameReader::Step::NeedMore:
        return;
      case FrameReader::Step::HeaderFound:
        noteActivity();
        break;
      case FrameReader::Step::MessageReady:
        if (useMessageFraming_) noteActivity();
        Dispatch();
        // A sink may have ended the connection.
        if (!io_.IsOpen() || io_.IsClosing()) return;
        break;
    }
  }
}

void Connection::EndAfterReceive(int32_t result) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  // A close begun elsewhere shuts the socket down first; that is not the peer closing.
  if (io_.IsClosing()) return;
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
  EndConnection();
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
    StartKeepAliveInLoop();
  } else if (type == kKeepAlivePingType) {
    StartKeepAliveInLoop();
    silentSince_ = TickCountMs();
    warned_ = false;
  } else {
    NotifyData(type, payload.get());
  }
}

void Connection::NotifyData(const UUID& messageType, IDataStream* payload) {
  if (!notificationSink_) return;
  const DispatchScope current(this);
  notificationSink_->OnDataReady(connectionId_, messageType, payload);
}

}  // namespace quorvel
