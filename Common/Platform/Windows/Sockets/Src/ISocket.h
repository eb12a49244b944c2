#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IPEndPoint.h"
#include "RefCount.h"
#include "Result.h"

namespace quorvel {

// Selectors given to CreateSocket; other values map to numbers the system refuses, so the
// socket then fails to open.
enum SocketFamily : int32_t {
  SocketFamilyIpv4 = 0,
};
enum SocketType : int32_t {
  SocketTypeDatagram = 0,
  SocketTypeStream = 1,
};
enum SocketProtocol : int32_t {
  SocketProtocolTcp = 0,
  SocketProtocolUdp = 1,
};

// What WaitForRead answers.
constexpr Result kSocketReadable = 0;
constexpr Result kSocketNotReadable = 1;

// One IPv4 socket. Every operation answers S_OK or E_FAILED unless its comment says
// otherwise; failures are not logged. Addresses are IPEndPoint values in host byte order.
//
// Thread-safety: one thread drives a socket at a time, except that Shutdown may be called
// from any thread to wake a call blocked in Receive, ReceiveFrom or Accept. Close only once
// no other thread is inside a call, since the descriptor number may be reused at once.
class ISocket : public virtual IRefCount {
 public:
  // Creates the system socket from the selectors the object was made with. A socket it
  // already holds is closed first. A UDP socket is also marked for address reuse.
  virtual Result Open() = 0;
  // Waits for a connection; the new connected socket is handed to the caller's holder.
  virtual Result Accept(RefPtr<ISocket>& accepted) = 0;
  // Releases the descriptor; always S_OK, also when nothing was open.
  virtual Result Close() = 0;
  // Ends both directions, which also wakes a call blocked on the socket.
  virtual Result Shutdown() = 0;
  virtual Result Listen(int32_t backlog) = 0;
  // S_OK only when the whole length went in this one call; a partial send is E_FAILED
  // although the bytes that went are on their way. A peer that has gone raises no signal.
  virtual Result Send(const void* data, uint32_t length) = 0;
  virtual Result SendTo(const void* data, uint32_t length, const IPEndPoint& to) = 0;
  // Receives up to size bytes; received is 0 on an orderly close. When fewer than size bytes
  // arrived, a zero byte is stored right after them (so text fits when size leaves room);
  // a full buffer gets no terminator. received is 0 on failure.
  virtual Result Receive(void* buffer, uint32_t size, uint32_t& received) = 0;
  // As Receive, plus the sender's address.
  virtual Result ReceiveFrom(void* buffer, uint32_t size, uint32_t& received,
                             IPEndPoint& from) = 0;
  virtual Result Bind(const IPEndPoint& address) = 0;
  // Binds to any local address and a port the system picks.
  virtual Result BindAny() = 0;
  virtual Result Connect(const IPEndPoint& address) = 0;
  // E_FAILED also when the socket is not open.
  virtual Result EnableBroadcast() = 0;
  // Waits up to the given time for the socket to become readable (data, a pending
  // connection, an orderly close or an error to collect). Answers 0 when readable and 1
  // otherwise (time-out, a closed socket, a negative time), never a failure code: see
  // kSocketReadable and kSocketNotReadable.
  virtual Result WaitForRead(int32_t seconds, int32_t microseconds) = 0;
  virtual Result GetLocalEndPoint(IPEndPoint& local) = 0;
  virtual Result GetRemoteEndPoint(IPEndPoint& remote) = 0;
  virtual Result SetBlocking(bool blocking) = 0;
  // 0 means no limit.
  virtual Result SetReceiveTimeout(uint32_t milliseconds) = 0;
  virtual Result SetSendTimeout(uint32_t milliseconds) = 0;
  // Linux keeps the send low-water mark fixed at one byte: setting it always fails there.
  virtual Result SetSendLowWater(uint32_t bytes) = 0;
  virtual Result GetSendLowWater(uint32_t& bytes) = 0;
  // The system may grant more than asked (Linux doubles it for its own bookkeeping).
  virtual Result SetSendBufferSize(uint32_t bytes) = 0;
  virtual Result GetSendBufferSize(uint32_t& bytes) = 0;

  // Questions about the local machine; they need no open socket.

  // The first IPv4 address of the host; an empty name means this machine. Names longer than
  // 254 characters, or with an embedded zero, are refused rather than shortened.
  virtual Result ResolveHostIpv4(const std::string& hostName, uint32_t& address) = 0;
  // Replaces the list with the IPv4 addresses of the interfaces that are up, loopback
  // excepted, in interface order. Always S_OK; the list is empty when none can be found.
  virtual Result GetLocalIpv4Addresses(std::vector<uint32_t>& addresses) = 0;
  // The first IPv4 address of the first wireless interface that is up. S_OK also when there
  // is none, leaving address as the caller set it; E_FAILED when interfaces cannot be listed.
  virtual Result GetLocalIpv4WifiAddress(uint32_t& address) = 0;
};

// Makes a socket from the selectors and opens it. The new object (count 1) is handed to the
// holder even when opening fails; the result is Open's.
Result CreateSocket(RefPtr<ISocket>& socket, int32_t family, int32_t type, int32_t protocol);

}  // namespace quorvel
