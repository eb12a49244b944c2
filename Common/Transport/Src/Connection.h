#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "ConnectionIo.h"
#include "CriticalSection.h"
#include "DataStream.h"
#include "Event.h"
#include "FrameReader.h"
#include "IConnectionOwner.h"
#include "INotificationSink.h"
#include "RefCount.h"
#include "Result.h"
#include "ThreadImpl.h"
#include "Uuid.h"

namespace quorvel {

// One TCP connection of a transport, plain or TLS, from either end. NetworkTransportImpl
// names this class as its nested Connection.
//
// The connecting side builds one and calls the client form of Initialize, which reads the
// accepting side's handshake; the listener builds one per accepted socket and calls the
// accepted-socket form, which adds the connection to its owner and sends the handshake.
// After a successful Initialize the connection's read thread (this object's Thread) cuts
// the incoming bytes into messages by the receive mode fixed at construction, answers the
// keep-alive messages itself and hands every other message to the notification sink, on
// that thread; an accepted connection first announces itself to the sink there. A
// connection that ends (peer closed, error, keep-alive expired, idle purge) reports the
// closed event once and asks its owner to delete it; it never reopens.
//
// Writers (Write, WriteText, and the keep-alive thread's pings) hold the write lock for a
// whole frame: a frame leaves whole or is reported as failed, and frames never interleave.
//
// Thread-safety: Initialize runs once, on the creating thread, before the read thread
// exists. Write, WriteText, ReadyForWrite, SetKeepAlive and SetConnectionSocketDscp may be
// called from any thread once initialised. PurgeIfIdle and the last Release run on the
// owner's thread (or any one controlling thread), never on this connection's own threads.
// ConnectionId and PeerIpv4 are stable once Initialize has returned.
//
// Lifetime: created with count 1; the owner holds the long-lived reference. The destructor
// stops the read and keep-alive threads, closes the socket if still open (reporting the
// closed event) and frees the TLS session.
//
// Process-wide effect: building the first connection makes the process ignore SIGPIPE, so
// that writing to a peer that has gone fails the write instead of ending the process.
class Connection : public Thread, public IRefCountImpl {
 public:
  // owner: receives AddConnection/DeleteConnection; no reference held, must outlive this.
  // notificationSink: receives messages and events; one reference held (may be null).
  // useMessageFraming: receive binary frames. useTransportHeader: send the handshake when
  // accepting and prefix text frames. Neither flag: receive raw data.
  Connection(IConnectionOwner* owner, INotificationSink* notificationSink, bool useMessageFraming,
             bool useTransportHeader);

  // Connecting side: connects to ipv4:port (host byte order; ipv4 0 means this host), waits
  // at most timeoutMs (0: 5000) for the handshake, then runs TLS when the accepting side
  // announced it and tlsContext is given (the TLS handshake has the same time limit).
  // idOut is left untouched: read ConnectionId() after success. Does not add the connection
  // to its owner. S_OK, E_PROTOCOLVERSION (handshake of another version) or E_FAILED; a
  // failure leaves the socket closed without a closed event.
  Result Initialize(uint32_t ipv4, uint16_t port, UUID& idOut, uint32_t timeoutMs,
                    SSL_CTX* tlsContext);
  // Accepting side: takes ownership of the accepted socket, gives the connection a new
  // identifier, adds it to the owner (waits), sends the handshake when useTransportHeader,
  // and runs the TLS handshake when useTls (at most 5000 ms). S_OK or E_FAILED; after a
  // failure the socket is closed, the closed event reported and DeleteConnection queued.
  Result Initialize(int acceptedSocket, SSL_CTX* tlsContext, bool useTls);

  // Sends one binary frame whose body is the streams' remaining bytes, in order (the
  // streams keep their read positions). timeoutMs: how long to wait for the socket to become
  // writable first (0: no such wait). S_OK; E_FAILED when the body would exceed 100 MiB
  // (nothing sent); E_NOTWRITABLE when the socket did not become writable in time;
  // E_WRITEFAILED when the frame could not be sent whole.
  Result Write(const UUID& logId, const UUID& messageType, IDataStream* const* streams,
               uint32_t count, uint32_t timeoutMs);
  // Sends the stream's remaining bytes as one text frame ("QRVMSG:" first when
  // useTransportHeader); the text must end with ';'. Results as Write.
  Result WriteText(const UUID& logId, IDataStream* text, uint32_t timeoutMs);
  // Whether the socket can take data now; waits for a writer in progress, not for the peer.
  bool ReadyForWrite();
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
  // The peer's IPv4 address in host byte order (0 when unknown).
  uint32_t PeerIpv4() const { return peerIpv4_.load(); }
  bool IsOpen() const { return io_.IsOpen(); }

  // Tests shorten the read thread's wait (100 ms), which is also the tick of keep-alive
  // expiry. Call before Initialize.
  void SetReadWaitForTesting(uint32_t readWaitMs) { readWaitMs_ = readWaitMs; }

 protected:
  ~Connection() override;

  // An accepted connection announces itself (the sink's OnAccepted) from its read thread,
  // before it reads anything.
  bool ThreadInit() override;
  // One pass of the read thread.
  bool ThreadFunc() override;
  // A stop is always followed by closing the socket, so a stop request also shuts the
  // receiving side down to wake the read wait at once.
  void ThreadSignal() override;

 private:
  // Sends a ping about every pingInterval ms once keep-alive runs.
  class KeepAliveThread : public Thread {
   public:
    KeepAliveThread() = default;
    ~KeepAliveThread() override;
    // Remembers the connection and starts the thread; one that already runs is left alone.
    void StartKeepAlive(Connection* owner);
    void ThreadStop() override;
    void ThreadSignal() override;
    // True from the start of StartKeepAlive until the thread was stopped. Unlike IsRunning
    // it is already true when the first ping can leave. Any thread.
    bool IsActive() const { return active_.load(); }

   protected:
    bool ThreadFunc() override;

   private:
    // Paces the rounds; set by a stop request to end the pause at once.
    Event pause_;
    std::atomic<Connection*> owner_{nullptr};
    std::atomic<bool> active_{false};
    uint32_t tickCount_ = 0;
  };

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

  // Read thread.
  bool ReceiveAvailable();
  bool ReceiveRaw();
  // Hands up what the bytes received so far hold: at most one binary message, or every
  // complete text message. True when something was handed up.
  bool DeliverBuffered();
  void Dispatch();
  void NotifyData(const UUID& messageType, IDataStream* payload);
  bool KeepAliveCheck();
  // Ends the connection after a receive found the peer gone (0) or failed (-1).
  bool EndAfterReceive(int32_t result);
  // Closes the socket and asks the owner to delete this connection; answers false.
  bool EndConnection();

  // Closes the socket once: stops the keep-alive thread, shuts the socket down, closes it
  // and reports the closed event. Safe to call again.
  void CloseSocket();

  const bool useMessageFraming_;
  const bool useTransportHeader_;
  KeepAliveThread keepAliveThread_;
  std::atomic<uint32_t> pingInterval_{0};
  std::atomic<uint32_t> keepAliveTimeout_{0};
  IConnectionOwner* const owner_;
  RefPtr<INotificationSink> notificationSink_;
  UUID connectionId_;
  ConnectionIo io_;
  // Serialises writers so that each frame leaves whole.
  CriticalSection writeLock_;
  std::atomic<uint32_t> peerIpv4_{0};
  bool initialized_ = false;
  bool accepted_ = false;
  uint32_t readWaitMs_ = 100;
  // Read thread's state.
  uint32_t silentTicks_ = 0;
  std::atomic<uint64_t> lastActivityTime_;
  FrameReader reader_;
  std::vector<uint8_t> rawUnit_;
};

}  // namespace quorvel
