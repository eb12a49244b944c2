#include "NetworkLibraries.h"

#include <openssl/ssl.h>

#include <atomic>

#include "CriticalSection.h"

namespace quorvel {
namespace {

// Created on first use, so that it exists whatever the order of static initialisation.
CriticalSection& InitializationLock() {
  static CriticalSection lock;
  return lock;
}

bool initializationPending = true;  // guarded by InitializationLock()
// Atomic so that transports of different threads may come and go without a data race.
std::atomic<uint32_t> socketSubsystemUsers{0};

}  // namespace

void NetworkLibraries::InitializeOnce() {
  CriticalSectionGuard guard(InitializationLock());
  if (!initializationPending) return;
  initializationPending = false;
  // OpenSSL 3 is thread-safe on its own (no locking or thread-id callbacks to install);
  // what remains is loading the algorithms and the error strings used in log lines.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

Result NetworkLibraries::JoinSocketSubsystem() {
  ++socketSubsystemUsers;
  return S_OK;
}

void NetworkLibraries::LeaveSocketSubsystem() {
  uint32_t users = socketSubsystemUsers.load();
  while (users > 0 && !socketSubsystemUsers.compare_exchange_weak(users, users - 1)) {
  }
}

uint32_t NetworkLibraries::SocketSubsystemUsers() { return socketSubsystemUsers.load(); }

}  // namespace quorvel
