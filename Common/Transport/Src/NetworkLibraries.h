#pragma once

#include <cstdint>

#include "Result.h"

namespace quorvel {

// The process-wide set-up that every transport shares: the one-time initialisation of the
// TLS library and the count of transports that use the socket subsystem.
//
// Thread-safety: every operation may be called from any thread.
class NetworkLibraries {
 public:
  NetworkLibraries() = delete;

  // Runs the one-time set-up on first use; later calls do nothing.
  static void InitializeOnce();

  // A transport starts using sockets. Sockets need no start-up on Linux, so this only counts;
  // the count keeps Finalize the mirror of Initialize. Always S_OK.
  static Result JoinSocketSubsystem();
  // A transport stops using sockets; the count never drops below 0.
  static void LeaveSocketSubsystem();
  static uint32_t SocketSubsystemUsers();
};

}  // namespace quorvel
