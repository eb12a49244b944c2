#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ConnectionIo.h"
#include "CriticalSection.h"
#include "DataStream.h"
#include "Event.h"
#include "EventLoop.h"
#include "FrameReader.h"
#include "IConnectionOwner.h"
#include "INotificationSink.h"
#include "RefCount.h"
#include "Result.h"
#include "TransportCounters.h"
#include "Uuid.h"

namespace quorvel {

// One TCP connection of a transport, plain or TLS, from either end. NetworkTransportImpl
// names this class as its nested Connection.
//
// The connecting side builds one and calls the client form of Initialize, which reads the
// accepting side's handshake; the listener builds one per accepted socket and calls the
// accepted-socket form, which adds the connection to its owner and sends the handshake.
// After a successful Initialize the connection lives on one event loop (SetEventLoop; one
// shared fallback loop otherwise): the loop reads what the socket has, cuts it into
// messages by the receive mode fixed at construction, answers the keep-alive messages
// itself and hands every other message to the notification sink, on the loop thread. An
// accepted connection announces itself to the sink (OnAccepted) before it reads. A
// connection that ends (peer closed, error, keep-alive expired, idle purge) reports the
// closed event once and asks its owner to delete it; it never reopens.
//
// Writing: a frame is handed to the socket at once by the writing thread, under the write
// lock, which is held only while bytes are copied, never while waiting for the peer; what
// the socket does not take waits in the connection's output buffer, which the loop sends
// on as the socket takes more. Frames leave whole and never interleave. A writer on any
// other thread than the loop returns once its frame has left (as it always has); the loop
// itself never waits for the peer: a frame it writes is reported sent once it is buffered.
// The loop holds the frames it writes back until the end of its turn (EventLoop), so that
// the replies to what one turn read leave together; anything that needs the socket's state
// first (a writer elsewhere, a wait for room, the close) sends them at once.
// Keep-alive pings and expiry run on loop timers, by deadline.
//
// Thread-safety: Initialize runs once, on the creating thread. Write, WriteText,
// ReadyForWrite, SetKeepAlive and SetConnectionSocketDscp may be called from any thread
// once initialised. PurgeIfIdle and the last Release run on the owner's thread (or any one
// controlling thread), never on the loop inside one of this connection's notifications.
// ConnectionId and PeerIpv4 are stable once Initialize has returned.
//
// Lifetime: created with count 1; the owner holds the long-lived reference. The destructor
// takes the connection off its loop (waiting for a notification in progress), closes the
// socket if still open (reporting the closed event) and frees the TLS session.
//
// Process-wide effect: building the first connection makes the process ignore SIGPIPE, so
// that writing to a peer that has gone fails the write instead of ending the process.
class Connection : public IRefCountImpl, private EventLoop::IHandler {
 public:
  // owner: receives AddConnection/DeleteConnection; no reference held, must outlive this.
  // notificationSink: receives messages and events; one reference held (may be null).
  // useMessageFraming: receive binary frames. useTransportHeader: send the handshake when
  // accepting and prefix text frames. Neither flag: receive raw data.
  Connection(IConnectionOwner* owner, INotificationSink* notificationSink, bool useMessageFraming,
             bool useTransportHeader);

  // The loop the connection will run on; must outlive the connection's time on it. Call
  // before Initialize.
  void SetEventLoop(EventLoop* loop) { loop_ = loop; }
  // Where the connection counts its bytes and keep-alive expiries; must outlive it. Call
  // before Initialize.
  void SetCounters(TransportCounters* counters) { counters_ = counters; }

  // Connecting side: connects to ipv4:port (host byte order; ipv4 0 means this host), waits
  // at most timeoutMs (0: 5000) for the handshake, then runs TLS when the accepting side
  // announced it and tlsContext is given (the TLS handshake has the same time limit).
  // idOut is left untouched: read ConnectionId() after success. Does not add the connection
  // to its owner. S_OK, E_PROTOCOLVERSION (handshake of another version) or E_FAILED; a
  // failure leaves the socket closed without a closed event.
  Result Initialize(uint32_t ipv4, uint16_t port, UUID& idOut, uint32_t timeoutMs,
                    SSL_CTX* tlsContext);
  // Accepting side: takes ownership of the accepted socket, gives the connection a new
  // identifier, adds it to the owner, sends the handshake when useTransportHeader, and runs
  // the TLS handshake when useTls (at most 5000 ms). S_OK or E_FAILED; after a failure the
  // socket is closed, the closed event reported and DeleteConnection asked for.
  Result Initialize(int acceptedSocket, SSL_CTX* tlsContext, bool useTls);

  // Sends one binary frame whose body is the streams' remaining bytes, in order (the
  // streams keep their read positions). timeoutMs: how long to wait for the socket to become
  // writable first (0: no such wait). S_OK; E_FAILED when the body would exceed 100 MiB
  // (nothing sent); E_NOTWRITABLE when the socket did not become writable in time;
  // E_WRITEFAILED when the frame could not be sent whole (or, on the loop, buffered).
  Result Write(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
               uint32_t count, uint32_t timeoutMs);
  // Sends the stream's remaining bytes as one text frame ("QRVMSG:" first when
  // useTransportHeader); the text must end with ';'. Results as Write.
  Result WriteText(const UUID& logId, IDataStream* text, uint32_t timeoutMs);
  // Whether the socket can take data now: nothing waits in the output buffer and the socket
  // has room. Waits for a writer in progress, not for the peer.
  bool ReadyForWrite();
  // Calls wake once when the connection can take data again (ReadyForWrite would answer
  // true) or has ended; it replaces a wake still waiting, which is dropped unmade. Any
  // thread.
  void NotifyWhenWritable(std::function<void()> wake);
  // Marks the socket's outgoing traffic with the DSCP value (QOSWrapper::SetDSCP's result).
  Result SetConnectionSocketDscp(uint32_t dscp);

  // Switches keep-alive on for both ends: stores the values and sends them to the peer,
  // whose pings then start this end's keep-alive. timeoutMs 0: nothing expires. S_OK, or
  // E_FAILED when the configuration could not be sent (the local values stay set).
  Result SetKeepAlive(uint32_t pingIntervalMs, uint32_t timeoutMs);

  // The idle safety check, called by the owner every 30 s: a connection that keep-alive
  // does not watch and that has made no binary-frame progress for more than 5 minutes
  // (NowUtcMs) is stopped, closed (closed event) and handed to DeleteConnection.
  void PurgeIfIdle();

  const UUID& ConnectionId() const { return connectionId_; }
  IConnectionOwner* Owner() const { return owner_; }
  // The connection whose message this thread is delivering right now (null when none): a
  // reply written during the delivery can go straight to it, without a lookup.
  static Connection* Dispatching() { return dispatching_; }
  // Whether the owner's table holds this connection; set and cleared by the owner, under
  // its table's lock, so that a write through Dispatching() answers as a lookup would.
  bool IsListed() const { return listed_.load(std::memory_order_acquire); }
  void SetListed(bool listed) { listed_.store(listed, std::memory_order_release); }
  // The peer's IPv4 address in host byte order (0 when unknown).
  uint32_t PeerIpv4() const { return peerIpv4_.load(); }
  bool IsOpen() const { return io_.IsOpen(); }

  // Tests shorten the keep-alive period (100 ms): expiry counts silent periods of this
  // length. Call before Initialize.
  void SetReadWaitForTesting(uint32_t readWaitMs) { silentPeriodMs_ = readWaitMs; }

 protected:
  ~Connection() override;

 private:
  // Connecting side.
  // Opens the socket and connects; S_OK once the accepting side's first bytes are there.
  Result ConnectAndAwaitHandshake(uint32_t ipv4, uint16_t port, uint32_t timeoutMs);
  // Reads and checks the accepting side's handshake; sets the identifier and whether TLS
  // was announced. E_PROTOCOLVERSION when it is not this protocol version.
  Result ReadHandshake(uint32_t timeoutMs, bool& announcedTls);
  Result StartClientTls(SSL_CTX* tlsContext, uint32_t timeoutMs);
  Result FailClientInitialize(Result result);
  // Accepting side.
  bool SendHandshake(bool useTls);
  Result FailAcceptedInitialize();

  // Joining and leaving the loop.
  // Hands the connection to its loop, which starts watching the socket.
  bool StartReading();
  void WatchInLoop();
  // Takes the connection off its loop: returns once the loop will never call it again.
  void LeaveLoop();
  void LeaveLoopInLoop();

  // On the loop.
  void OnEvents(uint32_t events) override;
  void OnTurnEnd() override;
  // A binary connection's first receive of the turn, made before the turn's deliveries; its
  // whole frames are announced to the sink meanwhile. ReceiveAvailable goes on from it.
  void ReadAhead(uint32_t events) override;
  // Receives and delivers until the socket is empty or the turn's share of receives is
  // spent. peerHungUp: the events reported the peer's shutdown or an error, so receiving
  // goes on past a short receive to meet it.
  void ReceiveAvailable(bool peerHungUp);
  // Receives into the reader's space (room: its size) and commits what came.
  int32_t ReceiveIntoReader(int32_t& room);
  // Gives the reader's large buffers back once no byte has arrived for a while.
  void ScheduleReleaseInLoop();
  void ReceiveRaw();
  // Hands up every complete message of the bytes received so far.
  void DeliverBuffered();
  void Dispatch();
  void NotifyData(const UUID& messageType, IDataStream* payload);
  // Ends the connection after a receive found the peer gone (0) or failed (-1).
  void EndAfterReceive(int32_t result);
  // Closes the socket and asks the owner to delete this connection.
  void EndConnection();

  // Keep-alive, on the loop.
  void StartKeepAliveInLoop();
  // Something arrived from the peer: the keep-alive silence starts again.
  void NoteHeardInLoop();
  void ScheduleKeepAliveInLoop();
  void OnKeepAliveTimer();
  // Sends a ping unless a writer holds the lock or the socket has no room. True when sent.
  bool TrySendPing();

  // Writing. Sends (or buffers) the frame's pieces in order; off the loop, waits until they
  // have left. False when the frame could not go whole (errno set; sentOfFrame: how many of
  // its bytes left).
  bool SendFrame(const std::string* pieces, size_t pieceCount, uint64_t& sentOfFrame);
  // The writability wait of a write with a time limit: 1 once nothing waits in the output
  // buffer and the socket has room, 0 when time ran out, -1 when poll failed. The loop
  // looks without waiting.
  int WaitForRoom(uint32_t timeoutMs);
  // Under the write lock: sends what the output buffer holds, then the bytes; buffers what
  // the socket does not take. False on a socket failure (errno set).
  bool SendOrBufferLocked(const char* data, size_t size);
  // On the loop, under the write lock: keeps the frame in the output buffer until the turn
  // ends, when nothing but frames held back this turn waits there. False when it cannot be.
  bool HoldBackLocked(const std::string* pieces, size_t pieceCount, size_t size);
  // On the loop: builds a whole frame of the streams' unread bytes right in the output
  // buffer, held back as above. False, with nothing written, when it cannot be held back.
  bool HoldBackFrame(const UUID& messageType, uint32_t bodyLength, IDataStream* const* streams,
                     uint32_t count);
  // Under the write lock: whether a frame of size bytes may wait for the turn's end.
  bool MayHoldBackLocked(size_t size) const;
  // Under the write lock: counts a frame of size bytes just held back, and asks for the end.
  void NoteHeldBackLocked(size_t size);
  // Under the write lock: sends from the output buffer (unless a direct frame is under way),
  // frames held back included. False on a socket failure.
  bool FlushLocked();
  // Sends data[sent, size) until the socket would block, advancing sent; false (and the
  // connection marked failed) on a send error.
  bool SendWhileWritableLocked(const char* data, size_t size, size_t& sent);
  // Counts bytes the socket took; under the write lock.
  void NoteSentLocked(uint64_t count);
  // Off the loop, for a frame that nothing waits before: sends the pieces from the writer's
  // own bytes, taking the lock for each attempt and waiting for room without it. Other
  // frames queue behind it meanwhile. False when it could not go whole.
  bool SendDirect(const std::string* pieces, size_t pieceCount);
  // Asks the loop to watch for room (or stop watching) as the output buffer fills or
  // empties. Under the write lock.
  void UpdateWriteInterestLocked();
  void ApplyWriteInterestInLoop();
  // The socket may still hold bytes that the loop will not be told of again: has it report
  // them on its next wait.
  void AskToBeReportedAgainInLoop();
  // The wake of NotifyWhenWritable when it is due: room with nothing waiting, or the end.
  std::function<void()> TakeWritableWakeLocked(bool ended);
  // Off the loop: waits until the output buffer's bytes up to position have left. False
  // when the connection closed or failed first.
  bool AwaitSent(uint64_t position);

  // Closes the socket once: takes the connection off its loop, shuts the socket down,
  // closes it and reports the closed event. Safe to call again.
  void CloseSocket();

  // Makes a connection the thread's current delivery for a scope, however the scope ends. A
  // sink may deliver another connection's message from within this one (a test's loopback):
  // the outer delivery is current again afterwards.
  class DispatchScope {
   public:
    explicit DispatchScope(Connection* connection)
        : outer_(std::exchange(dispatching_, connection)) {}
    ~DispatchScope() { dispatching_ = outer_; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

   private:
    Connection* const outer_;
  };
  static thread_local Connection* dispatching_;

  const bool useMessageFraming_;
  const bool useTransportHeader_;
  std::atomic<bool> listed_{false};
  std::atomic<uint32_t> pingInterval_{0};
  std::atomic<uint32_t> keepAliveTimeout_{0};
  IConnectionOwner* const owner_;
  RefPtr<INotificationSink> notificationSink_;
  UUID connectionId_;
  ConnectionIo io_;
  EventLoop* loop_ = nullptr;
  TransportCounters* counters_ = &TransportCounters::Unowned();
  // Set once the connection was handed to its loop; cleared when it left.
  std::atomic<bool> onLoop_{false};
  bool everOnLoop_ = false;  // guarded by writeLock_ (set once, before the loop runs it)
  // Serialises writers so that each frame leaves whole; guards the output buffer.
  CriticalSection writeLock_;
  std::string output_;               // guarded by writeLock_
  size_t outputSent_ = 0;            // bytes of output_ already sent; guarded by writeLock_
  // Bytes ever handed to the connection and ever sent, for writers waiting for theirs.
  uint64_t bytesQueued_ = 0;         // guarded by writeLock_
  std::atomic<uint64_t> bytesSent_{0};
  bool writeInterest_ = false;       // guarded by writeLock_
  // Writers off the loop waiting for their frames to leave; they send the buffer on.
  int waitingWriters_ = 0;           // guarded by writeLock_
  // A writer off the loop is sending a frame from its own bytes (SendDirect).
  bool directFrame_ = false;         // guarded by writeLock_
  // Made once the connection takes data again (NotifyWhenWritable).
  std::function<void()> writableWake_;  // guarded by writeLock_
  bool writeFailed_ = false;         // guarded by writeLock_
  // The output buffer holds frames the loop wrote this turn and has not tried to send yet.
  bool heldBack_ = false;            // guarded by writeLock_
  std::atomic<uint32_t> peerIpv4_{0};
  bool initialized_ = false;
  bool accepted_ = false;
  uint32_t silentPeriodMs_ = 100;
  // Loop's state.
  bool watching_ = false;
  bool watchingWrites_ = false;
  bool turnEndAsked_ = false;
  std::atomic<bool> keepAliveActive_{false};
  EventLoop::TimerId keepAliveTimer_ = 0;
  EventLoop::TimerId releaseTimer_ = 0;
  uint64_t bytesReceived_ = 0;
  // The receive ReadAhead made, its bytes committed to the reader, not yet gone on from.
  struct ReceivedAhead {
    int32_t result = 0;
    int32_t room = 0;
    int error = 0;
  };
  std::optional<ReceivedAhead> receivedAhead_;
  uint64_t nextPingAt_ = 0;
  uint64_t silentSince_ = 0;
  bool warned_ = false;
  std::atomic<uint64_t> lastActivityTime_;
  FrameReader reader_;
  std::vector<uint8_t> rawUnit_;
};

}  // namespace quorvel
