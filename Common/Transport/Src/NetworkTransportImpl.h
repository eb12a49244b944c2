#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "AnnotatedMutex.h"
#include "Connection.h"
#include "ConnectionManager.h"
#include "CriticalSection.h"
#include "ITransport.h"
#include "IWritableNotice.h"
#include "Mutex.h"
#include "NotificationThread.h"
#include "RefCount.h"
#include "Result.h"
#include "SslErrorLog.h"
#include "ThreadImpl.h"
#include "TlsContext.h"

namespace quorvel {

// The one object through which the rest of the system uses the network. It owns the TLS
// context, the listening socket with its listener thread, the connection manager and the
// notification thread. Callers name connections only by their identifiers and receive
// messages and connection events through the sinks registered with AddNotify.
//
// A transport made with a port other than 0 is a server: Initialize binds and listens on the
// port and starts the listener thread (this object's Thread), which turns every accepted
// socket into a Connection. A TLS connection's handshake waits for its peer, so it runs on
// the connection's event loop, driven by the peer's bytes, and a silent client never holds
// up the listener or a thread.
// A transport with port 0 is client-only: it never listens, and its connections are made
// with OpenConnection.
//
// Connections run on the process's event loops (see EventLoopPool), not on threads of their
// own. Delivery: a connection hands each message to the sinks on its loop, as it reads it; an
// accepted connection raises its opened event (on the listener, or on its loop once its TLS
// handshake is done) before its loop reads anything, so the sinks see opened, then the
// messages in the order received; the closed event follows on the notification thread once
// the last message has been delivered. A sink runs on a loop shared with other connections: a
// long one holds their messages up for as long as it runs.
//
// Thread-safety: every ITransport operation may be called from any thread. stateMutex
// serialises Initialize, Finalize, the setters and the initialisation checks; it is released
// before a call is forwarded to the manager, which holds a reference of its own for the
// call, so a concurrent Finalize never destroys the manager under it. listenerLock guards
// the listening socket between the listener and ChangeListenerPort/ReleaseListenerPort; the
// lock order is always stateMutex, then listenerLock. A sink must not call Finalize, nor
// drop the last reference to its transport, from inside a notification: either would wait
// for the very thread that is calling it.
//
// Lifetime: counted, born with count 1. Finalize (also run by the destructor) stops the
// listener and releases the manager (which closes every connection) and the notification
// thread; it leaves no thread, socket or descriptor behind, and Initialize may run again.
class NetworkTransportImpl : public ITransport,
                             public IWritableNotice,
                             public Thread,
                             public IRefCountImpl {
 public:
  using Connection = quorvel::Connection;
  using ConnectionManager = quorvel::ConnectionManager;
  using NotificationThread = quorvel::NotificationThread;

  // localIpv4 in host byte order, 0 binding every interface; port 0 makes a client-only
  // transport. The flags are handed to every accepted connection. tlsSettings may be null
  // (TLS disabled); it is copied.
  NetworkTransportImpl(uint32_t localIpv4, uint16_t port, bool useMessageFraming,
                       bool useTransportHeader, const TlsSettings* tlsSettings);

  // Messages reach the sinks on the thread that read them, whatever asyncNotifications
  // says (the flag is kept for the interface); connection events as described above.
  Result Initialize(bool asyncNotifications, bool enabled) override;
  // Once SetEnabled(false) has returned, nothing more is accepted (connections wait in the
  // backlog); open connections stay.
  Result SetEnabled(bool enabled) override;
  Result ReleaseListenerPort() override;
  // Binds the new port (retrying for about three seconds while it is busy) before the old
  // socket is given up, so a failure keeps the old listening socket.
  Result ChangeListenerPort(uint16_t port) override;
  Result SetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp) override;
  Result Finalize() override;
  Result SetEncryptionEnabled(bool enabled) override;
  Result AddNotify(ITransportNotify* sink) override;
  Result SetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                      uint32_t timeoutMs) override;
  Result SetIdleConnectionPurgeEnabled(bool enabled) override;
  Result RemoveNotify(ITransportNotify* sink) override;
  Result OpenConnection(uint32_t peerIpv4, uint16_t peerPort, UUID& connectionId,
                        uint32_t timeoutMs) override;
  Result CloseConnection(const UUID& connectionId) override;
  Result CloseAllConnections() override;
  Result GetPeerIpv4(const UUID& connectionId, uint32_t& peerIpv4) override;
  Result BeginWrite() override;
  Result EndWrite() override;
  Result ConnectionReadyForWrite(const UUID& connectionId, bool& ready) override;
  Result Write(const UUID& connectionId, const UUID& messageType, IDataStream* const* streams,
               uint32_t count, uint32_t option) override;
  Result WriteText(const UUID& connectionId, IDataStream* text, uint32_t option) override;
  Result WriteTextSynchronous(const UUID& connectionId, IDataStream* text,
                              uint32_t option) override;
  Result GetStatistics(uint32_t& connectionCount) override;
  const TransportCounters* Counters() const override { return &counters_; }
  Result GetHostIpv4(const std::string& hostName, uint32_t& ipv4) override;
  Result CreateDataStream(RefPtr<IDataStream>& stream) override;
  // A plain connection this transport opened (see Connection::ReadOnThisThread).
  bool ReadOnThisThread(const UUID& connectionId, const std::function<bool()>& send,
                        const std::function<bool()>& done,
                        std::chrono::steady_clock::time_point deadline) override;

  // IWritableNotice. E_NOTINITIALIZED (wake dropped) when not initialised.
  Result NotifyWhenWritable(const UUID& connectionId, std::function<void()> wake) override;

  // Logs errno and the calling thread's OpenSSL error queue (emptying it), after OpenSSL
  // reported SSL_ERROR_SYSCALL. Any thread. (The connections' byte I/O calls the same dump.)
  static void LogSslSyscallErrors() { quorvel::LogSslSyscallErrors(); }

  // The listening port (it changes with ChangeListenerPort). Any thread.
  uint16_t Port() const { return port_.load(); }

  // Also wakes the listener from its wait for a connection or its pause, so that a stop
  // does not wait them out.
  void ThreadSignal() override;

  // Tests lengthen the listener's wait for a connection (100 ms) to show that a stop does
  // not sit it out. Call before Initialize.
  void SetListenerWaitForTesting(int waitMs) { listenerWaitMs_ = waitMs; }

 protected:
  // Runs Finalize, then drops whatever is still held.
  ~NetworkTransportImpl() override;

  // One pass of the accept loop: waits at most 100 ms for a connection, accepts it, builds
  // and announces its Connection. Runs again at once, always.
  bool ThreadFunc() override;

 private:
  // What a forwarded operation needs, taken under stateMutex and kept for the call.
  struct Parts {
    RefPtr<ConnectionManager> manager;
    RefPtr<NotificationThread> notificationThread;
  };

  // Takes references to the manager and the notification thread when initialised. Any
  // thread; waits for nobody but a starting or finalising transport.
  bool GetParts(Parts& parts);
  // The manager alone, for the operations that need nothing else (writes, on every call).
  RefPtr<ConnectionManager> GetManager();
  // The manager of the connection this thread is delivering a message of, while the
  // transport is ready and that manager is its own; else null. The delivery keeps the
  // connection, and so its owner, alive: a reply needs no reference of its own.
  ConnectionManager* DispatchingManager() const;
  // Logs and returns E_NOTINITIALIZED for an operation that requires initialisation.
  static Result NotInitialized(const CodeLocation& qMethod);

  // The steps of Initialize after the settings were checked, under stateMutex.
  Result StartUp(const CodeLocation& qMethod) REQUIRES(stateMutex_);
  // Undoes what StartUp built, in reverse order, under stateMutex: stops the listener,
  // closes its socket, leaves the socket subsystem and frees the TLS context. Hands back
  // the manager and the notification thread, for the caller to release without the mutex.
  Parts ShutDown() REQUIRES(stateMutex_);
  // Creates, binds and listens on a socket for the port (see Initialize for the messages).
  Result OpenListeningSocket(const CodeLocation& qMethod, int& listener);
  // Binds the socket to the port, retrying for about three seconds while it is busy.
  Result BindWithRetries(int socket, uint16_t port, const CodeLocation& qMethod);
  void CloseListeningSocket();

  // Listener thread only, under listenerLock: waits up to 100 ms for a connection and
  // admits it. Answers how long the listener should pause before its next pass.
  uint32_t ListenOnce(const CodeLocation& qMethod) REQUIRES(listenerLock_);
  // Listener thread: pauses for pauseMs unless ThreadSignal wakes it first.
  void PauseListener(uint32_t pauseMs);
  // Listener thread: takes back what ThreadSignal wrote to listenerWake_.
  void DrainListenerWake();
  // Turns an accepted socket into a Connection in the manager's table, which announces
  // itself once it is set up (at once, or after its TLS handshake on its loop). Listener
  // thread.
  void AdmitConnection(int accepted, bool useTls, int64_t timerStart,
                       const CodeLocation& qMethod);
  // An admitted connection's set-up ended: ends the connection timer's measurement begun at
  // timerStart, or reports the failure. Listener thread, or the connection's loop.
  static void ConnectionAdmitted(const UUID& connectionId, Result setUp, int64_t timerStart);

  // The manager, the notification thread and the TLS context change only under stateMutex
  // while the listener is stopped; the listener reads them without the mutex.
  std::atomic<bool> enabled_{false};
  // Declared before the manager, so that it outlives every connection counting in it.
  TransportCounters counters_;
  RefPtr<ConnectionManager> manager_;              // guarded by stateMutex_
  RefPtr<NotificationThread> notificationThread_;  // guarded by stateMutex_
  const TlsSettings tlsSettings_;
  TlsContext tlsContext_;                          // guarded by stateMutex_
  std::atomic<bool> encryptionEnabled_{false};
  Mutex stateMutex_;
  CriticalSection listenerLock_;
  int listeningSocket_ GUARDED_BY(listenerLock_) = -1;
  // Readable once ThreadSignal has asked the listener to look at its state again. Made just
  // before the listener starts and closed once it has stopped, under stateMutex; -1 when
  // there is none (the listener's waits then simply run out).
  int listenerWake_ = -1;
  int listenerWaitMs_;
  const uint32_t localIpv4_;
  // Fixed at construction: a server keeps listening on whatever port it moves to.
  const bool server_;
  std::atomic<uint16_t> port_;
  const bool useMessageFraming_;
  const bool useTransportHeader_;
  bool joinedSocketSubsystem_ GUARDED_BY(stateMutex_) = false;
  bool initialized_ GUARDED_BY(stateMutex_) = false;
  // Whether the forwarded operations may take the manager and the notification thread: they
  // look under this lock rather than stateMutex, so that they never wait for one another.
  // Set after a successful start, cleared before the parts are given up, both also under
  // stateMutex.
  AnnotatedSharedMutex partsLock_;
  // Written under partsLock_; read without it where nothing is taken.
  std::atomic<bool> partsReady_{false};
  // manager_ while partsReady_, else null; set and cleared with it.
  std::atomic<ConnectionManager*> readyManager_{nullptr};
};

}  // namespace quorvel
