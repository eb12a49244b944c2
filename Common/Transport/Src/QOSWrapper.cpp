#include "QOSWrapper.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

#include "CriticalSection.h"
#include "MethodGuard.h"

namespace quorvel {
namespace {

constexpr char kLogSource[] = "Common/Transport/Src/QOSWrapper";

// The DSCP sits above the two ECN bits of the type-of-service byte.
constexpr int kDscpShift = 2;

// The process-wide binding. One lock serialises every marking of the process, so two
// connections never mark at the same time.
struct QosBinding {
  CriticalSection lock;
  bool loadAttempted = false;
  bool loaded = false;
};

QosBinding& Binding() {
  static QosBinding binding;
  return binding;
}

// Caller holds the binding's lock.
void LoadOnce(QosBinding& binding) {
  if (binding.loadAttempted) return;
  binding.loadAttempted = true;
  // The type-of-service socket option is part of the kernel: nothing to load.
  binding.loaded = true;
}

}  // namespace

Result QOSWrapper::LoadQosApi() {
  QosBinding& binding = Binding();
  CriticalSectionGuard guard(binding.lock);
  LoadOnce(binding);
  return S_OK;
}

Result QOSWrapper::SetDSCP(uint32_t dscp) {
  QUORVEL_METHOD("quorvel::QOSWrapper::SetDSCP");
  return QGUARD([&]() -> Result {
    if (dscp > kMaxDscp) return QRESULT(E_FAILED, "DSCP value %u out of range", dscp);
    QosBinding& binding = Binding();
    CriticalSectionGuard guard(binding.lock);
    LoadOnce(binding);
    if (!binding.loaded) return QRESULT(E_FAILED, "QoS marking unavailable");
    // One option write sets the whole value or nothing, so a failed marking is never partial.
    const int typeOfService = static_cast<int>(dscp << kDscpShift);
    if (setsockopt(socket_, IPPROTO_IP, IP_TOS, &typeOfService, sizeof typeOfService) != 0) {
      return QRESULT(E_WRITEFAILED, "Could not mark socket with DSCP value %u (errno %d)", dscp,
                     errno);
    }
    return QRESULT_ONLY(S_OK);
  });
}

}  // namespace quorvel
