#include "NetworkTransportImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <utility>

#include "ISocket.h"
#include "LogPerformanceTimer.h"
#include "LogSite.h"
#include "MethodGuard.h"
#include "NetworkLibraries.h"

namespace quorvel {
namespace {

constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// The listener re-examines the enabled flag, its socket and the stop request this often.
constexpr int kListenerPollMs = 100;
constexpr uint32_t kListenerIdleMs = 100;
// ChangeListenerPort waits about three seconds for a busy port to come free.
constexpr int kBindAttempts = 6;
constexpr uint32_t kBindRetryPauseMs = 500;
// The kernel caps the backlog at its own maximum (net.core.somaxconn).
constexpr int kListenBacklog = INT_MAX;

// Measures the listener's time from accept to the announcement of a new connection; one
// per process, shared by the listeners of every server transport.
LogPerformanceTimer& ConnectionTimer() {
  static LogPerformanceTimer timer("Connection TImer", 1000, false, true, 0);
  return timer;
}

sockaddr_in ListenAddress(uint32_t localIpv4, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = localIpv4 == 0 ? htonl(INADDR_ANY) : htonl(localIpv4);
  address.sin_port = htons(port);
  return address;
}

int BindTo(int socket, const sockaddr_in& address) {
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// A TCP socket for listening. SO_REUSEADDR lets a restarted service bind its port at once,
// while connections of its previous run are still in TIME_WAIT; it never lets two sockets
// listen on one port. Non-blocking, so that an accept after a readable poll never blocks
// when the peer has gone in between.
int NewListeningSocket() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (listener < 0) return listener;
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return listener;
}

// A counted reference to a TLS context, given back at the end of the scope.
struct HeldContext {
  SSL_CTX* context;
  ~HeldContext() { SSL_CTX_free(context); }
};

void CloseQuietly(int socket) {
  if (socket >= 0) ::close(socket);
}

}  // namespace

namespace NetworkTransport {

Result CreateInstance(uint32_t localIpv4, uint16_t port, RefPtr<ITransport>& transport) {
  QUORVEL_METHOD("quorvel::NetworkTransport::CreateInstance");
  return QGUARD([&]() -> Result {
    auto* created = new (std::nothrow) NetworkTransportImpl(localIpv4, port, true, true, nullptr);
    if (created == nullptr) return E_FAILED;
    transport.reset(created);
    return S_OK;
  });
}

}  // namespace NetworkTransport

NetworkTransportImpl::NetworkTransportImpl(uint32_t localIpv4, uint16_t port,
                                           bool useMessageFraming, bool useTransportHeader,
                                           const TlsSettings* tlsSettings)
    : tlsSettings_(tlsSettings != nullptr ? *tlsSettings : TlsSettings{}),
      listenerWaitMs_(kListenerPollMs),
      localIpv4_(localIpv4),
      server_(port != 0),
      port_(port),
      useMessageFraming_(useMessageFraming),
      useTransportHeader_(useTransportHeader) {}

NetworkTransportImpl::~NetworkTransportImpl() {
  NetworkTransportImpl::Finalize();
  ThreadStop();
  CloseListeningSocket();
}

void NetworkTransportImpl::ThreadSignal() {
  Thread::ThreadSignal();
  if (listenerWake_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "look again"; nothing is lost when this write fails.
  [[maybe_unused]] const ssize_t written = ::write(listenerWake_, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------
// Start-up and shut-down

Result NetworkTransportImpl::Initialize(bool /*asyncNotifications*/, bool enabled) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Initialize");
  return QGUARD([&]() -> Result {
    MutexGuard state(stateMutex_);
    if (initialized_) return E_ALREADYINITIALIZED;
    enabled_.store(enabled);
    if (server_ && tlsSettings_.enabled &&
        (tlsSettings_.certificatePem.empty() || tlsSettings_.privateKeyPem.empty())) {
      return QRESULT(E_FAILED, "We must have valid certificate and private key parameters");
    }
    const Result result = StartUp(qMethod);
    if (Failed(result)) {
      // A failed start leaves nothing behind, so that a later Initialize starts clean. What
      // was built is released without the mutex, as Finalize does.
      Parts released = ShutDown();
      state.Unlock();
      return result;
    }
    initialized_ = true;
    AnnotatedSharedMutex::Guard lock(partsLock_);
    partsReady_ = true;
    readyManager_.store(manager_.get());
    return S_OK;
  });
}

Result NetworkTransportImpl::StartUp(const CodeLocation& qMethod) {
  NetworkLibraries::InitializeOnce();
  Result result = tlsContext_.Build(server_, tlsSettings_, qMethod);
  if (Failed(result)) return result;
  if (Failed(NetworkLibraries::JoinSocketSubsystem())) {
    return QRESULT(E_FAILED, "Unable to initialize socket subsystem");
  }
  joinedSocketSubsystem_ = true;
  if (server_) {
    int listener = -1;
    result = OpenListeningSocket(qMethod, listener);
    if (Failed(result)) return result;
    CriticalSectionGuard guard(listenerLock_);
    listeningSocket_ = listener;
  }

  manager_.reset(new ConnectionManager());
  result = manager_->Initialize();
  if (Failed(result)) return QRESULT(result, "Failed to initialize connection manager");
  // Messages are delivered on the thread that read them, whatever the caller asked for: a
  // hop to the notification thread would cost every call two thread switches.
  notificationThread_.reset(new NotificationThread());
  result = notificationThread_->Initialize();
  if (Failed(result)) return QRESULT(result, "Failed to initialize notification thread");

  if (server_) {
    listenerWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ThreadStart(kInfinite);
    if (!IsRunning()) return QRESULT(E_FAILED, "Unable to start listener thread");
  }
  return S_OK;
}

Result NetworkTransportImpl::OpenListeningSocket(const CodeLocation& qMethod, int& listener) {
  errno = 0;
  const int created = NewListeningSocket();
  if (created < 0) {
    QLOG_SEVERE("Failed to create valid socket (%d). Socket error %d", created, errno);
    return E_FAILED;
  }
  const sockaddr_in address = ListenAddress(localIpv4_, port_.load());
  errno = 0;
  if (BindTo(created, address) != 0) {
    QLOG_SEVERE("Failed to bind socket. Params: %d, %d, %d. Socket error %d", created,
                address.sin_family, address.sin_port, errno);
    ::close(created);
    return E_FAILED;
  }
  errno = 0;
  if (::listen(created, kListenBacklog) != 0) {
    QLOG_SEVERE("Unable to listen on socket. Socket error %d", errno);
    ::close(created);
    return E_FAILED;
  }
  listener = created;
  return S_OK;
}

Result NetworkTransportImpl::Finalize() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Finalize");
  return QGUARD([&]() -> Result {
    Parts released;
    {
      MutexGuard state(stateMutex_);
      if (!initialized_) {
        QLOG_SPEW(3, "Transport object is not initialized.");
        return E_NOTINITIALIZED;
      }
      initialized_ = false;
      {
        // Waits for the operations copying the parts; later ones find none.
        AnnotatedSharedMutex::Guard lock(partsLock_);
        partsReady_ = false;
        readyManager_.store(nullptr);
      }
      released = ShutDown();
    }
    // Destroyed outside stateMutex: closing connections runs their threads to the end, and
    // a sink called from one of them may be inside a transport operation waiting for the
    // mutex. A caller still inside a forwarded operation holds its own references; the
    // last of them destroys the parts when that operation returns.
    released.manager.reset();
    released.notificationThread.reset();
    return S_OK;
  });
}

NetworkTransportImpl::Parts NetworkTransportImpl::ShutDown() {
  // The listener never takes stateMutex, so it can be stopped while the mutex is held.
  ThreadStop();
  CloseQuietly(std::exchange(listenerWake_, -1));
  CloseListeningSocket();
  Parts parts{std::move(manager_), std::move(notificationThread_)};
  if (joinedSocketSubsystem_) NetworkLibraries::LeaveSocketSubsystem();
  joinedSocketSubsystem_ = false;
  tlsContext_.Reset();
  return parts;
}

void NetworkTransportImpl::CloseListeningSocket() {
  CriticalSectionGuard guard(listenerLock_);
  CloseQuietly(std::exchange(listeningSocket_, -1));
}

// ---------------------------------------------------------------------------------------
// Listener

bool NetworkTransportImpl::ThreadFunc() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::ThreadFunc");
  try {
    return QGUARD([&]() -> bool {
      uint32_t pauseMs = kListenerIdleMs;
      {
        CriticalSectionGuard guard(listenerLock_);
        if (enabled_.load() && listeningSocket_ >= 0) pauseMs = ListenOnce(qMethod);
      }
      if (pauseMs != 0) PauseListener(pauseMs);
      return true;
    });
  } catch (...) {
    // Recorded in the crash log by the guard; the listener goes on with its next pass.
    return true;
  }
}

void NetworkTransportImpl::PauseListener(uint32_t pauseMs) {
  // Without a wake descriptor poll only waits: a negative descriptor is skipped.
  pollfd wake{listenerWake_, POLLIN, 0};
  if (::poll(&wake, 1, static_cast<int>(pauseMs)) > 0) DrainListenerWake();
}

void NetworkTransportImpl::DrainListenerWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(listenerWake_, &count, sizeof count);
}

uint32_t NetworkTransportImpl::ListenOnce(const CodeLocation& qMethod) {
  pollfd waiting[] = {{listeningSocket_, POLLIN, 0}, {listenerWake_, POLLIN, 0}};
  errno = 0;
  const int ready = ::poll(waiting, 2, listenerWaitMs_);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    QLOG_SEVERE("Failure on listener socket: %d", errno);
    return kListenerIdleMs;
  }
  // Woken (a stop, most likely): the loop looks at its state before waiting again.
  if (waiting[1].revents != 0) DrainListenerWake();
  // Disabled while waiting: the connection stays in the backlog.
  if (waiting[0].revents == 0 || !enabled_.load()) return 0;

  errno = 0;
  const int accepted = ::accept4(listeningSocket_, nullptr, nullptr, SOCK_CLOEXEC);
  int64_t start = 0;
  ConnectionTimer().Start(start);
  ConnectionTimer().SetLastStart(start);
  if (accepted < 0) {
    // The peer may have gone between the poll and the accept: nothing to report.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return 0;
    }
    QLOG_SEVERE("Invalid socket returned on accept call. Error: %d", errno);
    // Out of descriptors, for instance: the socket stays readable, so pause instead of
    // spinning through failing accepts.
    return kListenerIdleMs;
  }
  const int noDelay = 1;
  ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  AdmitConnection(accepted, encryptionEnabled_.load(), start, qMethod);
  return 0;
}

void NetworkTransportImpl::AdmitConnection(int accepted, bool useTls, int64_t timerStart,
                                           const CodeLocation& qMethod) {
  RefPtr<Connection> connection(new (std::nothrow) Connection(
      manager_.get(), notificationThread_.get(), useMessageFraming_, useTransportHeader_));
  if (!connection) {
    QLOG_SEVERE("Listener thread failed to create connection.");
    ::close(accepted);
    return;
  }
  connection->SetEventLoop(manager_->NextLoop());
  connection->SetCounters(&counters_);
  // Also adds the connection to the manager; on failure the connection has closed the
  // socket itself. A TLS handshake waits for the peer, so it goes on on the connection's
  // loop while the listener accepts the next connection; its outcome is reported there.
  const Result begun = connection->BeginAccept(
      accepted, tlsContext_.get(), useTls, [timerStart](const UUID& connectionId, Result setUp) {
        ConnectionAdmitted(connectionId, setUp, timerStart);
      });
  if (Failed(begun)) QLOG_SEVERE("Listener thread failed to initialize connection.");
}

void NetworkTransportImpl::ConnectionAdmitted(const UUID& connectionId, Result setUp,
                                              int64_t timerStart) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::ThreadFunc");
  if (Failed(setUp)) {
    QLOG_SEVERE("Listener thread failed to initialize connection.");
    return;
  }
  // The connection has raised its opened event itself, before its loop could deliver any
  // of its messages.
  QLOG_SPEW(1, "Connection Created - Connection ID - %s", connectionId.ToString().c_str());
  ConnectionTimer().End(timerStart);
}

// ---------------------------------------------------------------------------------------
// Settings

Result NetworkTransportImpl::SetEnabled(bool enabled) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::SetEnabled");
  return QGUARD([&]() -> Result {
    MutexGuard state(stateMutex_);
    if (!initialized_) return E_NOTINITIALIZED;
    enabled_.store(enabled);
    // Waits for a listener pass in progress, so that nothing is accepted once this returns.
    CriticalSectionGuard guard(listenerLock_);
    return S_OK;
  });
}

Result NetworkTransportImpl::SetEncryptionEnabled(bool enabled) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::SetEncryptionEnabled");
  return QGUARD([&]() -> Result {
    MutexGuard state(stateMutex_);
    if (!initialized_) return E_NOTINITIALIZED;
    if (!tlsSettings_.enabled) return E_FAILED;
    encryptionEnabled_.store(enabled);
    return S_OK;
  });
}

Result NetworkTransportImpl::ReleaseListenerPort() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::ReleaseListenerPort");
  return QGUARD([&]() -> Result {
    MutexGuard state(stateMutex_);
    if (!initialized_) return E_NOTINITIALIZED;
    CloseListeningSocket();
    return S_OK;
  });
}

Result NetworkTransportImpl::ChangeListenerPort(uint16_t port) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::ChangeListenerPort");
  return QGUARD([&]() -> Result {
    MutexGuard state(stateMutex_);
    if (!initialized_) return E_NOTINITIALIZED;
    if (port == 0) return S_OK;
    // A client-only transport has no listener thread to serve a socket.
    if (!server_) return E_FAILED;
    errno = 0;
    const int listener = NewListeningSocket();
    if (listener < 0) return E_FAILED;
    Result result = BindWithRetries(listener, port, qMethod);
    if (Succeeded(result)) {
      errno = 0;
      if (::listen(listener, kListenBacklog) != 0) {
        QLOG_SEVERE("Unable to listen on socket. Socket error %d", errno);
        result = E_FAILED;
      }
    }
    if (Failed(result)) {
      ::close(listener);
      return result;
    }
    CriticalSectionGuard guard(listenerLock_);
    port_.store(port);
    CloseQuietly(std::exchange(listeningSocket_, listener));
    return S_OK;
  });
}

Result NetworkTransportImpl::BindWithRetries(int socket, uint16_t port,
                                             const CodeLocation& qMethod) {
  const sockaddr_in address = ListenAddress(localIpv4_, port);
  errno = 0;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    if (BindTo(socket, address) == 0) return S_OK;
    SleepMs(kBindRetryPauseMs);
  }
  QLOG_SEVERE("Failed to bind socket. Error %d", errno);
  return E_FAILED;
}

// ---------------------------------------------------------------------------------------
// Forwarded operations

bool NetworkTransportImpl::GetParts(Parts& parts) {
  AnnotatedSharedMutex::SharedGuard lock(partsLock_);
  if (!partsReady_) return false;
  parts.manager = manager_;
  parts.notificationThread = notificationThread_;
  return true;
}

ConnectionManager* NetworkTransportImpl::DispatchingManager() const {
  const Connection* const connection = Connection::Dispatching();
  if (connection == nullptr) return nullptr;
  ConnectionManager* const manager = readyManager_.load();
  return manager != nullptr && connection->Owner() == manager ? manager : nullptr;
}

RefPtr<ConnectionManager> NetworkTransportImpl::GetManager() {
  AnnotatedSharedMutex::SharedGuard lock(partsLock_);
  return partsReady_ ? manager_ : nullptr;
}

Result NetworkTransportImpl::NotInitialized(const CodeLocation& qMethod) {
  return QRESULT(E_NOTINITIALIZED, "Transport object is not initialized.");
}

Result NetworkTransportImpl::SetConnectionSocketDscp(const UUID& connectionId, uint32_t dscp) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::SetConnectionSocketDscp");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return E_NOTINITIALIZED;
    return parts.manager->SetConnectionSocketDscp(connectionId, dscp);
  });
}

Result NetworkTransportImpl::AddNotify(ITransportNotify* sink) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::AddNotify");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return E_NOTINITIALIZED;
    return parts.notificationThread->AddNotify(sink);
  });
}

Result NetworkTransportImpl::RemoveNotify(ITransportNotify* sink) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::RemoveNotify");
  return QGUARD([&]() -> Result {
    RefPtr<NotificationThread> notificationThread;
    {
      MutexGuard state(stateMutex_);
      notificationThread = notificationThread_;
    }
    if (notificationThread) notificationThread->RemoveNotify(sink);
    return S_OK;
  });
}

Result NetworkTransportImpl::SetKeepAlive(const UUID& connectionId, uint32_t pingIntervalMs,
                                          uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::SetKeepAlive");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    const Result result = parts.manager->SetKeepAlive(connectionId, pingIntervalMs, timeoutMs);
    if (Failed(result)) return QRESULT(result, "Unable to set keep alive on conection.");
    return S_OK;
  });
}

Result NetworkTransportImpl::SetIdleConnectionPurgeEnabled(bool enabled) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::SetIdleConnectionPurgeEnabled");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    parts.manager->SetIdleConnectionPurgeEnabled(enabled);
    return S_OK;
  });
}

Result NetworkTransportImpl::OpenConnection(uint32_t peerIpv4, uint16_t peerPort,
                                            UUID& connectionId, uint32_t timeoutMs) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::OpenConnection");
  return QGUARD([&]() -> Result {
    Parts parts;
    SSL_CTX* tlsContext = nullptr;
    {
      MutexGuard state(stateMutex_);
      if (!initialized_) return NotInitialized(qMethod);
      parts.manager = manager_;
      parts.notificationThread = notificationThread_;
      tlsContext = tlsContext_.get();
      // Each session takes its own reference to the context; this one keeps it for the
      // handshake even if the transport is finalised meanwhile.
      SSL_CTX_up_ref(tlsContext);
    }
    const HeldContext heldContext{tlsContext};
    // Outgoing connections always use framing and the transport header, whatever this
    // transport hands its accepted connections.
    RefPtr<Connection> connection(
        new Connection(parts.manager.get(), parts.notificationThread.get(), true, true));
    connection->SetEventLoop(parts.manager->NextLoop());
    connection->SetCounters(&counters_);
    UUID unused;
    Result result = connection->Initialize(peerIpv4, peerPort, unused, timeoutMs, tlsContext);
    if (Failed(result)) {
      return QRESULT(result, "Unable to initialize new connection. ip: %u port: %d, timeout: %d",
                     peerIpv4, peerPort, timeoutMs);
    }
    result = parts.manager->AddConnection(connection.get());
    if (Failed(result)) {
      return QRESULT(result, "Unable to add connection to connection manager.");
    }
    // The loop reads from the end of Initialize: a peer that left at once may have had its
    // connection deleted before it was added. Ask again, so that it does not stay.
    if (!connection->IsOpen()) parts.manager->DeleteConnection(connection->ConnectionId());
    connectionId = connection->ConnectionId();
    return S_OK;
  });
}

Result NetworkTransportImpl::CloseConnection(const UUID& connectionId) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::CloseConnection");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    const Result result = parts.manager->DeleteConnection(connectionId);
    if (Failed(result)) return QRESULT(result, "Unable to delete connection.");
    return S_OK;
  });
}

Result NetworkTransportImpl::CloseAllConnections() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::CloseAllConnections");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    const Result result = parts.manager->DeleteAllConnections();
    if (Failed(result)) return QRESULT(result, "Unable to delete connections.");
    return S_OK;
  });
}

Result NetworkTransportImpl::GetPeerIpv4(const UUID& connectionId, uint32_t& peerIpv4) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::GetPeerIpv4");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    parts.manager->GetPeerIpv4(connectionId, peerIpv4);
    return S_OK;
  });
}

Result NetworkTransportImpl::BeginWrite() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::BeginWrite");
  return QGUARD([&]() -> Result {
    if (!partsReady_.load()) return NotInitialized(qMethod);
    return S_OK;
  });
}

Result NetworkTransportImpl::EndWrite() {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::EndWrite");
  return QGUARD([&]() -> Result {
    if (!partsReady_.load()) return NotInitialized(qMethod);
    return S_OK;
  });
}

Result NetworkTransportImpl::ConnectionReadyForWrite(const UUID& connectionId, bool& ready) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::ConnectionReadyForWrite");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    ready = parts.manager->ConnectionReadyForWrite(connectionId);
    return S_OK;
  });
}

Result NetworkTransportImpl::Write(const UUID& connectionId, const UUID& messageType,
                                   IDataStream* const* streams, uint32_t count,
                                   uint32_t option) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::Write");
  return QGUARD([&]() -> Result {
    // A reply from within a delivery: that connection's manager is at hand.
    if (ConnectionManager* const replying = DispatchingManager()) {
      return replying->Write(connectionId, messageType, streams, count, option);
    }
    const RefPtr<ConnectionManager> manager = GetManager();
    if (!manager) return NotInitialized(qMethod);
    return manager->Write(connectionId, messageType, streams, count, option);
  });
}

Result NetworkTransportImpl::WriteText(const UUID& connectionId, IDataStream* text,
                                       uint32_t option) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::WriteText");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    return parts.manager->WriteText(connectionId, text, option);
  });
}

Result NetworkTransportImpl::WriteTextSynchronous(const UUID& connectionId, IDataStream* text,
                                                  uint32_t option) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::WriteTextSynchronous");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    return parts.manager->WriteTextSynchronous(connectionId, text, option);
  });
}

Result NetworkTransportImpl::GetStatistics(uint32_t& connectionCount) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::GetStatistics");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    connectionCount = parts.manager->GetConnectionCount();
    return S_OK;
  });
}

Result NetworkTransportImpl::NotifyWhenWritable(const UUID& connectionId,
                                                std::function<void()> wake) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::NotifyWhenWritable");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return E_NOTINITIALIZED;
    return parts.manager->NotifyWhenWritable(connectionId, std::move(wake));
  });
}

bool NetworkTransportImpl::ReadOnThisThread(const UUID& connectionId,
                                            const std::function<bool()>& send,
                                            const std::function<bool()>& done,
                                            std::chrono::steady_clock::time_point deadline) {
  Parts parts;
  return GetParts(parts) && parts.manager->ReadOnThisThread(connectionId, send, done, deadline);
}

Result NetworkTransportImpl::GetHostIpv4(const std::string& hostName, uint32_t& ipv4) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::GetHostIpv4");
  return QGUARD([&]() -> Result {
    // An IPv4 UDP socket object, used only for its name resolution.
    RefPtr<ISocket> resolver;
    CreateSocket(resolver, 0, 0, 1);
    if (!resolver) return E_FAILED;
    return resolver->ResolveHostIpv4(hostName, ipv4);
  });
}

Result NetworkTransportImpl::CreateDataStream(RefPtr<IDataStream>& /*stream*/) {
  QUORVEL_METHOD("quorvel::NetworkTransportImpl::CreateDataStream");
  return QGUARD([&]() -> Result {
    Parts parts;
    if (!GetParts(parts)) return NotInitialized(qMethod);
    // Streams are made with CreateNetworkDataStream; this slot produces none.
    return S_OK;
  });
}

}  // namespace quorvel
