#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ConnectionIo.h"
#include "DataStream.h"
#include "AnnotatedMutex.h"
#include "TransportCounters.h"
#include "Uuid.h"

namespace quorvel {

// The outgoing side of one connection, and the only part of it that any thread may call.
//
// Frames leave whole and never interleave. Every write says where it comes from:
// - The loop that owns the connection writes with the ...InLoop operations and never waits
//   for the peer. A small frame is built right in the output buffer and held there until the
//   end of the loop's turn, so that the replies to what one turn read leave together and wake
//   a waiting peer once; anything else is sent as far as the socket takes it now, and the
//   rest waits in the buffer.
// - Any other thread writes with SendAndWait, which returns once its frame has left. A frame
//   that nothing waits before is sent from the writer's own bytes while later frames queue
//   behind it; otherwise it queues in the buffer and the writer sends the buffer on itself
//   until its own bytes are out. Nothing is held back for a turn's end once such a writer,
//   a wait for room or a readiness check needs the socket's state: those send held frames
//   first.
// Whatever waits in the buffer, the loop sends on as the socket takes more. Bytes are given
// back as they leave, not only once the buffer has drained.
//
// After every change of the buffer, what the loop should watch the socket for is decided in
// one place (DecideLocked):
// - room to write, while bytes wait that no writer is sending, or while a writable wake waits
//   for the buffer to drain;
// - reading, unless the peer has stopped reading what it is sent (read back-pressure): once
//   kHighWaterBytes wait unsent the loop stops reading the connection, and reads it again once
//   they have fallen to kLowWaterBytes. A peer that never reads costs at most the high-water
//   mark plus what one turn's receives answer.
// A change decided on the loop is handed to the owner at once (InterestChangedInLoop); one
// decided on another thread is posted to the loop (PostInterestChange), which then reads the
// latest wish with WantedInterest().
//
// Thread-safety: ...InLoop operations run on the owning loop only; SendAndWait on any thread
// but that loop (it waits for the peer); the rest on any thread. The lock is held while bytes
// are copied or handed to the socket, never while waiting for the peer, and the owner is
// never called under it.
class OutputQueue {
 public:
  // Unsent bytes at which the loop stops reading the connection, and to which they must fall
  // before it reads again. A reply is tens of bytes, and the socket's own buffer holds a few
  // megabytes before any byte waits here: a mebibyte waiting here means the peer has stopped
  // reading, and is little enough that many such peers cannot exhaust the host. The low mark
  // leaves room for hundreds of kilobytes of replies before reading stops again, so that a
  // slow reader is not switched off and on at every reply.
  static constexpr size_t kHighWaterBytes = 1024 * 1024;
  static constexpr size_t kLowWaterBytes = 256 * 1024;
  // The last resort: a frame that would leave more than this waiting fails, and the
  // connection ends (a frame can be 100 MiB; back-pressure keeps the loop's own replies far
  // below it).
  static constexpr size_t kMaxBufferedBytes = 128 * 1024 * 1024;

  // What the loop should watch the socket for.
  struct Interest {
    bool room = false;
    bool reads = true;
    bool operator==(const Interest&) const = default;
  };

  // The connection that owns the queue.
  class IOwner {
   public:
    // On the loop: WantedInterest() changed.
    virtual void InterestChangedInLoop() = 0;
    // On another thread, with no lock of the queue held: WantedInterest() changed; the owner
    // has its loop apply it (unless the connection has left its loop).
    virtual void PostInterestChange() = 0;
    // On the loop: frames are held back; FlushHeldInLoop is due at the end of the turn.
    virtual void CallAtTurnEndInLoop() = 0;

   protected:
    ~IOwner() = default;
  };

  // io: the connection's socket; owner: told of interest changes. Neither is owned; both must
  // outlive the queue.
  OutputQueue(ConnectionIo& io, IOwner& owner) : io_(io), owner_(owner) {}
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Where the bytes sent are counted; must outlive the queue. Before the first write.
  void SetCounters(TransportCounters* counters) { counters_ = counters; }
  // Whether the loop still runs the connection; while it does not, nothing is posted to it.
  void SetOnLoop(bool onLoop) EXCLUDES(lock_);

  // On the loop. Builds a frame of the streams' unread bytes (bodyLength of them in all) right
  // in the output buffer, held back to the turn's end. False, with nothing written, when it
  // cannot be held back (too large, or other bytes wait before it): send it with
  // SendInLoop instead.
  bool HoldFrameInLoop(const UUID& messageType, uint32_t bodyLength, IDataStream* const* streams,
                       uint32_t count) EXCLUDES(lock_);
  // On the loop. Sends the pieces as one frame after everything written before, as far as the
  // socket takes it; the rest waits in the buffer. False when the frame could not be taken
  // (errno set; ENOBUFS beyond kMaxBufferedBytes, after which the connection must end;
  // sentOfFrame: how many of its bytes left).
  bool SendInLoop(const std::string* pieces, size_t pieceCount, uint64_t& sentOfFrame)
      EXCLUDES(lock_);
  // On the loop, when the socket has room or the turn ends: sends on what waits, held frames
  // included. False on a socket failure (errno set).
  bool FlushInLoop() EXCLUDES(lock_);
  bool FlushHeldInLoop() EXCLUDES(lock_);
  // On the loop. Sends the frame unless a writer holds the lock, bytes wait or the socket has
  // no room: the peer hears from this end anyway then. True when it was taken.
  bool TrySendInLoop(const std::string& frame) EXCLUDES(lock_);

  // Any thread but the loop. Sends the pieces as one frame and returns once it has left. False
  // when it could not leave whole (errno set; sentOfFrame: how many of its bytes left).
  bool SendAndWait(const std::string* pieces, size_t pieceCount, uint64_t& sentOfFrame)
      EXCLUDES(lock_);
  // Any thread but the loop. 1 once nothing waits in the buffer and the socket has room, 0
  // when timeoutMs passed first, -1 when poll failed.
  int WaitForRoom(uint32_t timeoutMs) EXCLUDES(lock_);
  // On the loop, which never waits for a peer: whether nothing waits (held frames are sent
  // first) and the socket has room now.
  bool HasRoomInLoop() EXCLUDES(lock_);
  // Any thread. Whether the socket can take data now: nothing waits and it has room. Sends
  // held frames first; waits for a writer in progress, not for the peer.
  bool ReadyForWrite() EXCLUDES(lock_);
  // Any thread. Calls wake once when ReadyForWrite would answer true or the queue closed; it
  // replaces a wake still waiting, which is dropped unmade. A closed queue calls it at once.
  void NotifyWhenWritable(std::function<void()> wake) EXCLUDES(lock_);

  // Any thread, before the socket is shut down: frames held back leave as far as the socket
  // takes them, as they would have without the hold.
  void FlushHeldBeforeClose() EXCLUDES(lock_);
  // Any thread. Closes the socket (under the lock, so that no writer is inside a send), fails
  // every later write, drops what waits and makes a waiting wake.
  void Close() EXCLUDES(lock_);

  // What the loop should watch for now.
  Interest WantedInterest() const EXCLUDES(lock_);
  // Bytes waiting unsent; for reports and tests.
  size_t Unsent() const EXCLUDES(lock_);
  // Bytes the buffer holds, sent ones not yet given back included; for tests.
  size_t BufferedBytes() const EXCLUDES(lock_);

 private:
  // Both flushes, under one lock: onlyWhenHeld sends nothing unless a frame is held.
  bool FlushOnTheLoop(bool onlyWhenHeld) EXCLUDES(lock_);
  bool OpenLocked() const REQUIRES(lock_);
  size_t UnsentLocked() const REQUIRES(lock_) { return buffer_.size() - sent_; }
  // Whether nothing waits before a new frame: no buffered byte, no frame sent directly.
  bool IdleLocked() const REQUIRES(lock_) { return !directFrame_ && UnsentLocked() == 0; }
  // Whether a frame of size bytes may be taken: the queue is open and would not leave more
  // than kMaxBufferedBytes waiting. errno says why not (ESHUTDOWN, ENOBUFS).
  bool MayTakeLocked(size_t size) const REQUIRES(lock_);
  bool MayHoldLocked(size_t size) const REQUIRES(lock_);
  void NoteHeldLocked(size_t size, bool& askTurnEnd) REQUIRES(lock_);
  // Sends the buffer on (unless a direct frame is under way) and gives back what left.
  bool FlushLocked() REQUIRES(lock_);
  // Sends the bytes after what waits; what the socket does not take is buffered.
  bool SendOrBufferLocked(const char* data, size_t size) REQUIRES(lock_);
  bool SendWhileWritableLocked(const char* data, size_t size, size_t& sent) REQUIRES(lock_);
  void NoteSentLocked(uint64_t count) REQUIRES(lock_);
  // Recomputes the loop's watch; true when it changed.
  bool DecideLocked() REQUIRES(lock_);
  // The wake of NotifyWhenWritable when it is due.
  std::function<void()> TakeWakeLocked() REQUIRES(lock_);
  // Off the loop: the writer sends its own frame, waiting for room without the lock.
  bool SendDirect(const std::string* pieces, size_t pieceCount) EXCLUDES(lock_);
  // Off the loop: waits until the bytes up to position have left, sending them on itself.
  bool AwaitSent(uint64_t position) EXCLUDES(lock_);
  bool TrySendLocked(const std::string& frame) REQUIRES(lock_);
  // Sends frames held back as far as the socket takes them; answers whether anything still
  // waits (changed: the loop's watch must change).
  bool SendHeldAndCheckPending(bool& changed) EXCLUDES(lock_);
  // Bytes sent since the queue had queued position bytes; errno is kept.
  uint64_t SentSince(uint64_t position) const;
  // Tells the owner of a change decided on the loop, or on another thread.
  void ReportInLoop(bool changed);
  void Report(bool changed);

  ConnectionIo& io_;
  IOwner& owner_;
  TransportCounters* counters_ = &TransportCounters::Unowned();

  mutable AnnotatedMutex lock_;
  std::string buffer_ GUARDED_BY(lock_);
  // Bytes of buffer_ already sent.
  size_t sent_ GUARDED_BY(lock_) = 0;
  // Bytes ever queued, so that a writer knows where its frame ends.
  uint64_t queued_ GUARDED_BY(lock_) = 0;
  // Bytes ever sent; added to under the lock, read without it by waiting writers.
  std::atomic<uint64_t> sentTotal_{0};
  // The buffer holds frames written on the loop this turn that have not been tried yet.
  bool held_ GUARDED_BY(lock_) = false;
  // A writer off the loop is sending a frame from its own bytes.
  bool directFrame_ GUARDED_BY(lock_) = false;
  // Writers off the loop waiting for their frames to leave: they send the buffer on.
  int waitingWriters_ GUARDED_BY(lock_) = 0;
  std::function<void()> writableWake_ GUARDED_BY(lock_);
  bool failed_ GUARDED_BY(lock_) = false;
  bool closed_ GUARDED_BY(lock_) = false;
  bool onLoop_ GUARDED_BY(lock_) = false;
  Interest wanted_ GUARDED_BY(lock_);
};

}  // namespace quorvel
