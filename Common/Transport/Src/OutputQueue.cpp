#include "OutputQueue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "Clock.h"
#include "NetworkDataStream.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
// Frames held back to the turn's end fill at most this much of the buffer; a frame that would
// pass it is sent at once, after them.
constexpr size_t kHeldCapacity = 64 * 1024;
// A buffer larger than this is given back once it has drained.
constexpr size_t kKeptCapacity = 64 * 1024;
// Sent bytes are cut from the front of the buffer once there are this many and at least as
// many as still wait, so that each byte is moved at most once on average.
constexpr size_t kCompactAfterBytes = 64 * 1024;
// Waits for the socket are cut into polls of this length, to notice a queue that closed.
constexpr uint32_t kSendWaitTickMs = 100;

size_t TotalSize(const std::string* pieces, size_t pieceCount) {
  size_t size = 0;
  for (size_t i = 0; i < pieceCount; ++i) size += pieces[i].size();
  return size;
}

}  // namespace

void OutputQueue::SetOnLoop(bool onLoop) {
  AnnotatedMutex::Guard guard(lock_);
  onLoop_ = onLoop;
}

bool OutputQueue::OpenLocked() const {
  return !failed_ && !closed_ && io_.IsOpen() && !io_.IsClosing();
}

// ---------------------------------------------------------------------------------------
// On the loop

bool OutputQueue::HoldFrameInLoop(const UUID& messageType, uint32_t bodyLength,
                                  IDataStream* const* streams, uint32_t count) {
  const size_t size = wire::kFrameHeaderSize + size_t{bodyLength};
  bool wasHeld;
  {
    AnnotatedMutex::Guard guard(lock_);
    if (!MayHoldLocked(size)) return false;
    const size_t before = buffer_.size();
    buffer_.reserve(before + size);
    try {
      wire::AppendFrameHeader(messageType, bodyLength, buffer_);
      std::string scratch;
      for (uint32_t i = 0; i < count; ++i) buffer_.append(UnreadBytes(*streams[i], scratch));
    } catch (...) {
      // Never half a frame: the peer would lose its framing.
      buffer_.resize(before);
      throw;
    }
    queued_ += size;
    wasHeld = std::exchange(held_, true);
  }
  if (!wasHeld) owner_.CallAtTurnEndInLoop();
  return true;
}

bool OutputQueue::MayTakeLocked(size_t size) const {
  if (!OpenLocked()) {
    errno = ESHUTDOWN;
    return false;
  }
  if (UnsentLocked() + size > kMaxBufferedBytes) {
    errno = ENOBUFS;
    return false;
  }
  return true;
}

bool OutputQueue::MayHoldLocked(size_t size) const {
  const bool onlyHeldWait = held_ || UnsentLocked() == 0;
  return OpenLocked() && onLoop_ && !directFrame_ && onlyHeldWait &&
         buffer_.size() + size <= kHeldCapacity;
}

bool OutputQueue::SendInLoop(const std::string* pieces, size_t pieceCount,
                             uint64_t& sentOfFrame) {
  const size_t size = TotalSize(pieces, pieceCount);
  bool sent = true;
  bool changed;
  uint64_t frameStart = 0;
  {
    AnnotatedMutex::Guard guard(lock_);
    sent = MayTakeLocked(size);
    // What was held goes first.
    if (sent && held_) sent = FlushLocked();
    frameStart = queued_;
    for (size_t i = 0; sent && i < pieceCount; ++i) {
      sent = SendOrBufferLocked(pieces[i].data(), pieces[i].size());
    }
    changed = DecideLocked();
  }
  if (!sent) sentOfFrame = SentSince(frameStart);
  ReportInLoop(changed);
  return sent;
}

uint64_t OutputQueue::SentSince(uint64_t position) const {
  const int error = errno;
  const uint64_t sentNow = sentTotal_.load(std::memory_order_acquire);
  errno = error;
  return sentNow > position ? sentNow - position : 0;
}

bool OutputQueue::FlushInLoop() { return FlushOnTheLoop(false); }

bool OutputQueue::FlushHeldInLoop() { return FlushOnTheLoop(true); }

bool OutputQueue::FlushOnTheLoop(bool onlyWhenHeld) {
  bool sent;
  bool changed;
  std::function<void()> wake;
  {
    AnnotatedMutex::Guard guard(lock_);
    if (onlyWhenHeld && !held_) return true;
    sent = FlushLocked();
    wake = TakeWakeLocked();
    changed = DecideLocked();
  }
  ReportInLoop(changed);
  if (wake) wake();
  return sent;
}

bool OutputQueue::TrySendInLoop(const std::string& frame) {
  if (!lock_.try_lock()) return false;
  const bool sent = TrySendLocked(frame);
  const bool changed = DecideLocked();
  lock_.unlock();
  ReportInLoop(changed);
  return sent;
}

bool OutputQueue::TrySendLocked(const std::string& frame) {
  if (!OpenLocked() || !IdleLocked() || io_.WaitWritable(0) != 1) return false;
  return SendOrBufferLocked(frame.data(), frame.size());
}

// ---------------------------------------------------------------------------------------
// Off the loop

bool OutputQueue::SendAndWait(const std::string* pieces, size_t pieceCount,
                              uint64_t& sentOfFrame) {
  const size_t size = TotalSize(pieces, pieceCount);
  uint64_t frameStart;
  uint64_t frameEnd;
  bool sent = true;
  bool direct = false;
  bool changed;
  {
    AnnotatedMutex::Guard guard(lock_);
    frameStart = queued_;
    sent = MayTakeLocked(size);
    if (sent && IdleLocked()) {
      // Nothing waits before this frame: the writer sends it from its own bytes, without
      // copying them, while every other frame queues behind it.
      directFrame_ = true;
      queued_ += size;
      direct = true;
    }
    for (size_t i = 0; sent && !direct && i < pieceCount; ++i) {
      sent = SendOrBufferLocked(pieces[i].data(), pieces[i].size());
    }
    frameEnd = queued_;
    // A writer that waits for its frame sends it on itself; the loop is not asked to.
    if (sent) ++waitingWriters_;
    changed = DecideLocked();
  }
  Report(changed);
  if (sent) {
    sent = direct ? SendDirect(pieces, pieceCount) : AwaitSent(frameEnd);
    std::function<void()> wake;
    {
      AnnotatedMutex::Guard guard(lock_);
      --waitingWriters_;
      wake = TakeWakeLocked();
      // What others queued behind this frame is the loop's to send now.
      changed = DecideLocked();
    }
    Report(changed);
    if (wake) wake();
  }
  if (sent) return true;
  sentOfFrame = SentSince(frameStart);
  return false;
}

bool OutputQueue::SendDirect(const std::string* pieces, size_t pieceCount) {
  size_t piece = 0;
  size_t offset = 0;
  for (;;) {
    {
      AnnotatedMutex::Guard guard(lock_);
      bool failed = !OpenLocked();
      if (failed) errno = ESHUTDOWN;
      while (!failed && piece < pieceCount) {
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
          continue;
        }
        size_t sent = 0;
        const size_t left = pieces[piece].size() - offset;
        if (!SendWhileWritableLocked(pieces[piece].data() + offset, left, sent)) failed = true;
        offset += sent;
        if (sent < left) break;
      }
      if (failed || piece == pieceCount) {
        directFrame_ = false;
        // The frames queued behind this one go on at once.
        return !failed && FlushLocked();
      }
    }
    if (io_.WaitWritable(kSendWaitTickMs) < 0) {
      AnnotatedMutex::Guard guard(lock_);
      directFrame_ = false;
      failed_ = true;
      return false;
    }
  }
}

bool OutputQueue::AwaitSent(uint64_t position) {
  for (;;) {
    if (sentTotal_.load(std::memory_order_acquire) >= position) return true;
    bool flushed;
    bool changed;
    {
      AnnotatedMutex::Guard guard(lock_);
      if (!OpenLocked()) {
        errno = ESHUTDOWN;
        return false;
      }
      // The writer sends on itself rather than wait for the loop to.
      flushed = FlushLocked();
      changed = DecideLocked();
    }
    Report(changed);
    if (!flushed) return false;
    if (sentTotal_.load(std::memory_order_acquire) >= position) return true;
    if (io_.WaitWritable(kSendWaitTickMs) < 0) return false;
  }
}

bool OutputQueue::SendHeldAndCheckPending(bool& changed) {
  AnnotatedMutex::Guard guard(lock_);
  if (held_) FlushLocked();
  changed = DecideLocked();
  return !IdleLocked();
}

int OutputQueue::WaitForRoom(uint32_t timeoutMs) {
  const uint64_t start = TickCountMs();
  for (;;) {
    bool changed;
    const bool pending = SendHeldAndCheckPending(changed);
    Report(changed);
    const uint64_t elapsed = TickCountMs() - start;
    const uint32_t left = elapsed >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - elapsed);
    if (!pending) return io_.WaitWritable(left);
    if (left == 0) return 0;
    // Earlier frames still wait for room: the writable socket is theirs first.
    const int ready = io_.WaitWritable(std::min(left, kSendWaitTickMs));
    if (ready < 0) return ready;
    if (ready == 1) {
      {
        AnnotatedMutex::Guard guard(lock_);
        FlushLocked();
        changed = DecideLocked();
      }
      Report(changed);
    }
  }
}

bool OutputQueue::HasRoomInLoop() {
  bool changed;
  const bool pending = SendHeldAndCheckPending(changed);
  ReportInLoop(changed);
  return !pending && io_.WaitWritable(0) == 1;
}

// ---------------------------------------------------------------------------------------
// Any thread

bool OutputQueue::ReadyForWrite() {
  bool changed;
  const bool pending = SendHeldAndCheckPending(changed);
  Report(changed);
  return !pending && io_.WaitWritable(0) == 1;
}

void OutputQueue::NotifyWhenWritable(std::function<void()> wake) {
  std::function<void()> ended;
  std::function<void()> replaced;
  bool changed = false;
  {
    AnnotatedMutex::Guard guard(lock_);
    if (OpenLocked()) {
      replaced = std::exchange(writableWake_, std::move(wake));
      changed = DecideLocked();
    } else {
      ended = std::move(wake);
    }
  }
  Report(changed);
  // The replaced wake is dropped unmade (outside the lock: it may hold the last reference to
  // its owner): its waiter asked again.
  replaced = nullptr;
  if (ended) ended();
}

void OutputQueue::FlushHeldBeforeClose() {
  AnnotatedMutex::Guard guard(lock_);
  // Frames written before the close still leave, as they would have without the hold.
  if (held_) FlushLocked();
}

void OutputQueue::Close() {
  std::function<void()> wake;
  {
    // Under the lock: a writer in the middle of a frame never sends on a closed descriptor,
    // and fails out at once afterwards.
    AnnotatedMutex::Guard guard(lock_);
    io_.Close();
    closed_ = true;
    failed_ = true;
    held_ = false;
    std::string().swap(buffer_);
    sent_ = 0;
    wake = TakeWakeLocked();
    DecideLocked();
  }
  if (wake) wake();
}

OutputQueue::Interest OutputQueue::WantedInterest() const {
  AnnotatedMutex::Guard guard(lock_);
  return wanted_;
}

size_t OutputQueue::Unsent() const {
  AnnotatedMutex::Guard guard(lock_);
  return UnsentLocked();
}

size_t OutputQueue::BufferedBytes() const {
  AnnotatedMutex::Guard guard(lock_);
  return buffer_.size();
}

// ---------------------------------------------------------------------------------------
// Under the lock

bool OutputQueue::FlushLocked() {
  // A writer sending its frame from its own bytes goes first; it flushes when done.
  if (directFrame_) return true;
  held_ = false;
  if (UnsentLocked() == 0) return true;
  if (failed_ || closed_) {
    errno = ESHUTDOWN;
    return false;
  }
  const bool sent = SendWhileWritableLocked(buffer_.data(), buffer_.size(), sent_);
  if (sent_ == buffer_.size()) {
    buffer_.clear();
    sent_ = 0;
    if (buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
  } else if (sent_ >= kCompactAfterBytes && sent_ >= UnsentLocked()) {
    // What left is given back as it goes, not only once everything has.
    buffer_.erase(0, sent_);
    sent_ = 0;
    if (buffer_.capacity() > kKeptCapacity && buffer_.capacity() > 4 * buffer_.size()) {
      buffer_.shrink_to_fit();
    }
  }
  return sent;
}

bool OutputQueue::SendOrBufferLocked(const char* data, size_t size) {
  if (size == 0) return true;
  queued_ += size;
  size_t done = 0;
  if (IdleLocked()) {
    // Nothing waits before these bytes: straight to the socket.
    if (!SendWhileWritableLocked(data, size, done)) return false;
    if (done == size) return true;
  }
  buffer_.append(data + done, size - done);
  return true;
}

bool OutputQueue::SendWhileWritableLocked(const char* data, size_t size, size_t& sent) {
  while (sent < size) {
    const auto chunk = static_cast<int32_t>(std::min<size_t>(size - sent, INT32_MAX));
    const int32_t result = io_.Send(data + sent, chunk);
    if (result > 0) {
      sent += static_cast<size_t>(result);
      NoteSentLocked(static_cast<uint64_t>(result));
    } else if (result == ConnectionIo::kWouldBlock) {
      return true;
    } else {
      failed_ = true;
      return false;
    }
  }
  return true;
}

void OutputQueue::NoteSentLocked(uint64_t count) {
  // Only a holder of the lock adds, so a plain store of the sum will do; writers waiting for
  // their bytes read it without the lock.
  sentTotal_.store(sentTotal_.load(std::memory_order_relaxed) + count,
                   std::memory_order_release);
  TransportCounters::Add(counters_->bytesSent, count);
}

bool OutputQueue::DecideLocked() {
  const size_t unsent = UnsentLocked();
  Interest wanted;
  // Held frames are sent when the turn ends, and a waiting writer sends on itself.
  wanted.room = !failed_ && !closed_ && !directFrame_ && !held_ &&
                ((waitingWriters_ == 0 && unsent > 0) || (writableWake_ && unsent == 0));
  wanted.reads = wanted_.reads ? unsent < kHighWaterBytes : unsent <= kLowWaterBytes;
  if (wanted == wanted_) return false;
  wanted_ = wanted;
  return true;
}

std::function<void()> OutputQueue::TakeWakeLocked() {
  if (!writableWake_ || (!closed_ && !IdleLocked())) return nullptr;
  return std::exchange(writableWake_, nullptr);
}

void OutputQueue::ReportInLoop(bool changed) {
  if (changed) owner_.InterestChangedInLoop();
}

void OutputQueue::Report(bool changed) {
  if (changed) owner_.PostInterestChange();
}

}  // namespace quorvel
