#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "AnnotatedMutex.h"
#include "Result.h"

namespace quorvel {

// Moves the bytes of one connection over its socket, directly or through its TLS session,
// and writes one log line for each failure so that callers only look at the counts.
//
// The socket stays non-blocking for its whole life and every wait is a poll(), so no call
// blocks without a bound the caller chose. A TLS session is shared by the reading loop and the
// writers: each OpenSSL call on it is made under a lock held for that call only, and the waits
// for the socket happen outside the lock, so a writer never waits behind a reader that waits
// for a silent peer (and the reverse).
//
// Thread-safety: Receive, ReceiveExact and WaitReadable are for one reading thread at a time;
// Send, SendAll and WaitWritable for one writing thread at a time (the connection's write
// lock); a reader and a writer may run at the same moment. Attach and StartTls run before
// either side starts. BeginClose, Close and WithSocket may be called from any thread; Close
// must not run while a reader or writer is inside a call (the owner stops the reader and
// takes the write lock first).
class ConnectionIo {
 public:
  // Answered by the single-attempt operations when nothing can move without waiting.
  static constexpr int32_t kWouldBlock = -2;

  ConnectionIo() = default;
  // Closes the socket if it is still open and frees the TLS session.
  ~ConnectionIo();
  ConnectionIo(const ConnectionIo&) = delete;
  ConnectionIo& operator=(const ConnectionIo&) = delete;

  // Takes ownership of a connected socket and makes it non-blocking. False (socket not
  // taken) when the mode cannot be set.
  bool Attach(int socket);
  // The socket, or -1 once closed.
  int Socket() const { return socket_.load(); }
  bool IsOpen() const { return socket_.load() >= 0; }
  bool IsTls() const { return ssl_ != nullptr; }

  // Runs the TLS handshake over the attached socket, as the accepting side or the connecting
  // side, waiting at most timeoutMs for the peer in all. Takes ownership of the session
  // whatever the outcome. True when the handshake completed; otherwise sslError holds the
  // SSL_get_error code of the last attempt (SSL_ERROR_WANT_READ/WRITE when time ran out) and
  // the OpenSSL error queue of the calling thread holds the library's reasons, if any.
  bool StartTls(SSL* session, bool asServer, uint32_t timeoutMs, int& sslError);
  // The same without waiting, for a loop driven by readiness: BeginTls binds the session to the
  // socket (taking ownership of it; false when it cannot be bound), then each StepTls makes
  // what progress it can. StepTls answers 1 once the handshake is complete, 0 while it waits
  // for the peer (sslError SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE says for what), -1 when
  // it failed (sslError and the calling thread's OpenSSL error queue say why).
  bool BeginTls(SSL* session, bool asServer);
  int StepTls(int& sslError);

  // One receive attempt: bytes received (1..size), 0 when the peer has shut down, -1 on an
  // error (errno set, logged), kWouldBlock when no byte is there yet. An orderly close of a
  // plain socket is not logged: the caller decides whether it is worth a line.
  int32_t Receive(void* buffer, int32_t size);
  // Receive for a reader that receives whatever has come: its failures are reported as a look
  // for the next byte reports them (the peek texts, for one byte). An orderly close is logged
  // only when the socket reports an error with it.
  int32_t ReceiveAvailable(void* buffer, int32_t size);
  // Receives size bytes, waiting at most timeoutMs in all. Answers size, or fewer when the
  // peer shut down or the time ran out, or -1 when an error came before any byte.
  int32_t ReceiveExact(void* buffer, int32_t size, uint32_t timeoutMs);
  // One send attempt: bytes sent (1..size), -1 on an error (errno set, logged), kWouldBlock
  // when the socket cannot take a byte now.
  int32_t Send(const void* data, int32_t size);
  // Sends every byte, continuing after partial sends and waiting for the socket as long as
  // it takes. False on a failure (errno set, logged) or when the connection began closing;
  // bytes may have left by then. sent (optional) receives how many did.
  bool SendAll(const void* data, size_t size, size_t* sent = nullptr);

  // Whether the TLS session holds decrypted bytes not yet received (the socket does not
  // report them).
  bool HasBufferedInput();
  // 1 when a receive can make progress (bytes or a close are there, or the TLS session holds
  // decrypted bytes), 0 after timeoutMs without, -1 when poll fails (errno set).
  int WaitReadable(uint32_t timeoutMs);
  // 1 when the socket can take bytes, 0 after timeoutMs without, -1 when poll fails.
  int WaitWritable(uint32_t timeoutMs);

  // Marks the connection as closing and shuts the socket down in both directions, which
  // wakes every wait on it and fails every later send. False when it was already closing.
  bool BeginClose();
  bool IsClosing() const { return closing_.load(); }
  // Closes the socket. The TLS session stays until destruction.
  void Close();

  // Runs operation(socket) while no other thread can close the socket; answers its result,
  // or fallback when the socket is already closed.
  template <class Operation, class Value>
  Value WithSocket(Operation&& operation, Value fallback) {
    AnnotatedMutex::Guard guard(socketLock_);
    const int socket = socket_.load();
    return socket >= 0 ? operation(socket) : fallback;
  }

 private:
  // One attempt without a log line: as Receive/Send; sslError holds the SSL_get_error code
  // of a failed TLS call (SSL_ERROR_NONE otherwise).
  int32_t ReceiveOnce(void* buffer, int32_t size, int& sslError);
  int32_t SendOnce(const void* data, int32_t size, int& sslError);
  // Waits until poll reports one of the events, timeoutMs passed (kInfinite: no limit) or the
  // connection began closing (answered as 0). 1, 0 or -1 as WaitReadable.
  int Wait(short events, uint32_t timeoutMs);

  std::atomic<int> socket_{-1};
  std::atomic<bool> closing_{false};
  // Guards the socket descriptor against being closed (and reused) under another thread's
  // out-of-band call (shutdown, socket options).
  AnnotatedMutex socketLock_;
  // Held for the duration of each OpenSSL call on the session.
  AnnotatedMutex tlsLock_;
  SSL* ssl_ = nullptr;
  // What the writer's last would-block TLS call wanted: input (rare, a protocol message from
  // the peer) or room to write. Writer only.
  bool sendWantsInput_ = false;
};

}  // namespace quorvel
