#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ISocket.h"

struct ifaddrs;

namespace quorvel {

// ISocket on a POSIX socket descriptor, which the object owns: it is closed by Close, by a
// new Open, or at the latest when the last reference goes. Thread-safety as for ISocket.
class SocketImpl : public ISocket, public IRefCountImpl {
 public:
  // Where the kernel shows each network interface, with a "wireless" or "phy80211" entry
  // for a wireless one.
  static constexpr char kSysfsNetRoot[] = "/sys/class/net";

  // Not opened yet; see CreateSocket for the selectors.
  SocketImpl(int32_t family, int32_t type, int32_t protocol);
  // Takes over a connected IPv4 TCP descriptor (from Accept).
  explicit SocketImpl(int connectedDescriptor);

  Result Open() override;
  Result Accept(RefPtr<ISocket>& accepted) override;
  Result Close() override;
  Result Shutdown() override;
  Result Listen(int32_t backlog) override;
  Result Send(const void* data, uint32_t length) override;
  Result SendTo(const void* data, uint32_t length, const IPEndPoint& to) override;
  Result Receive(void* buffer, uint32_t size, uint32_t& received) override;
  Result ReceiveFrom(void* buffer, uint32_t size, uint32_t& received, IPEndPoint& from) override;
  Result Bind(const IPEndPoint& address) override;
  Result BindAny() override;
  Result Connect(const IPEndPoint& address) override;
  Result EnableBroadcast() override;
  Result WaitForRead(int32_t seconds, int32_t microseconds) override;
  Result GetLocalEndPoint(IPEndPoint& local) override;
  Result GetRemoteEndPoint(IPEndPoint& remote) override;
  Result SetBlocking(bool blocking) override;
  Result SetReceiveTimeout(uint32_t milliseconds) override;
  Result SetSendTimeout(uint32_t milliseconds) override;
  Result SetSendLowWater(uint32_t bytes) override;
  Result GetSendLowWater(uint32_t& bytes) override;
  Result SetSendBufferSize(uint32_t bytes) override;
  Result GetSendBufferSize(uint32_t& bytes) override;
  Result ResolveHostIpv4(const std::string& hostName, uint32_t& address) override;
  Result GetLocalIpv4Addresses(std::vector<uint32_t>& addresses) override;
  Result GetLocalIpv4WifiAddress(uint32_t& address) override;
  // The same, reading the wireless entries under another root (a test's fake sysfs).
  Result GetLocalIpv4WifiAddress(uint32_t& address, const std::string& sysfsNetRoot);

  // The choice GetLocalIpv4WifiAddress makes among listed interfaces (getifaddrs form): the
  // first IPv4 address of an interface that is up and running and has a wireless entry
  // under sysfsNetRoot. False, leaving address alone, when none qualifies.
  static bool FindWifiAddress(const ifaddrs* interfaces, const std::string& sysfsNetRoot,
                              uint32_t& address);

  // Process-wide start of the socket layer, done by CreateSocket. Linux has nothing to start,
  // so this only records that it happened.
  static void StartSockets();
  static bool SocketsStarted();

 private:
  ~SocketImpl() override;

  Result SetOption(int level, int name, int value);
  Result GetOption(int level, int name, uint32_t& value);
  Result SetTimeoutOption(int name, uint32_t milliseconds);

  const int32_t family_;
  const int32_t type_;
  const int32_t protocol_;
  // -1 while nothing is open. Atomic so that Shutdown from another thread reads it safely.
  std::atomic<int> handle_{-1};
};

}  // namespace quorvel
