#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "AdminAddress.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace quorvel {

// The administration listener: a small read-only HTTP server (libmicrohttpd) that answers
// GET and HEAD with what its content gives for the path. It runs on one thread of its own,
// which waits on all its connections at once (epoll), so a slow or silent HTTP client costs
// a descriptor and a little memory, never a thread, and never holds up the directory's
// channels, which it shares nothing with. The library refuses requests it cannot take: a
// head larger than kMaxRequestBytes, a malformed request, more than kMaxConnections at once;
// a connection silent for kIdleTimeoutSeconds is closed. Any other method gets 405, and the
// content answers unknown paths with 404. None of these writes a log line above Spew.
//
// Thread-safety: Start and Stop from one controlling thread; the content is called on the
// listener's thread only, one request at a time.
class AdminServer {
 public:
  static constexpr unsigned kMaxConnections = 4000;
  static constexpr unsigned kIdleTimeoutSeconds = 10;
  static constexpr size_t kMaxRequestBytes = 16 * 1024;

  struct Response {
    unsigned status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
  };
  // The value of a query argument of the request, if it has one.
  using Arguments = std::function<std::optional<std::string>(const char* name)>;
  // Answers a GET or HEAD of path (without the query). Listener thread.
  using Content = std::function<Response(std::string_view path, const Arguments& arguments)>;

  explicit AdminServer(Content content);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Listens on the address and starts the listener's thread. False, with why in problem,
  // when the port cannot be bound or the thread cannot start.
  bool Start(const AdminAddress& address, std::string& problem);
  // Closes the port and ends the thread. Safe to call more than once.
  void Stop();
  // The port listened on; 0 before a successful Start.
  uint16_t port() const { return port_; }

 private:
  // The library's callbacks, which see the private parts.
  friend struct AdminServerCallbacks;

  Response Answer(std::string_view method, std::string_view url, const Arguments& arguments) const;

  const Content content_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace quorvel
