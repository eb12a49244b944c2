/*
 * Serves the administration listener with libmicrohttpd. Start binds and listens on the chosen
 * address itself, then hands the socket to a daemon that runs its own polling thread and calls
 * OnRequest for each request. OnRequest wraps the query-string lookup as an Arguments function.
 * Answer refuses every method but GET and HEAD and otherwise asks the Content function. Queue
 * sends the result with fixed headers. Stop ends the daemon; Start and the destructor both call
 * it, so Start may be called again.
 */
#include "AdminServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel {

// These static functions adapt libmicrohttpd's C callback signatures to the AdminServer object
// passed as the callback's closure.
struct AdminServerCallbacks {
  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* uploadData,
                              size_t* uploadDataSize, void** requestState);
  static MHD_Result Queue(MHD_Connection* connection, const AdminServer::Response& response);
};

AdminServer::AdminServer(Content content) : content_(std::move(content)) {}

AdminServer::~AdminServer() { Stop(); }

bool AdminServer::Start(const AdminAddress& address, std::string& problem) {
  // Stopping first keeps a second Start from leaving the earlier daemon running.
  Stop();
  // The socket is bound here rather than by the library, so that a refusal says why.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening < 0) {
    problem = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  // SO_REUSEADDR lets a restarted service rebind while old connections linger. A port still held
  // by a listener is refused with "Address already in use", as the end-to-end test expects.
  const int reuse = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address.ipv4());
  local.sin_port = htons(address.port());
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listening, 1024) != 0) {
    problem = address.ToString() + ": " + std::strerror(errno);
    ::close(listening);
    return false;
  }
  // The bound address is read back so port_ holds the port actually in use.
  socklen_t length = sizeof local;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length);

  const MHD_AccessHandlerCallback handler = &AdminServerCallbacks::OnRequest;
  // The limits cap the number of open connections, the time a connection may stay idle, and the
  // memory each connection gets. The memory cap is what makes a 64 KiB header fail.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, handler, this,
      MHD_OPTION_LISTEN_SOCKET, listening,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeoutSeconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    problem = address.ToString() + ": the HTTP server did not start";
    ::close(listening);
    return false;
  }
  port_ = ntohs(local.sin_port);
  return true;
}

void AdminServer::Stop() {
  if (daemon_ == nullptr) return;
  // Ends the thread and closes every connection and the listening socket.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  port_ = 0;
}

MHD_Result AdminServerCallbacks::Queue(MHD_Connection* connection,
                                       const AdminServer::Response& response) {
  MHD_Response* const reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
  // The status page fetches nothing from elsewhere, and may not.
  MHD_add_response_header(reply, "Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; "
                          "script-src 'unsafe-inline'; connect-src 'self'; img-src data:");
  // A 405 answer names the allowed methods in an Allow header.
  if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued = MHD_queue_response(connection, response.status, reply);
  // This releases this function's hold on the response; a response that was queued is kept by the
  // library until it is sent.
  MHD_destroy_response(reply);
  return queued;
}

MHD_Result AdminServerCallbacks::OnRequest(void* self, MHD_Connection* connection,
                                           const char* url, const char* method,
                                           const char* /*version*/, const char* /*uploadData*/,
                                           size_t* /*uploadDataSize*/, void** /*requestState*/) {
  // A missing argument gives nullopt, which is distinct from an argument that is present but
  // empty.
  const AdminServer::Arguments arguments =
      [connection](const char* name) -> std::optional<std::string> {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // A request with a body other than GET's is answered before the body is read; the library
  // then closes the connection.
  return Queue(connection, static_cast<const AdminServer*>(self)->Answer(method, url, arguments));
}

AdminServer::Response AdminServer::Answer(std::string_view method, std::string_view url,
                                          const Arguments& arguments) const {
  // HEAD is answered like GET, and the library sends the headers without the body.
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
    return Response{MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n"};
  }
  // Any std::exception from the content becomes a 500 instead of escaping into the library's
  // polling thread.
  try {
    return content_(url, arguments);
  } catch (const std::exception&) {
    return Response{MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", "internal error\n"};
  }
}

}  // namespace quorvel
