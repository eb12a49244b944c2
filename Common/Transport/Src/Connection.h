#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "AnnotatedMutex.h"
#include "ConnectionIo.h"
#include "ConnectionReader.h"
#include "DataStream.h"
#include "EventLoop.h"
#include "EventLoopPool.h"
#include "IConnectionOwner.h"
#include "INotificationSink.h"
#include "KeepAlive.h"
#include "LogSite.h"
#include "LoopChannel.h"
#include "OutputQueue.h"
#include "RefCount.h"
#include "Result.h"
#include "TransportCounters.h"
#include "Uuid.h"

namespace quorvel {

// One TCP connection of a transport, plain or TLS, from either end. NetworkTransportImpl
// names this class as its nested Connection.
//
// Four parts, split by who runs them:
// - Setting up (ConnectionSetup): the connecting side's Initialize connects, reads the
//   accepting side's handshake and runs TLS on the caller's thread, within its time limit.
//   The accepting side's BeginAccept adds the connection to its owner and sends the handshake;
//   its TLS handshake then runs on the loop, driven by readiness, within 5000 ms, so that no
//   thread waits for a silent peer.
// - The loop's part (this class): once set up, the connection lives on one event loop
//   (SetEventLoop; one of the process's loops otherwise). Its input (ConnectionReader) reads
//   what the socket has, cuts it into messages by the receive mode fixed at construction,
//   answers the keep-alive messages itself (KeepAlive) and hands every other message to the
//   notification sink, on the loop thread. An accepted connection announces itself to the
//   sink (OnAccepted) before it reads. A connection that ends (peer closed, error, keep-alive
//   expired, idle purge) reports the closed event once and asks its owner to delete it; it
//   never reopens.
// - The output (OutputQueue): the only part any thread may call. Each write says where it
//   comes from: WriteInLoop, on the connection's own loop (a reply written while one of its
//   messages is delivered), buffers the frame and never waits for the peer; WriteAndWait and
//   WriteText, on any other thread, return once the frame has left. A peer that stops reading
//   its replies stops being read (read back-pressure) until it catches up.
// - Reading on a caller's thread (ReadOnThisThread, done by ConnectionReader): a thread about
//   to wait for an answer on a plain connection that this end opened may take the reading
//   over from the loop while it waits, so that the answer wakes only that thread. The loop
//   gets the reading back, and any input left, when it is done.
//
// Thread-safety: Initialize and BeginAccept run once, on the creating thread. WriteInLoop on
// the connection's loop only; WriteAndWait, WriteText and ReadOnThisThread on any thread but
// that loop; ReadyForWrite, NotifyWhenWritable, SetKeepAlive and SetConnectionSocketDscp on
// any thread once set up. PurgeIfIdle and the last Release run on the owner's thread (or any
// one controlling thread), never on the loop. ConnectionId and PeerIpv4 are stable once
// Initialize or BeginAccept has returned.
//
// Lifetime: created with count 1; the owner holds the long-lived reference. The destructor
// takes the connection off its loop (waiting for a notification in progress), closes the
// socket if still open (reporting the closed event) and frees the TLS session. Nothing posted
// to the loop for the connection runs after it has left the loop.
//
// Process-wide effect: building the first connection makes the process ignore SIGPIPE, so
// that writing to a peer that has gone fails the write instead of ending the process.
class Connection : public IRefCountImpl,
                   private EventLoop::IHandler,
                   private OutputQueue::IOwner,
                   private ConnectionReader::IOwner,
                   private KeepAlive::IConnection {
 public:
  // How an accepting set-up ended: S_OK once the connection reads, E_FAILED otherwise (the
  // connection has then closed, reported its closed event and asked to be deleted).
  using SetUpDone = std::function<void(const UUID& connectionId, Result setUp)>;

  // owner: receives AddConnection/DeleteConnection; no reference held, must outlive this.
  // notificationSink: receives messages and events; one reference held (may be null).
  // useMessageFraming: receive binary frames. useTransportHeader: send the handshake when
  // accepting and prefix text frames. Neither flag: receive raw data.
  Connection(IConnectionOwner* owner, INotificationSink* notificationSink, bool useMessageFraming,
             bool useTransportHeader);

  // The loop the connection will run on; must outlive the connection's time on it. Call
  // before Initialize or BeginAccept.
  void SetEventLoop(EventLoop* loop) { channel_.SetLoop(loop); }
  // Where the connection counts its bytes, keep-alive expiries and pauses; must outlive it.
  // Call before Initialize or BeginAccept.
  void SetCounters(TransportCounters* counters) {
    counters_ = counters;
    output_.SetCounters(counters);
    reader_.SetCounters(counters);
  }

  // Connecting side: connects to ipv4:port (host byte order; ipv4 0 means this host), waits
  // at most timeoutMs (0: 5000) for the handshake, then runs TLS when the accepting side
  // announced it and tlsContext is given (the TLS handshake has the same time limit).
  // idOut is left untouched: read ConnectionId() after success. Does not add the connection
  // to its owner. S_OK, E_PROTOCOLVERSION (handshake of another version) or E_FAILED; a
  // failure leaves the socket closed without a closed event.
  Result Initialize(uint32_t ipv4, uint16_t port, UUID& idOut, uint32_t timeoutMs,
                    SSL_CTX* tlsContext);
  // Accepting side: takes ownership of the accepted socket, gives the connection a new
  // identifier, adds it to the owner and sends the handshake when useTransportHeader. With
  // useTls the TLS handshake then runs on the loop, and done hears of its outcome there;
  // otherwise the connection reads at once and done is called before this returns. E_FAILED
  // when the set-up failed before it could go on (done is not called then): the socket is
  // closed, the closed event reported and DeleteConnection asked for.
  Result BeginAccept(int acceptedSocket, SSL_CTX* tlsContext, bool useTls, SetUpDone done);
  // BeginAccept, then waits for the outcome of the TLS handshake: S_OK or E_FAILED.
  Result Initialize(int acceptedSocket, SSL_CTX* tlsContext, bool useTls);

  // Writes one binary frame whose body is the streams' remaining bytes, in order (the streams
  // keep their read positions). timeoutMs: how long to wait for the socket to become writable
  // first (0: no such wait). S_OK; E_FAILED when the body would exceed 100 MiB (nothing sent);
  // E_NOTWRITABLE when the socket did not become writable in time; E_WRITEFAILED when the
  // frame could not be sent whole (or buffered).
  //
  // On the connection's own loop: S_OK once the frame is buffered; the loop never waits for
  // the peer, so a writability wait only looks once.
  Result WriteInLoop(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
                     uint32_t count, uint32_t timeoutMs);
  // On any other thread: S_OK once the frame has left.
  Result WriteAndWait(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
                      uint32_t count, uint32_t timeoutMs);
  // On any thread but the loop: sends the stream's remaining bytes as one text frame
  // ("QRVMSG:" first when useTransportHeader); the text must end with ';'. Results as
  // WriteAndWait.
  Result WriteText(const UUID& logId, IDataStream* text, uint32_t timeoutMs);
  // Whether the socket can take data now: nothing waits in the output buffer and the socket
  // has room. Waits for a writer in progress, not for the peer.
  bool ReadyForWrite() { return output_.ReadyForWrite(); }
  // Calls wake once when the connection can take data again (ReadyForWrite would answer
  // true) or has ended; it replaces a wake still waiting, which is dropped unmade. Any
  // thread.
  void NotifyWhenWritable(std::function<void()> wake) {
    output_.NotifyWhenWritable(std::move(wake));
  }
  // Any thread but the connection's loop, for a thread that would otherwise sleep until an
  // answer comes: the loop stops reading the connection; send runs (it sends the request;
  // false when nothing was sent); then this thread reads, handing each message to the sink
  // here, until done() holds, the deadline passes or the connection's input ends; then the
  // loop reads again, and meets whatever this thread left (the peer's end included). False,
  // with send not run, when the connection cannot be read here now: it is TLS, unframed,
  // accepted, watched by keep-alive, paused, closing, or its loop is reading it.
  using Send = ConnectionReader::Send;
  bool ReadOnThisThread(const Send& send, const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline);
  // Marks the socket's outgoing traffic with the DSCP value (QOSWrapper::SetDSCP's result).
  Result SetConnectionSocketDscp(uint32_t dscp);

  // Switches keep-alive on for both ends: stores the values (they take effect at once) and
  // sends them to the peer, whose pings then start this end's keep-alive. timeoutMs 0:
  // nothing expires. S_OK, or E_FAILED when the configuration could not be sent (the local
  // values stay set).
  Result SetKeepAlive(uint32_t pingIntervalMs, uint32_t timeoutMs);

  // The idle safety check, called by the owner every 30 s: a connection that keep-alive
  // does not watch and that has made no binary-frame progress for more than 5 minutes
  // (NowUtcMs) is stopped, closed (closed event) and handed to DeleteConnection.
  void PurgeIfIdle();

  const UUID& ConnectionId() const { return connectionId_; }
  IConnectionOwner* Owner() const { return owner_; }
  // The connection whose message this thread is delivering right now (null when none): a
  // reply written during the delivery goes straight to it with WriteInLoop, without a lookup.
  static Connection* Dispatching() { return dispatching_; }
  // Whether the owner's table holds this connection; set and cleared by the owner, under
  // its table's lock, so that a write through Dispatching() answers as a lookup would.
  bool IsListed() const { return listed_.load(std::memory_order_acquire); }
  void SetListed(bool listed) { listed_.store(listed, std::memory_order_release); }
  // The peer's IPv4 address in host byte order (0 when unknown).
  uint32_t PeerIpv4() const { return peerIpv4_.load(); }
  bool IsOpen() const { return io_.IsOpen(); }
  // Bytes waiting in the output buffer; for reports and tests.
  size_t UnsentBytes() const { return output_.Unsent(); }

  // Tests shorten the keep-alive period (100 ms): expiry counts silent periods of this
  // length. Call before Initialize.
  void SetReadWaitForTesting(uint32_t readWaitMs) { keepAlive_.SetPeriodForTesting(readWaitMs); }
  // Tests run the hook on the releasing thread once the connection has left its loop and
  // before it closes: a releasing thread held up there shows whether the loop still runs
  // anything for the connection, which would find it open.
  void SetLeftLoopHookForTesting(std::function<void()> hook) {
    leftLoopHookForTesting_ = std::move(hook);
  }

 protected:
  ~Connection() override;

 private:
  // Accepting side.
  Result FailAccepted();
  // On the loop: the accepting TLS handshake goes on as far as the peer lets it.
  void ContinueTlsHandshakeInLoop();
  void FinishTlsHandshakeInLoop(Result result, int sslError);
  // The connection is set up: it announces itself to the sink and reads.
  void AcceptedInLoop();

  // Joining and leaving the loop.
  // Hands the connection to its loop, which starts watching the socket.
  bool JoinLoop();
  void WatchInLoop();
  // From another thread: returns once the loop will never call the connection again.
  void LeaveLoop();
  void LeaveLoopInLoop();

  // On the loop.
  void OnEvents(uint32_t events) override;
  void OnTurnEnd() override;
  // The events the loop watches the socket for, as the output queue wants them.
  uint32_t WatchedEvents(const OutputQueue::Interest& interest) const;

  // OutputQueue::IOwner.
  void InterestChangedInLoop() override;
  void PostInterestChange() override;
  void CallAtTurnEndInLoop() override { channel_.AskForTurnEndInLoop(); }

  // ConnectionReader::IOwner.
  void DeliverMessage(const UUID& messageType, IDataStream* payload, bool fromLoop) override;
  void InputEndedInLoop() override { EndConnectionInLoop(); }
  bool StillListed() const override { return IsListed(); }

  // KeepAlive::IConnection.
  bool TrySendPingInLoop() override;
  void ExpireInLoop() override;

  // Closing: once, from the loop or from another thread. Frames held back still leave, the
  // socket is shut down, the connection leaves its loop, the socket is closed and the closed
  // event reported.
  void CloseInLoop();
  void Close();
  bool BeginClosing();
  void FinishClosing();
  // Closes the socket and asks the owner to delete this connection.
  void EndConnectionInLoop();
  void EndConnection();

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

  // The process's loops, held by a connection made outside any transport (whose owner holds
  // them otherwise); let go last.
  std::shared_ptr<EventLoopPool> ownLoops_;
  const bool useMessageFraming_;
  const bool useTransportHeader_;
  std::atomic<bool> listed_{false};
  IConnectionOwner* const owner_;
  RefPtr<INotificationSink> notificationSink_;
  UUID connectionId_;
  ConnectionIo io_;
  OutputQueue output_{io_, *this};
  KeepAlive keepAlive_{*this, connectionId_};
  LoopChannel channel_{*this};
  TransportCounters* counters_ = &TransportCounters::Unowned();
  std::atomic<uint32_t> peerIpv4_{0};
  ConnectionReader reader_;
  bool initialized_ = false;

  // The accepting TLS handshake under way on the loop, and who hears of its end.
  bool tlsHandshaking_ = false;
  SetUpDone setUpDone_;

  // Set by Initialize: this end opened the connection.
  bool connecting_ = false;

  // The loop's state.
  EventLoop::TimerId setUpTimer_ = 0;

  std::function<void()> leftLoopHookForTesting_;
};

}  // namespace quorvel
