/*
 * Implements ISocket over POSIX sockets, holding one descriptor in the atomic handle_, which is -1
 * when closed. The selectors given to CreateSocket are mapped to system numbers when Open runs.
 * Each operation loads the descriptor and turns the system status into S_OK or E_FAILED. Close
 * swaps in -1, so repeated or concurrent closes release a descriptor at most once, and Accept
 * wraps each new descriptor in a SocketImpl that takes ownership of it. Calls interrupted by a
 * signal are repeated. The host and interface queries use getaddrinfo, gethostbyname_r, getifaddrs
 * and a sysfs folder for the wireless check.
 */
#include "SocketImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "MethodGuard.h"

namespace quorvel {
namespace {

// The source text reported in crash-log lines from the guarded Wi-Fi lookup below.
constexpr char kLogSource[] = "Common/Platform/Windows/Sockets/Src/SocketImpl";

// Longer names are refused: cutting them short could name another host.
constexpr size_t kMaxHostNameLength = 254;
// A number no address family or protocol uses, for selectors that name nothing valid.
constexpr int kRefusedNumber = 1000;

// Set by StartSockets, which CreateSocket calls first. Nothing here opens or releases anything
// because of it.
std::atomic<bool> gSocketsStarted{false};

// Selector 1 maps to kRefusedNumber, so socket() fails. Other unknown values give AF_UNSPEC, which
// socket() also refuses.
int SystemFamily(int32_t selector) {
  switch (selector) {
    case SocketFamilyIpv4: return AF_INET;
    case 1: return kRefusedNumber;
    default: return AF_UNSPEC;
  }
}

// Unknown types give 0, which socket() rejects.
int SystemType(int32_t selector) {
  switch (selector) {
    case SocketTypeDatagram: return SOCK_DGRAM;
    case SocketTypeStream: return SOCK_STREAM;
    default: return 0;
  }
}

// Unknown protocols give 0, which lets the system pick the default protocol for the type. Selector
// 2 gives kRefusedNumber, so it fails instead.
int SystemProtocol(int32_t selector) {
  switch (selector) {
    case SocketProtocolTcp: return IPPROTO_TCP;
    case SocketProtocolUdp: return IPPROTO_UDP;
    case 2: return kRefusedNumber;
    default: return 0;
  }
}

Result FromStatus(int status) { return status == 0 ? S_OK : E_FAILED; }

// The family field comes from the socket's own selector, so an unmapped family also makes bind,
// connect and sendto fail. For example, 0x7F000001 is stored by htonl as the bytes 7F 00 00 01.
sockaddr_in ToSystemAddress(int32_t familySelector, const IPEndPoint& endPoint) {
  sockaddr_in address{};
  address.sin_family = static_cast<sa_family_t>(SystemFamily(familySelector));
  address.sin_addr.s_addr = htonl(endPoint.address);
  address.sin_port = htons(endPoint.port);
  return address;
}

IPEndPoint FromSystemAddress(const sockaddr_in& address) {
  return IPEndPoint(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

sockaddr* AsGeneric(sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }
const sockaddr* AsGeneric(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Repeats a call that a signal interrupted; Winsock callers never see such interruptions.
template <class Call>
auto RetryInterrupted(Call call) {
  // errno is read only when the outcome is negative, since a successful call may leave an old
  // EINTR in it.
  for (;;) {
    const auto outcome = call();
    if (outcome >= 0 || errno != EINTR) return outcome;
  }
}

// Shared ending of Receive and ReceiveFrom.
Result Delivered(ssize_t count, void* buffer, uint32_t size, uint32_t& received) {
  // received stays 0, as the callers set it before the call.
  if (count < 0) return E_FAILED;
  received = static_cast<uint32_t>(count);
  // With size 10 and 4 bytes received, a zero goes at index 4. With 10 of 10 nothing is written,
  // so the buffer is never overrun. Size 0 never writes.
  if (received < size) static_cast<char*>(buffer)[received] = 0;
  return S_OK;
}

// getsockname or getpeername into an end point.
Result ReadEndPoint(int descriptor, int (*query)(int, sockaddr*, socklen_t*),
                    IPEndPoint& endPoint) {
  sockaddr_in address{};
  // getsockname and getpeername take the length in and write the real length back.
  socklen_t length = sizeof address;
  if (query(descriptor, AsGeneric(address), &length) != 0) return E_FAILED;
  endPoint = FromSystemAddress(address);
  return S_OK;
}

Result SentAll(ssize_t sent, uint32_t length) {
  // An error (negative) and a short count both give E_FAILED. The cast is reached only when sent
  // is not negative.
  return sent >= 0 && static_cast<size_t>(sent) == length ? S_OK : E_FAILED;
}

// Milliseconds left until the deadline for poll(), rounded up so that a short wait is not
// turned into no wait at all.
int PollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  // A deadline already passed gives 0, so poll only checks the current state.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // 1.2 ms left becomes 2 rather than 1, and 0.3 ms becomes 1 rather than 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamped because poll takes an int.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, IfAddrsFree>;

// Null on failure. GetLocalIpv4Addresses treats that as no interfaces, and the Wi-Fi lookup treats
// it as an error.
InterfaceList ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return InterfaceList(list);
}

// An IPv4 address of an interface that is administratively up and has its link running
// (the operational "up" of the interface).
bool IsUpIpv4(const ifaddrs& entry) {
  // Both bits must be set, so an interface that is up but has no running link is skipped.
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_INET &&
         (entry.ifa_flags & kUp) == kUp;
}

uint32_t Ipv4Of(const ifaddrs& entry) {
  sockaddr_in address{};
  // Copied rather than cast from the generic address. This is called only after IsUpIpv4 has seen
  // AF_INET.
  std::memcpy(&address, entry.ifa_addr, sizeof address);
  return ntohl(address.sin_addr.s_addr);
}

bool IsWireless(const std::string& sysfsNetRoot, const char* interfaceName) {
  const std::filesystem::path folder = std::filesystem::path(sysfsNetRoot) / interfaceName;
  std::error_code ignored;
  // The error_code overloads do not throw, so a missing or unreadable folder simply counts as not
  // wireless.
  return std::filesystem::exists(folder / "wireless", ignored) ||
         std::filesystem::exists(folder / "phy80211", ignored);
}

// The system's resolver: the first IPv4 address of the name.
bool LookUpAddress(const std::string& name, uint32_t& address) {
  addrinfo hints{};
  // Limiting the results to IPv4 makes the first entry's address a sockaddr_in.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (found == nullptr || found->ai_addr == nullptr) return false;
  sockaddr_in first{};
  std::memcpy(&first, found->ai_addr, sizeof first);
  address = ntohl(first.sin_addr.s_addr);
  return true;
}

// The older host-entry lookup, tried when the resolver gives up (thread-safe variant).
bool LookUpHostEntry(const std::string& name, uint32_t& address) {
  // Starts at 1024 bytes and doubles while gethostbyname_r reports the buffer too small. Any other
  // return ends the loop, and found decides the outcome.
  std::vector<char> work(1024);
  hostent entry{};
  hostent* found = nullptr;
  int lookupError = 0;
  while (gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &found,
                         &lookupError) == ERANGE) {
    work.resize(work.size() * 2);
  }
  // found is null when the lookup failed. An entry of another family, or one with no address,
  // fails too.
  if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr) {
    return false;
  }
  in_addr first{};
  std::memcpy(&first, found->h_addr_list[0], sizeof first);
  address = ntohl(first.s_addr);
  return true;
}

}  // namespace

Result CreateSocket(RefPtr<ISocket>& socket, int32_t family, int32_t type, int32_t protocol) {
  SocketImpl::StartSockets();
  socket = RefPtr<ISocket>(new SocketImpl(family, type, protocol));
  return socket->Open();
}

void SocketImpl::StartSockets() { gSocketsStarted.store(true); }
bool SocketImpl::SocketsStarted() { return gSocketsStarted.load(); }

SocketImpl::SocketImpl(int32_t family, int32_t type, int32_t protocol)
    : family_(family), type_(type), protocol_(protocol) {}

// Used by Accept: takes ownership of an already connected descriptor. The stream/TCP selectors
// mean a later Open would make a fresh TCP socket.
SocketImpl::SocketImpl(int connectedDescriptor)
    : family_(SocketFamilyIpv4), type_(SocketTypeStream), protocol_(SocketProtocolTcp),
      handle_(connectedDescriptor) {}

// Releases the descriptor when the last reference goes, unless Close already did.
SocketImpl::~SocketImpl() { Close(); }

Result SocketImpl::Open() {
  // Closing first means reopening never leaks the earlier descriptor.
  Close();
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  const int descriptor = ::socket(SystemFamily(family_), SystemType(type_) | SOCK_CLOEXEC,
                                  SystemProtocol(protocol_));
  if (descriptor < 0) return E_FAILED;
  // Stored only after success, so a failed Open leaves handle_ at -1.
  handle_.store(descriptor);
  // Lets several receivers share a datagram port; a socket that refuses still works.
  if (protocol_ == SocketProtocolUdp) SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
  return S_OK;
}

Result SocketImpl::Accept(RefPtr<ISocket>& accepted) {
  const int listener = handle_.load();
  // Winsock hands out accepted sockets with the listener's blocking mode; so do we.
  const int statusFlags = fcntl(listener, F_GETFL);
  const int acceptFlags =
      SOCK_CLOEXEC | (statusFlags >= 0 && (statusFlags & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0);
  const int descriptor =
      RetryInterrupted([&] { return accept4(listener, nullptr, nullptr, acceptFlags); });
  if (descriptor < 0) return E_FAILED;
  accepted = RefPtr<ISocket>(new SocketImpl(descriptor));
  return S_OK;
}

Result SocketImpl::Close() {
  // After this, handle_ is -1, so later operations fail in the system call and answer E_FAILED.
  const int descriptor = handle_.exchange(-1);
  if (descriptor >= 0) ::close(descriptor);
  return S_OK;
}

Result SocketImpl::Shutdown() { return FromStatus(::shutdown(handle_.load(), SHUT_RDWR)); }

Result SocketImpl::Listen(int32_t backlog) { return FromStatus(::listen(handle_.load(), backlog)); }

Result SocketImpl::Send(const void* data, uint32_t length) {
  const ssize_t sent =
      RetryInterrupted([&] { return ::send(handle_.load(), data, length, MSG_NOSIGNAL); });
  return SentAll(sent, length);
}

Result SocketImpl::SendTo(const void* data, uint32_t length, const IPEndPoint& to) {
  const sockaddr_in address = ToSystemAddress(family_, to);
  const ssize_t sent = RetryInterrupted([&] {
    return ::sendto(handle_.load(), data, length, MSG_NOSIGNAL, AsGeneric(address),
                    sizeof address);
  });
  return SentAll(sent, length);
}

Result SocketImpl::Receive(void* buffer, uint32_t size, uint32_t& received) {
  received = 0;
  // A null buffer is accepted only together with size 0.
  if (buffer == nullptr && size != 0) return E_FAILED;
  const ssize_t count = RetryInterrupted([&] { return ::recv(handle_.load(), buffer, size, 0); });
  return Delivered(count, buffer, size, received);
}

Result SocketImpl::ReceiveFrom(void* buffer, uint32_t size, uint32_t& received,
                               IPEndPoint& from) {
  received = 0;
  if (buffer == nullptr && size != 0) return E_FAILED;
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t count = RetryInterrupted([&] {
    // Reset on every retry, since recvfrom overwrites the length.
    senderLength = sizeof sender;
    return ::recvfrom(handle_.load(), buffer, size, 0, AsGeneric(sender), &senderLength);
  });
  const Result result = Delivered(count, buffer, size, received);
  // from is left as the caller set it when the receive fails.
  if (Succeeded(result)) from = FromSystemAddress(sender);
  return result;
}

Result SocketImpl::Bind(const IPEndPoint& address) {
  const sockaddr_in local = ToSystemAddress(family_, address);
  return FromStatus(::bind(handle_.load(), AsGeneric(local), sizeof local));
}

// Port 0 lets the system choose; GetLocalEndPoint reads back the port it chose.
Result SocketImpl::BindAny() { return Bind(IPEndPoint(INADDR_ANY, 0)); }

Result SocketImpl::Connect(const IPEndPoint& address) {
  const sockaddr_in peer = ToSystemAddress(family_, address);
  return FromStatus(::connect(handle_.load(), AsGeneric(peer), sizeof peer));
}

Result SocketImpl::EnableBroadcast() {
  // Checked first, so a closed socket fails without a system call.
  if (handle_.load() < 0) return E_FAILED;
  return SetOption(SOL_SOCKET, SO_BROADCAST, 1);
}

Result SocketImpl::WaitForRead(int32_t seconds, int32_t microseconds) {
  if (seconds < 0 || microseconds < 0) return kSocketNotReadable;
  // The deadline is fixed once, so a retry after a signal waits only for the time left, not the
  // full time again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                        std::chrono::microseconds(microseconds);
  pollfd watched{handle_.load(), POLLIN, 0};
  // A closed socket answers not readable rather than polling descriptor -1.
  if (watched.fd < 0) return kSocketNotReadable;
  for (;;) {
    const int ready = ::poll(&watched, 1, PollTimeoutMs(deadline));
    if (ready > 0) {
      // A hang-up or a pending error counts as readable: the next receive reports it.
      return (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? kSocketReadable
                                                                   : kSocketNotReadable;
    }
    // A time-out and a failure other than EINTR both answer not readable.
    if (ready == 0 || errno != EINTR) return kSocketNotReadable;
  }
}

Result SocketImpl::GetLocalEndPoint(IPEndPoint& local) {
  return ReadEndPoint(handle_.load(), ::getsockname, local);
}

Result SocketImpl::GetRemoteEndPoint(IPEndPoint& remote) {
  return ReadEndPoint(handle_.load(), ::getpeername, remote);
}

Result SocketImpl::SetBlocking(bool blocking) {
  // FIONBIO takes a nonzero int to mean non-blocking, so the flag is inverted.
  int nonBlocking = blocking ? 0 : 1;
  return FromStatus(::ioctl(handle_.load(), FIONBIO, &nonBlocking));
}

Result SocketImpl::SetReceiveTimeout(uint32_t milliseconds) {
  return SetTimeoutOption(SO_RCVTIMEO, milliseconds);
}

Result SocketImpl::SetSendTimeout(uint32_t milliseconds) {
  return SetTimeoutOption(SO_SNDTIMEO, milliseconds);
}

Result SocketImpl::SetSendLowWater(uint32_t bytes) {
  return SetOption(SOL_SOCKET, SO_SNDLOWAT, static_cast<int>(bytes));
}

Result SocketImpl::GetSendLowWater(uint32_t& bytes) {
  return GetOption(SOL_SOCKET, SO_SNDLOWAT, bytes);
}

Result SocketImpl::SetSendBufferSize(uint32_t bytes) {
  return SetOption(SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}

Result SocketImpl::GetSendBufferSize(uint32_t& bytes) {
  return GetOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

Result SocketImpl::ResolveHostIpv4(const std::string& hostName, uint32_t& address) {
  if (hostName.size() > kMaxHostNameLength || hostName.find('\0') != std::string::npos) {
    return E_FAILED;
  }
  std::string name = hostName;
  if (name.empty()) {
    // One byte more than HOST_NAME_MAX, and zero-filled, so the name has a terminator even at the
    // maximum length.
    char local[HOST_NAME_MAX + 1] = {};
    if (gethostname(local, sizeof local) != 0) return E_FAILED;
    name = local;
  }
  // The resolver is tried first; the host-entry lookup runs only when the resolver fails.
  return LookUpAddress(name, address) || LookUpHostEntry(name, address) ? S_OK : E_FAILED;
}

Result SocketImpl::GetLocalIpv4Addresses(std::vector<uint32_t>& addresses) {
  // Cleared first, so a failed listing (a null list) leaves the list empty and still answers S_OK.
  addresses.clear();
  const InterfaceList list = ListInterfaces();
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface with several IPv4 addresses adds each of them, in the order listed.
    if (IsUpIpv4(*entry) && (entry->ifa_flags & IFF_LOOPBACK) == 0) {
      addresses.push_back(Ipv4Of(*entry));
    }
  }
  return S_OK;
}

Result SocketImpl::GetLocalIpv4WifiAddress(uint32_t& address) {
  return GetLocalIpv4WifiAddress(address, kSysfsNetRoot);
}

// The sysfs root is a parameter so the wireless check can be pointed at another folder. An
// exception escaping the body is recorded in the crash log and rethrown.
Result SocketImpl::GetLocalIpv4WifiAddress(uint32_t& address, const std::string& sysfsNetRoot) {
  QUORVEL_METHOD("SocketImpl::GetLocalIpv4WifiAddress");
  return QGUARD([&]() -> Result {
    const InterfaceList list = ListInterfaces();
    if (!list) return E_FAILED;
    // Whether an address was found is ignored: S_OK either way, with address unchanged when there
    // is none.
    FindWifiAddress(list.get(), sysfsNetRoot, address);
    return S_OK;
  });
}

bool SocketImpl::FindWifiAddress(const ifaddrs* interfaces, const std::string& sysfsNetRoot,
                                 uint32_t& address) {
  // Interfaces come in index order, each with its addresses in the order they were added.
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // The first up IPv4 entry of a wireless interface wins, even when another wireless interface
    // comes later.
    if (IsUpIpv4(*entry) && IsWireless(sysfsNetRoot, entry->ifa_name)) {
      address = Ipv4Of(*entry);
      return true;
    }
  }
  return false;
}

Result SocketImpl::SetOption(int level, int name, int value) {
  // Passes the value as an int, the size these SOL_SOCKET options take.
  return FromStatus(::setsockopt(handle_.load(), level, name, &value, sizeof value));
}

Result SocketImpl::GetOption(int level, int name, uint32_t& value) {
  int current = 0;
  socklen_t length = sizeof current;
  // value is left unchanged on failure.
  if (::getsockopt(handle_.load(), level, name, &current, &length) != 0) return E_FAILED;
  value = static_cast<uint32_t>(current);
  return S_OK;
}

Result SocketImpl::SetTimeoutOption(int name, uint32_t milliseconds) {
  timeval limit{};
  // 2500 ms gives 2 s and 500000 µs. 0 gives a zero timeval, which the system reads as no limit.
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return FromStatus(::setsockopt(handle_.load(), SOL_SOCKET, name, &limit, sizeof limit));
}

}  // namespace quorvel
