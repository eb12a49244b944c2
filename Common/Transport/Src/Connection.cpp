#include "Connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <limits>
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
// Receives per readiness report, so that one busy peer cannot hold its loop for long; a
// socket left with bytes is asked to be reported again.
constexpr int kReceivesPerWake = 16;
// Receive buffers beyond the small one are given back after this long without a byte.
constexpr uint64_t kIdleReleaseMs = 1000;
// Edge-triggered: the loop hears of a socket once per arrival rather than at every wait
// while bytes remain, which spares it a look at every socket it served in the turn before.
// A receive therefore goes on until the socket is empty, or asks to be reported again.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The peer has shut its side (or the socket failed): a short receive no longer means that
// nothing is left, since no further arrival will report the end.
constexpr uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// The peer is gone altogether: met even while reading is paused.
constexpr uint32_t kGoneEvents = EPOLLHUP | EPOLLERR;

const UUID kKeepAliveConfigType = wire::KeepAliveConfigType();
const UUID kKeepAlivePingType = wire::KeepAlivePingType();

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
  EventLoop* const loop = channel_.Loop();
  if (releaseTimer_ != 0) loop->CancelTimerInLoop(std::exchange(releaseTimer_, 0));
  if (setUpTimer_ != 0) loop->CancelTimerInLoop(std::exchange(setUpTimer_, 0));
  rereadAsked_ = false;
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
  const bool resumed = readsPaused_ && wanted.reads;
  if (!readsPaused_ && !wanted.reads) TransportCounters::Add(counters_->readsPaused, 1);
  readsPaused_ = !wanted.reads;
  // The change makes epoll look at the socket again, so bytes that came while reading was
  // paused are reported now; decrypted bytes it cannot see are read at the turn's end.
  channel_.ChangeInLoop(WatchedEvents(wanted));
  if (resumed && io_.HasBufferedInput()) {
    rereadAsked_ = true;
    channel_.AskForTurnEndInLoop();
  }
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
    const uint64_t elapsed = NowUtcMs() - lastActivityTime_.load();
    if (elapsed <= kIdleLimitMs) return;
    QLOG_INFO("Safety timout reached. Connection thread removed. State = %d",
              static_cast<int>(reader_.State()));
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
    if (Failed(WriteAndWait(connectionId_, kKeepAliveConfigType, streams, 1, 0))) {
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
    wire::AppendFrameHeader(kKeepAlivePingType, 0, frame);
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
    // A paused connection is read again once its peer has taken its replies; only the peer's
    // end is met at once.
    if (readsPaused_ && (events & kGoneEvents) == 0) return;
    if ((events & (EPOLLIN | kHangUpEvents)) == 0) return;
    // A thread reading here itself gives the reading back with a fresh report of the socket.
    const std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
    if (!reading.owns_lock()) return;
    const bool raw = !useMessageFraming_ && !useTransportHeader_;
    if (raw) {
      ReceiveRaw();
    } else {
      ReceiveAvailable((events & kHangUpEvents) != 0);
    }
  });
}

void Connection::OnTurnEnd() {
  channel_.TurnEndedInLoop();
  if (std::exchange(rereadAsked_, false)) OnEvents(EPOLLIN);
  // A frame that fails here failed for its writer, and is logged as such.
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::Write");
  if (!output_.FlushHeldInLoop()) {
    QLOG_SEVERE("Socket write failure - Connection ID - %s socket error = %d",
                connectionId_.ToString().c_str(), errno);
  }
}

int32_t Connection::ReceiveIntoReader(int32_t& room) {
  const std::span<uint8_t> space = reader_.ReceiveSpace();
  room = static_cast<int32_t>(
      std::min<size_t>(space.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  const int32_t received = io_.ReceiveAvailable(space.data(), room);
  if (received > 0) reader_.Commit(static_cast<size_t>(received));
  return received;
}

void Connection::ReceiveAvailable(bool peerHungUp) {
  bool emptied = false;
  for (int round = 0; round < kReceivesPerWake && !emptied && (!readsPaused_ || peerHungUp);
       ++round) {
    int32_t room = 0;
    const int32_t received = ReceiveIntoReader(room);
    if (received == ConnectionIo::kWouldBlock) {
      emptied = true;
      break;
    }
    if (received <= 0) {
      EndAfterReceive(received);
      return;
    }
    bytesReceived_ += static_cast<uint64_t>(received);
    TransportCounters::Add(counters_->bytesReceived, static_cast<uint64_t>(received));
    keepAlive_.OnArrivalInLoop();
    DeliverBuffered();
    if (!io_.IsOpen() || io_.IsClosing()) return;
    // A plain socket that filled less than the room has nothing more for now; the next
    // arrival reports it again.
    emptied = received < room && !io_.IsTls() && !peerHungUp;
  }
  // Reading resumes with a change of the watch, which reports what came meanwhile.
  if (readsPaused_) return;
  if (io_.HasBufferedInput()) {
    // Decrypted bytes left over when the turn's share was spent: the socket will not report
    // them, so they are read at the turn's end.
    rereadAsked_ = true;
    channel_.AskForTurnEndInLoop();
    return;
  }
  if (!emptied) channel_.ReportAgainInLoop();
  // Large receive buffers are kept while the peer keeps sending, and given back once it has
  // been quiet for a while.
  if (reader_.HoldsLargeBuffers() && releaseTimer_ == 0) ScheduleReleaseInLoop();
}

void Connection::ScheduleReleaseInLoop() {
  const uint64_t receivedSoFar = bytesReceived_;
  releaseTimer_ =
      channel_.Loop()->AddTimerInLoop(TickCountMs() + kIdleReleaseMs, [this, receivedSoFar] {
    releaseTimer_ = 0;
    const std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
    if (bytesReceived_ != receivedSoFar || !reading.owns_lock()) {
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
    const int32_t received =
        io_.ReceiveAvailable(rawUnit_.data(), static_cast<int32_t>(rawUnit_.size()));
    if (received == ConnectionIo::kWouldBlock) {
      std::vector<uint8_t>().swap(rawUnit_);
      return;
    }
    if (received <= 0) {
      EndAfterReceive(received);
      return;
    }
    keepAlive_.OnArrivalInLoop();
    RefPtr<IDataStream> unit;
    CreateNetworkDataStream(unit);
    unit->WriteUInt32(peerIpv4_.load());
    unit->WriteUInt32(static_cast<uint32_t>(received));
    unit->WriteBytes(rawUnit_.data(), static_cast<uint32_t>(received));
    NotifyData(UUID(), unit.get());
    if (!io_.IsOpen() || io_.IsClosing()) return;
  }
  channel_.ReportAgainInLoop();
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
  EndConnectionInLoop();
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
    OnKeepAliveMessage(
        [this, pingInterval, timeout] { keepAlive_.OnConfigurationInLoop(pingInterval, timeout); });
  } else if (type == kKeepAlivePingType) {
    OnKeepAliveMessage([this] { keepAlive_.OnPingInLoop(); });
  } else {
    NotifyData(type, payload.get());
  }
}

void Connection::OnKeepAliveMessage(const std::function<void()>& handleInLoop) {
  // Keep-alive belongs to the loop; a peer that starts it while another thread reads here
  // is heard there.
  if (readingElsewhere_) {
    channel_.Post(handleInLoop);
  } else {
    handleInLoop();
  }
}

void Connection::NotifyData(const UUID& messageType, IDataStream* payload) {
  if (!notificationSink_) return;
  if (readingElsewhere_) {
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
  {
    const std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
    if (!reading.owns_lock() || readsPaused_ || !io_.IsOpen() || io_.IsClosing()) return false;
    if (!channel_.SuspendInput()) return false;
    readingElsewhere_ = true;
    if (send()) ReadUntil(done, deadline);
    readingElsewhere_ = false;
  }
  // Resumed once the reading is free: the loop, told at once of what is left, must find it
  // so, or it would skip that report and hear of the input no more.
  channel_.ResumeInput();
  return true;
}

void Connection::ReadUntil(const std::function<bool()>& done,
                           std::chrono::steady_clock::time_point deadline) {
  // The owner deletes a connection (a user's close) without closing it while this thread
  // holds it, and a call may end without an answer (its time-out, elsewhere): both are met
  // within a slice.
  constexpr std::chrono::milliseconds kSlice{10};
  while (!done() && IsListed()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int readable = io_.WaitReadable(static_cast<uint32_t>(std::min(left, kSlice).count()));
    if (readable < 0) return;
    if (readable == 0) continue;
    int32_t room = 0;
    const int32_t received = ReceiveIntoReader(room);
    if (received == ConnectionIo::kWouldBlock) continue;
    // The peer's end or an error: the loop meets it once it reads again.
    if (received <= 0) return;
    TransportCounters::Add(counters_->bytesReceived, static_cast<uint64_t>(received));
    DeliverBuffered();
    if (!io_.IsOpen() || io_.IsClosing()) return;
  }
}

}  // namespace quorvel
