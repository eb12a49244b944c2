#include "ConnectionReader.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "Clock.h"
#include "LogSite.h"
#include "NetworkDataStream.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Receives per readiness report, so that one busy peer cannot hold its loop for long; a
// socket left with bytes is asked to be reported again.
constexpr int kReceivesPerWake = 16;
// Receive buffers beyond the small one are given back after this long without a byte.
constexpr uint64_t kIdleReleaseMs = 1000;
// The peer has shut its side (or the socket failed): a short receive no longer means that
// nothing is left, since no further arrival will report the end.
constexpr uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// The peer is gone altogether: met even while reading is paused.
constexpr uint32_t kGoneEvents = EPOLLHUP | EPOLLERR;

}  // namespace

ConnectionReader::ConnectionReader(IOwner& owner, ConnectionIo& io, LoopChannel& channel,
                                   KeepAlive& keepAlive, const UUID& connectionId,
                                   const std::atomic<uint32_t>& peerIpv4, bool useMessageFraming,
                                   bool useTransportHeader)
    : owner_(owner),
      io_(io),
      channel_(channel),
      keepAlive_(keepAlive),
      connectionId_(connectionId),
      peerIpv4_(peerIpv4),
      useMessageFraming_(useMessageFraming),
      raw_(!useMessageFraming && !useTransportHeader),
      lastActivityTime_(NowUtcMs()),
      frames_(useMessageFraming ? FrameReader::Mode::BinaryFrames : FrameReader::Mode::TextFrames) {
}

// ---------------------------------------------------------------------------------------
// On the loop

void ConnectionReader::OnEventsInLoop(uint32_t events) {
  // A paused connection is read again once its peer has taken its replies; only the peer's
  // end is met at once.
  if (readsPaused_ && (events & kGoneEvents) == 0) return;
  if ((events & (EPOLLIN | kHangUpEvents)) == 0) return;
  // A thread reading here itself gives the reading back with a fresh report of the socket.
  const std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
  if (!reading.owns_lock()) return;
  if (raw_) {
    ReceiveRawInLoop();
  } else {
    ReceiveAvailableInLoop((events & kHangUpEvents) != 0);
  }
}

bool ConnectionReader::PauseInLoop(bool paused) {
  const bool resumed = readsPaused_ && !paused;
  if (!readsPaused_ && paused) TransportCounters::Add(counters_->readsPaused, 1);
  readsPaused_ = paused;
  return resumed;
}

void ConnectionReader::RereadBufferedInLoop() {
  if (!io_.HasBufferedInput()) return;
  rereadAsked_ = true;
  channel_.AskForTurnEndInLoop();
}

void ConnectionReader::StopInLoop() {
  if (releaseTimer_ != 0) channel_.Loop()->CancelTimerInLoop(std::exchange(releaseTimer_, 0));
  rereadAsked_ = false;
}

int32_t ConnectionReader::ReceiveIntoReader(int32_t& room) {
  const std::span<uint8_t> space = frames_.ReceiveSpace();
  room = static_cast<int32_t>(
      std::min<size_t>(space.size(), static_cast<size_t>(std::numeric_limits<int32_t>::max())));
  const int32_t received = io_.ReceiveAvailable(space.data(), room);
  if (received > 0) frames_.Commit(static_cast<size_t>(received));
  return received;
}

void ConnectionReader::ReceiveAvailableInLoop(bool peerHungUp) {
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
      EndAfterReceiveInLoop(received);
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
  if (frames_.HoldsLargeBuffers() && releaseTimer_ == 0) ScheduleReleaseInLoop();
}

void ConnectionReader::ScheduleReleaseInLoop() {
  const uint64_t receivedSoFar = bytesReceived_;
  releaseTimer_ =
      channel_.Loop()->AddTimerInLoop(TickCountMs() + kIdleReleaseMs, [this, receivedSoFar] {
        releaseTimer_ = 0;
        const std::unique_lock<std::mutex> reading(readLock_, std::try_to_lock);
        if (bytesReceived_ != receivedSoFar || !reading.owns_lock()) {
          ScheduleReleaseInLoop();
          return;
        }
        frames_.ReleaseIdleMemory();
        if (frames_.HoldsLargeBuffers()) ScheduleReleaseInLoop();
      });
}

void ConnectionReader::ReceiveRawInLoop() {
  if (rawUnit_.empty()) rawUnit_.resize(wire::kRawUnitSize);
  for (int round = 0; round < kReceivesPerWake; ++round) {
    const int32_t received =
        io_.ReceiveAvailable(rawUnit_.data(), static_cast<int32_t>(rawUnit_.size()));
    if (received == ConnectionIo::kWouldBlock) {
      std::vector<uint8_t>().swap(rawUnit_);
      return;
    }
    if (received <= 0) {
      EndAfterReceiveInLoop(received);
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

void ConnectionReader::EndAfterReceiveInLoop(int32_t result) {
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
  owner_.InputEndedInLoop();
}

// ---------------------------------------------------------------------------------------
// Delivering, on whichever thread reads

void ConnectionReader::DeliverBuffered() {
  // One reading of the clock for all the frames of one receive: they arrived together. The
  // coarse clock is ample for a five-minute idle limit.
  uint64_t receivedAt = 0;
  const auto noteActivity = [&] {
    if (receivedAt == 0) receivedAt = CoarseNowUtcMs();
    // Read by the idle purge on another thread, which needs the value only.
    lastActivityTime_.store(receivedAt, std::memory_order_relaxed);
  };
  for (;;) {
    switch (frames_.Advance()) {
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

void ConnectionReader::Dispatch() {
  RefPtr<IDataStream> payload;
  CreateNetworkDataStream(payload);
  const std::string_view message = frames_.Message();
  if (!useMessageFraming_) {
    payload->WriteString(std::string(message));
    NotifyData(UUID(), payload.get());
    return;
  }
  if (!message.empty()) payload->WriteBytes(message.data(), static_cast<uint32_t>(message.size()));
  const UUID& type = frames_.MessageType();
  if (type == wire::KeepAliveConfigType()) {
    uint32_t pingInterval = 0;
    uint32_t timeout = 0;
    payload->ReadUInt32(pingInterval);
    payload->ReadUInt32(timeout);
    OnKeepAliveMessage(
        [this, pingInterval, timeout] { keepAlive_.OnConfigurationInLoop(pingInterval, timeout); });
  } else if (type == wire::KeepAlivePingType()) {
    OnKeepAliveMessage([this] { keepAlive_.OnPingInLoop(); });
  } else {
    NotifyData(type, payload.get());
  }
}

void ConnectionReader::OnKeepAliveMessage(const std::function<void()>& handleInLoop) {
  // Keep-alive belongs to the loop; a peer that starts it while another thread reads here
  // is heard there.
  if (readingElsewhere_) {
    channel_.Post(handleInLoop);
  } else {
    handleInLoop();
  }
}

void ConnectionReader::NotifyData(const UUID& messageType, IDataStream* payload) {
  owner_.DeliverMessage(messageType, payload, !readingElsewhere_);
}

// ---------------------------------------------------------------------------------------
// Reading on a caller's thread

bool ConnectionReader::ReadOnThisThread(const Send& send, const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline) {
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

void ConnectionReader::ReadUntil(const std::function<bool()>& done,
                                 std::chrono::steady_clock::time_point deadline) {
  // The owner deletes a connection (a user's close) without closing it while this thread
  // holds it, and a call may end without an answer (its time-out, elsewhere): both are met
  // within a slice.
  constexpr std::chrono::milliseconds kSlice{10};
  while (!done() && owner_.StillListed()) {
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
