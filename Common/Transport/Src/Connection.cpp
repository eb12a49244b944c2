#include "Connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Clock.h"
#include "ConnectionSetup.h"
#include "Event.h"
#include "EventLoopPool.h"
#include "ITransport.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "NetworkDataStream.h"
#include "OutgoingFrame.h"
#include "QOSWrapper.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

constexpr uint32_t kAcceptTlsTimeoutMs = 5000;
constexpr uint64_t kIdleLimitMs = 300000;
// Edge-triggered: the loop hears of a socket once per arrival rather than at every wait
// while bytes remain, which spares it a look at every socket it served in the turn before.
// A receive therefore goes on until the socket is empty, or asks to be reported again.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// A peer that has gone away must fail a write, not end the process: OpenSSL writes to its
// socket with write(2), which raises SIGPIPE.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

thread_local Connection* Connection::dispatching_ = nullptr;

Connection::Connection(IConnectionOwner* owner, INotificationSink* notificationSink,
                       bool useMessageFraming, bool useTransportHeader)
    : useMessageFraming_(useMessageFraming),
      useTransportHeader_(useTransportHeader),
      owner_(owner),
      notificationSink_(RefPtr<INotificationSink>::Share(notificationSink)),
      reader_(*this, io_, channel_, keepAlive_, connectionId_, peerIpv4_, useMessageFraming,
              useTransportHeader) {
  IgnoreBrokenPipes();
}

Connection::~Connection() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::~Connection");
  QLOG_SPEW(3, "Connection Destructor BEGIN");
  QLOG_SPEW(3, "Connection Destructor ThreadQuit BEGIN");
  LeaveLoop();
  if (leftLoopHookForTesting_) leftLoopHookForTesting_();
  QLOG_SPEW(3, "Connection Destructor ThreadQuit END");
  Close();
  QLOG_SPEW(3, "Connection Destructor END");
}

// ---------------------------------------------------------------------------------------
// Setting up

Result Connection::Initialize(uint32_t ipv4, uint16_t port, UUID& /*idOut*/, uint32_t timeoutMs,
                              SSL_CTX* tlsContext) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  return QGUARD([&]() -> Result {
    if (initialized_) return E_ALREADYINITIALIZED;
    initialized_ = true;
    ConnectionSetup::Connected connected;
    const Result result = ConnectionSetup(io_).Connect(ipv4, port, timeoutMs, tlsContext,
                                                       connected);
    if (Failed(result)) return result;
    connectionId_ = connected.connectionId;
    peerIpv4_.store(connected.peerIpv4);
    connecting_ = true;
    QLOG_SPEW(1, "Connection completed - Connection ID: %s", connectionId_.ToString().c_str());
    if (!JoinLoop()) {
      QLOG_SEVERE("Transport client connection object failed to start thread");
      return E_FAILED;
    }
    return S_OK;
  });
}

Result Connection::BeginAccept(int acceptedSocket, SSL_CTX* tlsContext, bool useTls,
                               SetUpDone done) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  return QGUARD([&]() -> Result {
    if (initialized_) return E_ALREADYINITIALIZED;
    initialized_ = true;
    connectionId_ = UUID::Generate();
    if (owner_ != nullptr) owner_->AddConnection(this);

    if (!io_.Attach(acceptedSocket)) {
      QLOG_SEVERE("Unable to set socket option while initializing. Error: %d", errno);
      if (acceptedSocket >= 0) ::close(acceptedSocket);
      if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
      return E_FAILED;
    }
    peerIpv4_.store(ConnectionSetup::PeerAddressOf(acceptedSocket));

    if (useTransportHeader_ && !ConnectionSetup(io_).SendHandshake(connectionId_, useTls)) {
      QLOG_SEVERE("Socket handshake write failure. Error: %d", errno);
      return FailAccepted();
    }
    // Without a session the connection goes on in plain text, as it always has.
    SSL* const session = useTls ? SSL_new(tlsContext) : nullptr;
    if (session != nullptr) {
      if (!io_.BeginTls(session, true)) {
        const std::string reason = ConnectionSetup::AcceptFailureReason(SSL_ERROR_SSL);
        FailAccepted();
        return QRESULT(E_FAILED, "%s", reason.c_str());
      }
      // The handshake waits for the peer: the loop runs it as the peer's bytes come.
      tlsHandshaking_ = true;
      setUpDone_ = std::move(done);
      if (!JoinLoop()) {
        setUpDone_ = nullptr;
        FailAccepted();
        return QRESULT(E_FAILED, "SSL_accept failed. Error: %d", SSL_ERROR_SSL);
      }
      return S_OK;
    }
    // Before the loop can deliver a message, and in the order the listener accepted.
    if (notificationSink_) notificationSink_->OnAccepted(connectionId_);
    JoinLoop();
    if (done) done(connectionId_, S_OK);
    return S_OK;
  });
}

Result Connection::Initialize(int acceptedSocket, SSL_CTX* tlsContext, bool useTls) {
  struct Outcome {
    Event ended;
    Result result = E_FAILED;
  };
  const auto outcome = std::make_shared<Outcome>();
  const Result begun =
      BeginAccept(acceptedSocket, tlsContext, useTls, [outcome](const UUID&, Result result) {
        outcome->result = result;
        outcome->ended.Set();
      });
  if (Failed(begun)) return begun;
  // The handshake ends within its own time limit, or when the connection leaves its loop.
  outcome->ended.Wait(kInfinite);
  return outcome->result;
}

Result Connection::FailAccepted() {
  Close();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
  return E_FAILED;
}

void Connection::ContinueTlsHandshakeInLoop() {
  int sslError = SSL_ERROR_NONE;
  const int step = io_.StepTls(sslError);
  if (step != 0) {
    FinishTlsHandshakeInLoop(step == 1 ? S_OK : E_FAILED, sslError);
    return;
  }
  // Waiting for the peer's bytes, or for room when the handshake has more to send.
  channel_.ChangeInLoop(kReadEvents | (sslError == SSL_ERROR_WANT_WRITE ? EPOLLOUT : 0u));
}

void Connection::FinishTlsHandshakeInLoop(Result result, int sslError) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Initialize");
  tlsHandshaking_ = false;
  if (setUpTimer_ != 0) channel_.Loop()->CancelTimerInLoop(std::exchange(setUpTimer_, 0));
  const SetUpDone done = std::move(setUpDone_);
  setUpDone_ = nullptr;
  if (Succeeded(result)) {
    AcceptedInLoop();
  } else {
    const std::string reason = ConnectionSetup::AcceptFailureReason(sslError);
    QRESULT(E_FAILED, "%s", reason.c_str());
    EndConnectionInLoop();
  }
  if (done) done(connectionId_, result);
}

void Connection::AcceptedInLoop() {
  // Before the loop can deliver a message.
  if (notificationSink_) notificationSink_->OnAccepted(connectionId_);
  InterestChangedInLoop();
  // The session may already hold bytes that came with its handshake; the socket would not
  // report them again.
  OnEvents(EPOLLIN);
}

// ---------------------------------------------------------------------------------------
// Joining and leaving the loop

bool Connection::JoinLoop() {
  if (channel_.Loop() == nullptr) {
    ownLoops_ = EventLoopPool::Acquire();
    channel_.SetLoop(ownLoops_ ? ownLoops_->Next() : nullptr);
  }
  keepAlive_.SetLoop(channel_.Loop());
  output_.SetOnLoop(true);
  if (channel_.Join([this] { WatchInLoop(); })) return true;
  output_.SetOnLoop(false);
  return false;
}

void Connection::WatchInLoop() {
  if (!channel_.OnLoop() || !io_.IsOpen() || io_.IsClosing()) return;
  const uint32_t events =
      tlsHandshaking_ ? kReadEvents : WatchedEvents(output_.WantedInterest());
  if (!channel_.WatchInLoop(io_.Socket(), events)) return;
  if (tlsHandshaking_) {
    setUpTimer_ = channel_.Loop()->AddTimerInLoop(TickCountMs() + kAcceptTlsTimeoutMs, [this] {
      setUpTimer_ = 0;
      // The peer went silent: the handshake still waits for its bytes (or for room).
      const bool wantsRoom = (channel_.EventsInLoop() & EPOLLOUT) != 0;
      ERR_clear_error();
      FinishTlsHandshakeInLoop(E_FAILED, wantsRoom ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ);
    });
    ContinueTlsHandshakeInLoop();
    return;
  }
  // A TLS session may already hold bytes that arrived with its handshake; the socket would
  // not report them.
  if (io_.IsTls()) OnEvents(EPOLLIN);
}

void Connection::LeaveLoop() {
  output_.SetOnLoop(false);
  channel_.Leave([this] { LeaveLoopInLoop(); });
}

void Connection::LeaveLoopInLoop() {
  channel_.LeaveInLoop();
  output_.SetOnLoop(false);
  keepAlive_.StopInLoop();
  reader_.StopInLoop();
  if (setUpTimer_ != 0) channel_.Loop()->CancelTimerInLoop(std::exchange(setUpTimer_, 0));
  if (std::exchange(tlsHandshaking_, false)) {
    // The handshake will never end now: its waiter hears so.
    const SetUpDone done = std::move(setUpDone_);
    setUpDone_ = nullptr;
    if (done) done(connectionId_, E_FAILED);
  }
}

uint32_t Connection::WatchedEvents(const OutputQueue::Interest& interest) const {
  return (interest.reads ? kReadEvents : uint32_t{EPOLLET}) |
         (interest.room ? uint32_t{EPOLLOUT} : 0u);
}

void Connection::InterestChangedInLoop() {
  if (!channel_.WatchingInLoop() || tlsHandshaking_) return;
  const OutputQueue::Interest wanted = output_.WantedInterest();
  const bool resumed = reader_.PauseInLoop(!wanted.reads);
  // The change makes epoll look at the socket again, so bytes that came while reading was
  // paused are reported now; decrypted bytes it cannot see are read at the turn's end.
  channel_.ChangeInLoop(WatchedEvents(wanted));
  if (resumed) reader_.RereadBufferedInLoop();
}

void Connection::PostInterestChange() {
  channel_.Post([this] { InterestChangedInLoop(); });
}

// ---------------------------------------------------------------------------------------
// Closing

bool Connection::BeginClosing() {
  output_.FlushHeldBeforeClose();
  return io_.BeginClose();
}

void Connection::FinishClosing() {
  output_.Close();
  if (notificationSink_) notificationSink_->OnEvent(connectionId_, ConnectionClosed);
}

void Connection::CloseInLoop() {
  if (!BeginClosing()) return;
  LeaveLoopInLoop();
  FinishClosing();
}

void Connection::Close() {
  if (!BeginClosing()) return;
  LeaveLoop();
  FinishClosing();
}

void Connection::EndConnectionInLoop() {
  CloseInLoop();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
}

void Connection::EndConnection() {
  Close();
  if (owner_ != nullptr) owner_->DeleteConnection(connectionId_);
}

void Connection::PurgeIfIdle() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::PurgeIfIdle");
  QGUARD([&] {
    // A connection that already ended has its deletion under way.
    if (!io_.IsOpen()) return;
    if (keepAlive_.Watches()) return;
    const uint64_t elapsed = NowUtcMs() - reader_.LastActivityMs();
    if (elapsed <= kIdleLimitMs) return;
    QLOG_INFO("Safety timout reached. Connection thread removed. State = %d",
              static_cast<int>(reader_.FrameState()));
    EndConnection();
  });
}

// ---------------------------------------------------------------------------------------
// Writing

Result Connection::WriteInLoop(const UUID& logId, const UUID& messageType,
                               IDataStream* const* streams, uint32_t count, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  return QGUARD([&]() -> Result {
    uint64_t total = 0;
    if (const Result measured = OutgoingFrame::Measure(qMethod, streams, count, total);
        Failed(measured)) {
      return measured;
    }
    // The loop never waits for a peer: it looks once.
    if (timeoutMs != 0 && !output_.HasRoomInLoop()) return E_NOTWRITABLE;
    if (total <= OutgoingFrame::kSingleSendLimit &&
        output_.HoldFrameInLoop(messageType, static_cast<uint32_t>(total), streams, count)) {
      return S_OK;
    }
    OutgoingFrame frame(messageType, total, streams, count);
    uint64_t sentOfFrame = 0;
    if (output_.SendInLoop(frame.Pieces(), frame.Count(), sentOfFrame)) return S_OK;
    const int error = errno;
    // A peer that reads nothing can neither make the loop wait nor hold its memory.
    if (error == ENOBUFS) EndConnectionInLoop();
    return OutgoingFrame::Failed(qMethod, logId, sentOfFrame, error);
  });
}

Result Connection::WriteAndWait(const UUID& logId, const UUID& messageType,
                                IDataStream* const* streams, uint32_t count, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  return QGUARD([&]() -> Result {
    uint64_t total = 0;
    if (const Result measured = OutgoingFrame::Measure(qMethod, streams, count, total);
        Failed(measured)) {
      return measured;
    }
    if (timeoutMs != 0) {
      const int writable = output_.WaitForRoom(timeoutMs);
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
    OutgoingFrame frame(messageType, total, streams, count);
    uint64_t sentOfFrame = 0;
    if (output_.SendAndWait(frame.Pieces(), frame.Count(), sentOfFrame)) return S_OK;
    const int error = errno;
    if (error == ENOBUFS) EndConnection();
    return OutgoingFrame::Failed(qMethod, logId, sentOfFrame, error);
  });
}

Result Connection::WriteText(const UUID& logId, IDataStream* text, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::WriteText");
  return QGUARD([&]() -> Result {
    if (text == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    uint64_t length = 0;
    IDataStream* const streams[] = {text};
    if (const Result measured = OutgoingFrame::Measure(qMethod, streams, 1, length);
        Failed(measured)) {
      return measured;
    }
    if (timeoutMs != 0 && output_.WaitForRoom(timeoutMs) != 1) {
      QLOG_SPEW(1, "The socket is not available for writing. Returning error. Connection ID: %s",
                connectionId_.ToString().c_str());
      return E_NOTWRITABLE;
    }
    // Prefix and text leave together so that the frame is sent whole or not at all.
    OutgoingFrame frame(useTransportHeader_ ? wire::kTextPrefix : "", *text);
    uint64_t sentOfFrame = 0;
    if (!output_.SendAndWait(frame.Pieces(), frame.Count(), sentOfFrame)) {
      if (errno == ENOBUFS) EndConnection();
      return QRESULT(E_WRITEFAILED, "Socket write failure - Connection ID - %s",
                     logId.ToString().c_str());
    }
    return S_OK;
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
    keepAlive_.Store(pingIntervalMs, timeoutMs);
    // The new values rule at once, not from the timer's next round.
    channel_.Post([this] { keepAlive_.RescheduleInLoop(); });
    RefPtr<IDataStream> settings;
    CreateNetworkDataStream(settings);
    settings->WriteUInt32(pingIntervalMs);
    settings->WriteUInt32(timeoutMs);
    IDataStream* const streams[] = {settings.get()};
    if (Failed(WriteAndWait(connectionId_, wire::KeepAliveConfigType(), streams, 1, 0))) {
      return QRESULT(E_FAILED, "Unable to set keepalive on conenction.");
    }
    return S_OK;
  });
}

void Connection::ExpireInLoop() {
  TransportCounters::Add(counters_->keepAliveExpiries, 1);
  EndConnectionInLoop();
}

bool Connection::TrySendPingInLoop() {
  static const std::string ping = [] {
    std::string frame;
    wire::AppendFrameHeader(wire::KeepAlivePingType(), 0, frame);
    return frame;
  }();
  return output_.TrySendInLoop(ping);
}

// ---------------------------------------------------------------------------------------
// On the loop

void Connection::OnEvents(uint32_t events) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
  QGUARD([&] {
    if (!io_.IsOpen() || io_.IsClosing()) return;
    if (tlsHandshaking_) {
      ContinueTlsHandshakeInLoop();
      return;
    }
    if ((events & EPOLLOUT) != 0) output_.FlushInLoop();
    reader_.OnEventsInLoop(events);
  });
}

void Connection::OnTurnEnd() {
  channel_.TurnEndedInLoop();
  if (reader_.TakeRereadInLoop()) OnEvents(EPOLLIN);
  // A frame that fails here failed for its writer, and is logged as such.
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  if (!output_.FlushHeldInLoop()) {
    QLOG_SEVERE("Socket write failure - Connection ID - %s socket error = %d",
                connectionId_.ToString().c_str(), errno);
  }
}

// ---------------------------------------------------------------------------------------
// Delivering, on whichever thread reads

void Connection::DeliverMessage(const UUID& messageType, IDataStream* payload, bool fromLoop) {
  if (!notificationSink_) return;
  if (!fromLoop) {
    // Not on the loop: a reply written meanwhile takes the way of any other thread's.
    notificationSink_->OnDataReady(connectionId_, messageType, payload);
    return;
  }
  const DispatchScope current(this);
  notificationSink_->OnDataReady(connectionId_, messageType, payload);
}

// ---------------------------------------------------------------------------------------
// Reading on a caller's thread

bool Connection::ReadOnThisThread(const Send& send, const std::function<bool()>& done,
                                  std::chrono::steady_clock::time_point deadline) {
  // What the loop does besides reading stays with the loop: a TLS session, an accepting
  // set-up, unframed units, keep-alive's silence count.
  if (!connecting_ || io_.IsTls() || !useMessageFraming_ || keepAlive_.Watches()) return false;
  return reader_.ReadOnThisThread(send, done, deadline);
}

}  // namespace quorvel
