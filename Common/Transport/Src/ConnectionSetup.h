#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "ConnectionIo.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// How a connection comes to be, up to the point where its loop takes it: the connecting
// side's connect, its reading of the accepting side's handshake and its TLS handshake, all
// waited for on the caller's thread within one time limit; and the accepting side's handshake
// bytes. The accepting side's TLS handshake waits for the peer, so the connection runs it on
// its loop, step by step (ConnectionIo::StepTls).
//
// Thread-safety: used by one thread at a time, before the connection is on its loop.
class ConnectionSetup {
 public:
  // What the connecting side learnt.
  struct Connected {
    UUID connectionId;
    uint32_t peerIpv4 = 0;
  };

  explicit ConnectionSetup(ConnectionIo& io) : io_(io) {}

  // Connects to ipv4:port (host byte order; 0 means this host), waits at most timeoutMs
  // (0: 5000) for the accepting side's handshake and reads it, then runs TLS when the
  // accepting side announced it and tlsContext is given (within the same limit). S_OK,
  // E_PROTOCOLVERSION (the handshake of another version) or E_FAILED; a failure leaves the
  // socket closed.
  Result Connect(uint32_t ipv4, uint16_t port, uint32_t timeoutMs, SSL_CTX* tlsContext,
                 Connected& connected);

  // The accepting side's handshake: magic, version, identifier, option marker, TLS flag.
  bool SendHandshake(const UUID& connectionId, bool useTls);

  // The IPv4 address (host byte order) of the peer of a connected socket; 0 when unknown.
  static uint32_t PeerAddressOf(int socket);
  // Why an accepting TLS handshake failed: the first reason in the calling thread's OpenSSL
  // error queue, or the handshake's SSL_get_error code.
  static std::string AcceptFailureReason(int sslError);

 private:
  // Opens the socket and connects; S_OK once the accepting side's first bytes are there.
  Result ConnectAndAwaitHandshake(uint32_t ipv4, uint16_t port, uint32_t timeoutMs);
  // Reads and checks the accepting side's handshake; sets the identifier and whether TLS was
  // announced. E_PROTOCOLVERSION when it is not this protocol version.
  Result ReadHandshake(uint32_t timeoutMs, UUID& connectionId, bool& announcedTls);
  Result StartClientTls(SSL_CTX* tlsContext, uint32_t timeoutMs);
  // The connection never opened: no closed event, nothing left to close.
  Result Fail(Result result);

  ConnectionIo& io_;
};

}  // namespace quorvel
