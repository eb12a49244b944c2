#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "ConnectionIo.h"
#include "DataStream.h"
#include "EventLoop.h"
#include "FrameReader.h"
#include "KeepAlive.h"
#include "LoopChannel.h"
#include "TransportCounters.h"
#include "Uuid.h"

namespace quorvel {

// The incoming side of one connection: receives what the socket has, cuts it into messages by
// the receive mode fixed at construction (binary frames, text frames, or raw units when
// neither framing nor the transport header is used), answers the keep-alive messages through
// KeepAlive and hands every other message to its owner for the notification sink.
//
// The loop reads the socket as its readiness is reported, until it is empty, the turn's share
// of receives is spent or reading pauses: the output queue pauses reading while the peer does
// not take its replies (read back-pressure), and only the peer's end is met meanwhile. A
// thread about to wait for an answer may take the reading over while it waits
// (ReadOnThisThread); the loop skips its reading until that thread is done, then meets what
// is left.
//
// Thread-safety: the ...InLoop operations run on the connection's loop only; ReadOnThisThread
// on any thread but that loop; LastActivityMs and FrameState on any thread; SetCounters before
// the connection joins its loop. Whoever reads (the loop, or a thread in ReadOnThisThread)
// holds the read lock, so the frame reader and the delivery have one thread at a time.
class ConnectionReader {
 public:
  // The connection that owns the reader.
  class IOwner {
   public:
    // A complete message for the sink: the loop delivers it (fromLoop), or a thread in
    // ReadOnThisThread does. Text frames and raw units have the nil type.
    virtual void DeliverMessage(const UUID& messageType, IDataStream* payload, bool fromLoop) = 0;
    // On the loop: a receive found the peer gone or failed; the connection ends.
    virtual void InputEndedInLoop() = 0;
    // Whether the owner's table still lists the connection; a thread reading here stops once
    // it does not.
    virtual bool StillListed() const = 0;

   protected:
    ~IOwner() = default;
  };

  // Sends a request before a thread reads here; false when nothing was sent.
  using Send = std::function<bool()>;

  // io, channel, keepAlive, connectionId (named in the log lines) and peerIpv4 (which raw
  // units carry first) belong to the owner and must outlive the reader. useMessageFraming:
  // binary frames. useTransportHeader: text frames when not binary. Neither flag: raw units.
  ConnectionReader(IOwner& owner, ConnectionIo& io, LoopChannel& channel, KeepAlive& keepAlive,
                   const UUID& connectionId, const std::atomic<uint32_t>& peerIpv4,
                   bool useMessageFraming, bool useTransportHeader);
  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;

  // Where the reader counts its bytes and pauses; must outlive it.
  void SetCounters(TransportCounters* counters) { counters_ = counters; }

  // On the loop: the socket reported events; what they announce is received and delivered,
  // unless reading is paused or a thread reads here.
  void OnEventsInLoop(uint32_t events);
  // On the loop: reading pauses (paused) or goes on, as the output queue wants. True when it
  // goes on after a pause.
  bool PauseInLoop(bool paused);
  // On the loop, once reading goes on again: decrypted bytes that the socket will not report
  // are read at the turn's end.
  void RereadBufferedInLoop();
  // On the loop, at the turn's end: whether a read was asked for then; each request answers
  // once.
  bool TakeRereadInLoop() { return std::exchange(rereadAsked_, false); }
  // On the loop, as the connection leaves it: no timer of the reader runs and no read waits
  // for the turn's end.
  void StopInLoop();

  // Any thread but the loop, once the owner has found that the connection may be read here:
  // the loop stops reading; send runs; then this thread reads, delivering each message here,
  // until done() holds, the deadline passes, the owner no longer lists the connection or its
  // input ends; then the loop reads again. False, with send not run, when reading is paused,
  // the connection is closing or the loop is reading it.
  bool ReadOnThisThread(const Send& send, const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline);

  // When binary-frame progress was last made (NowUtcMs; construction until then).
  uint64_t LastActivityMs() const { return lastActivityTime_.load(); }
  // The binary frame reader's state, for log lines.
  uint32_t FrameState() const { return frames_.State(); }

 private:
  // Receives and delivers until the socket is empty, the turn's share of receives is spent or
  // reading pauses. peerHungUp: the events reported the peer's shutdown or an error, so
  // receiving goes on past a short receive to meet it.
  void ReceiveAvailableInLoop(bool peerHungUp);
  // Receives into the frame reader's space (room: its size) and commits what came.
  int32_t ReceiveIntoReader(int32_t& room);
  // Gives the frame reader's large buffers back once no byte has arrived for a while.
  void ScheduleReleaseInLoop();
  void ReceiveRawInLoop();
  // Hands up every complete message of the bytes received so far.
  void DeliverBuffered();
  void Dispatch();
  // Runs a keep-alive message's handling on the loop: here, or posted there when another
  // thread is reading.
  void OnKeepAliveMessage(const std::function<void()>& handleInLoop);
  void NotifyData(const UUID& messageType, IDataStream* payload);
  // ReadOnThisThread's reading, with readLock_ held and the loop's input suspended.
  void ReadUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  // Ends the connection after a receive found the peer gone (0) or failed (-1).
  void EndAfterReceiveInLoop(int32_t result);

  IOwner& owner_;
  ConnectionIo& io_;
  LoopChannel& channel_;
  KeepAlive& keepAlive_;
  const UUID& connectionId_;
  const std::atomic<uint32_t>& peerIpv4_;
  const bool useMessageFraming_;
  const bool raw_;
  TransportCounters* counters_ = &TransportCounters::Unowned();

  // Held by whichever thread reads the socket into frames_ and delivers from it: the loop,
  // which skips a turn's reading while it is taken, or a thread in ReadOnThisThread.
  std::mutex readLock_;
  // A thread in ReadOnThisThread delivers; guarded by readLock_.
  bool readingElsewhere_ = false;

  // The loop's state (written on the loop; ReadOnThisThread reads readsPaused_).
  std::atomic<bool> readsPaused_{false};
  // The TLS session holds decrypted bytes that the socket will not report: read them at the
  // turn's end.
  bool rereadAsked_ = false;
  EventLoop::TimerId releaseTimer_ = 0;
  uint64_t bytesReceived_ = 0;
  // Read by the idle purge on another thread.
  std::atomic<uint64_t> lastActivityTime_;
  FrameReader frames_;
  std::vector<uint8_t> rawUnit_;
};

}  // namespace quorvel
