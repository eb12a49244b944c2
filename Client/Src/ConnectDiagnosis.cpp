/*
 * Puts a failed directory connection into words by making one plain non-blocking TCP attempt to
 * the same end point within what is left of the caller's budget. TryConnect reduces the attempt to
 * an errno, and DescribeConnectFailure picks the sentence that fits it.
 */
#include "ConnectDiagnosis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "ClientStatus.h"
#include "Ipv4Address.h"

namespace quorvel::halvoren::client {
namespace {

// errno of a plain connection attempt: 0 when it was accepted, ETIMEDOUT when nothing
// happened within the time given.
int TryConnect(uint32_t ipv4, uint16_t port, uint32_t timeLeftMs) {
  // Non-blocking, so connect returns at once and poll bounds the wait.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ipv4);
  address.sin_port = htons(port);
  int error = 0;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // An immediate failure such as ECONNREFUSED is returned as it is.
    if (error == EINPROGRESS) {
      pollfd waiting{probe, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(timeLeftMs));
      socklen_t length = sizeof error;
      // A poll time-out (0) and a poll error (negative) are both reported as ETIMEDOUT.
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else if (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
    }
  }
  ::close(probe);
  return error;
}

}  // namespace

std::string DescribeConnectFailure(uint32_t ipv4, uint16_t port, Result transportResult,
                                   uint32_t timeoutMs, uint32_t timeLeftMs) {
  // 0 is turned into the loopback address, so port 53200 with ipv4 0 is probed and named as this
  // host's loopback at 53200.
  const uint32_t target = ipv4 == 0 ? INADDR_LOOPBACK : ipv4;
  const std::string endPoint = FormatIpv4(target) + ":" + std::to_string(port);
  const std::string noAnswer =
      "no answer from " + endPoint + " within " + std::to_string(timeoutMs) + " ms";
  // With no time left no probe is made, and the failure reads as no answer within the whole
  // budget.
  if (timeLeftMs == 0) return noAnswer;
  const int error = TryConnect(target, port, timeLeftMs);
  switch (error) {
    // Something is listening but the transport still failed, so the transport's own code is
    // quoted.
    case 0:
      return endPoint + " accepted the connection but did not answer as a directory service " +
             "(transport result " + ResultText(transportResult) + ")";
    case ECONNREFUSED:
      return "connection refused by " + endPoint + " (is the directory service running?)";
    case ETIMEDOUT:
      return noAnswer;
    default:
      return "cannot reach " + endPoint + ": " + std::generic_category().message(error);
  }
}

}  // namespace quorvel::halvoren::client
