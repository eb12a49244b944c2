#pragma once

#include <cstdint>

#include "Result.h"

namespace quorvel {

// Marks the outgoing packets of one connection's socket with a DSCP value (the upper six
// bits of the IPv4 type-of-service byte).
//
// The wrapper refers to its connection's descriptor and reads it at each SetDSCP, so it may
// be built before the connection opens its socket; the descriptor must outlive the wrapper
// and must not be replaced during a SetDSCP. Every marking in the process is serialised on
// one process-wide binding lock, so wrappers may be used from any thread.
class QOSWrapper {
 public:
  // Highest value a six-bit DSCP field can carry.
  static constexpr uint32_t kMaxDscp = 63;

  explicit QOSWrapper(const int& socket) : socket_(socket) {}
  QOSWrapper(const QOSWrapper&) = delete;
  QOSWrapper& operator=(const QOSWrapper&) = delete;

  // Prepares the process-wide binding on its first call. Linux marks through a socket option,
  // so there is nothing to load and the binding is always ready; S_OK.
  static Result LoadQosApi();

  // Marks the socket with exactly this DSCP: S_OK, or E_WRITEFAILED when the socket cannot be
  // marked (closed, or not an IP socket), or E_FAILED for a DSCP above kMaxDscp. A failure leaves
  // the socket's marking as it was.
  Result SetDSCP(uint32_t dscp);

 private:
  const int& socket_;
};

}  // namespace quorvel
