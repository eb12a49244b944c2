/*
 * Implements DirectoryClient over a Session that owns one Connect's request connection (port) and
 * callback connection (port + 1). Connect builds a Session on the shared ClientRuntime, opens both
 * connections, routes them to the session's EnumerationReceiver and pairs the callback connection
 * with an AddNotify call; only then is the session published in session_ under sessionLock_. Every
 * call is asynchronous underneath: synchronous forms wait on a CompletionWaiter, future forms
 * fulfil a promise, and each completion runs through RunCompletion, which counts it out of
 * inFlight_ so that Shut can wait for the rest. Synchronous calls are refused on a library thread,
 * which their completion might need. Failures become ClientStatus sentences and go to the log too.
 */
#include "DirectoryClient.h"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "ClientRuntime.h"
#include "CompletionWaiter.h"
#include "ConnectDiagnosis.h"
#include "DataStream.h"
#include "DirectoryIds.h"
#include "EnumerationReceiver.h"
#include "EventLoop.h"
#include "Ipv4Address.h"
#include "LogSite.h"

namespace quorvel::halvoren::client {
namespace {

constexpr char kLogSource[] = "Client/Src/DirectoryClient";

using Clock = std::chrono::steady_clock;
using CallEnd = IRpc::CallEnd;

// Completions of this library running on this thread, so that a synchronous call made from
// one is refused instead of waiting for the thread it holds.
thread_local int completionsRunning = 0;

// Counts a completion as running on this thread for as long as it lives.
class CompletionScope {
 public:
  CompletionScope() { ++completionsRunning; }
  ~CompletionScope() { --completionsRunning; }
  CompletionScope(const CompletionScope&) = delete;
  CompletionScope& operator=(const CompletionScope&) = delete;
};

// The operations whose failures the log names.
constexpr char kUpdateMethod[] = "quorvel::halvoren::client::DirectoryClient::UpdateDisplay";
constexpr char kEnumerateMethod[] = "quorvel::halvoren::client::DirectoryClient::Enumerate";
constexpr char kConnectMethod[] = "quorvel::halvoren::client::DirectoryClient::Connect";

// Clamps at 0 once the deadline has passed: a deadline 30 ms ago gives 0, never a wrapped-around
// large value.
uint32_t MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<uint32_t>(left.count());
}

// Failures go to the process's log as well, for whoever attached a store to it, under the
// operation's name (null: not logged, the caller's own operation logs it).
ClientStatus Logged(const char* method, ClientStatus status) {
  // A success is never logged, and neither is anything passed with a null name.
  if (method == nullptr || status.ok()) return status;
  QUORVEL_METHOD(method);
  QRESULT(status.code(), "%s", status.message().c_str());
  return status;
}

RefPtr<IDataStream> NewStream() {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  return stream;
}

// Whether this thread must not wait for a call: it may be the very thread that would
// complete it.
bool WaitingWouldBlockCompletions() {
  // The counter is above 0 inside any CompletionScope, that is, while a completion of this library
  // runs on this thread.
  return completionsRunning > 0 || EventLoop::OnAnyLoopThread();
}

ClientStatus RefusedWait(const char* what) {
  return ClientStatus::Failure(
      E_FAILED, std::string("a synchronous ") + what +
                    " cannot run on a completion's thread or an event loop, which it would hold "
                    "up; use the asynchronous form");
}

// Completes a call on a client that holds no connection, on the completion thread like
// every completion that does not come from an answer.
template <class Done, class Value>
void CompleteWithoutSession(Done done, Value value) {
  // With no session there is no runtime to borrow from, so the process's completion thread is
  // acquired directly.
  std::shared_ptr<CompletionThread> completions = CompletionThread::Acquire();
  if (!completions) {
    // No thread could be started: completing here is better than never.
    const CompletionScope running;
    done(std::move(value));
    return;
  }
  CompletionThread& thread = *completions;
  // The task keeps the thread, so that it runs even if nothing else holds it.
  thread.Post([completions = std::move(completions), done = std::move(done),
               value = std::move(value)]() mutable {
    const CompletionScope running;
    done(std::move(value));
  });
}

// The future that the asynchronous call start(done) completes.
template <class Value, class Start>
std::future<Value> AsFuture(Start start) {
  // The promise is move-only, and the completion is stored in a copyable std::function, so the
  // promise is shared instead of owned by the lambda.
  auto promise = std::make_shared<std::promise<Value>>();
  std::future<Value> future = promise->get_future();
  // start runs before AsFuture returns, which is why callers may capture their arguments by
  // reference.
  start([promise](Value value) { promise->set_value(std::move(value)); });
  return future;
}

ClientStatus NotConnected() {
  return ClientStatus::Failure(E_NOTINITIALIZED, "not connected to a directory; connect first");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Session: one Connect's connections, shared with the completions of its calls.

class DirectoryClient::Session : public std::enable_shared_from_this<Session> {
 public:
  // The callback end point is the request port plus one: host "h" and port 53200 give "h:53200"
  // and "h:53201".
  Session(std::shared_ptr<ClientRuntime> runtime, const Options& options)
      : runtime_(std::move(runtime)),
        receiver_(MakeRef<EnumerationReceiver>(runtime_->SharedCompletions())),
        endpoint_(options.host + ":" + std::to_string(options.port)),
        callbackEndpoint_(options.host + ":" + std::to_string(options.port + 1)),
        timeoutMs_(options.timeoutMs) {}

  const std::string& Endpoint() const { return endpoint_; }
  uint32_t TimeoutMs() const { return timeoutMs_; }
  bool Connected() const { return connected_.load(); }

  ClientStatus Open(const Options& options);
  ClientStatus CheckUsable(bool needsCallback);
  void Update(const UUID& id, RefPtr<IDataStream> arguments, bool callerWaits, UpdateDone done);
  void Enumerate(bool extended, uint32_t timeoutMs, EnumerateDone done);
  // The user's Close: ends what is in flight, and waits for its completions where it may.
  void Shut();

 private:
  ClientStatus OpenOne(uint32_t ipv4, uint16_t port, UUID& connection, Clock::time_point deadline);
  ClientStatus Pair();
  void CloseConnections();

  // Sends one request on the request connection; done gets what the synchronous form says,
  // logged under logAs (see Logged). what() names the call in messages; it is made only for
  // a failure. callerWaits: the calling thread waits for done, and reads the answer itself
  // where the transport lets it, so that the answer wakes no other thread.
  template <class What>
  void Call(uint16_t methodId, IDataStream* arguments, uint32_t timeoutMs, What what,
            const char* logAs, bool callerWaits, UpdateDone done);
  template <class What>
  ClientStatus Describe(CallEnd end, Result result, uint32_t timeoutMs, const What& what);
  ClientStatus DescribeUnsent(Result result, const std::string& what);
  // Ends a failed enumeration: closes both connections (so that its late chunks cannot
  // reach a later enumeration) and leaves the session not connected, with the reason kept
  // for later calls.
  ClientStatus Abandon(ClientStatus failure);
  ClientStatus EnumerationStatus(EnumerationReceiver::Collected& collected, uint32_t timeoutMs);

  // Every asynchronous operation counts from its start to the end of its completion.
  void Started() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  template <class Done, class Value>
  void RunCompletion(const Done& done, Value value);
  template <class Done, class Value>
  void PostCompletion(Done done, Value value);
  void WaitForCompletions();

  const std::shared_ptr<ClientRuntime> runtime_;
  const RefPtr<EnumerationReceiver> receiver_;
  const std::string endpoint_;
  const std::string callbackEndpoint_;
  const uint32_t timeoutMs_;
  // Nil until OpenOne succeeds, and reset to nil on failure, so that CloseConnections skips a
  // connection that was never opened.
  UUID request_;
  UUID callback_;
  // True only from a fully successful Open until Abandon or Shut.
  std::atomic<bool> connected_{false};
  // Lets the descriptions tell the user's Close from a closure by the peer or the network.
  std::atomic<bool> closedByUser_{false};
  std::mutex abandonLock_;
  std::string abandonReason_;  // guarded by abandonLock_
  // Raised by Started, lowered by RunCompletion; 0 means no completion is pending or running.
  std::atomic<uint32_t> inFlight_{0};
  std::mutex idleLock_;
  std::condition_variable idle_;
};

ClientStatus DirectoryClient::Session::Open(const Options& options) {
  // One deadline covers both connections: with 5000 ms and a first connection taking 1200 ms, the
  // second gets at most 3800 ms.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  uint32_t ipv4 = 0;
  // A dotted literal is parsed directly; anything else is handed to the transport to resolve.
  if (!ParseIpv4(options.host, ipv4) &&
      Failed(runtime_->Transport().GetHostIpv4(options.host, ipv4))) {
    return ClientStatus::Failure(E_FAILED, "cannot resolve the host name '" + options.host + "'");
  }
  ClientStatus status = OpenOne(ipv4, options.port, request_, deadline);
  if (status.ok()) {
    // Connect has already rejected port 65535, so the cast cannot wrap to 0.
    status = OpenOne(ipv4, static_cast<uint16_t>(options.port + 1), callback_, deadline);
  }
  if (status.ok()) {
    // The receiver learns the ids before Route lets events for them reach it.
    receiver_->Watch(request_, callback_);
    runtime_->Route(request_, callback_, receiver_.get());
    const uint32_t interval = options.keepAliveIntervalMs;
    ITransport& transport = runtime_->Transport();
    // Keep-alive is off when the interval is 0; otherwise each connection gets the interval and
    // three times it, e.g. 1000 and 3000.
    if (interval != 0 && (Failed(transport.SetKeepAlive(request_, interval, 3 * interval)) ||
                          Failed(transport.SetKeepAlive(callback_, interval, 3 * interval)))) {
      status = ClientStatus::Failure(E_FAILED, "could not start keep-alive on the connections to " +
                                                   endpoint_);
    }
  }
  // Pairing comes after routing, so a closure of either connection during pairing already reaches
  // the receiver.
  if (status.ok()) status = Pair();
  if (!status.ok()) {
    // Unroute is harmless for ids that were never routed: Remove just returns when an id is not
    // found.
    CloseConnections();
    runtime_->Unroute(request_, callback_);
    return status;
  }
  // Set last, so CheckUsable refuses every call until pairing has succeeded.
  connected_.store(true);
  return status;
}

ClientStatus DirectoryClient::Session::OpenOne(uint32_t ipv4, uint16_t port, UUID& connection,
                                               Clock::time_point deadline) {
  const uint32_t left = MillisecondsLeft(deadline);
  // The transport reads a time-out of 0 as its default of five seconds.
  const Result result =
      left == 0 ? E_TIMEOUT : runtime_->Transport().OpenConnection(ipv4, port, connection, left);
  if (Succeeded(result)) return {};
  // Reset so that CloseConnections does not close an id that never opened.
  connection = UUID();
  return ClientStatus::Failure(
      result, DescribeConnectFailure(ipv4, port, result, timeoutMs_, MillisecondsLeft(deadline)));
}

ClientStatus DirectoryClient::Session::Pair() {
  RefPtr<IDataStream> arguments = NewStream();
  // The single argument is the callback connection's id.
  callback_.Serialize(arguments.get());
  CompletionWaiter<ClientStatus> waiter;
  // Counted here because Call always ends in RunCompletion, which lowers the count.
  Started();
  Call(
      server::MethodAddNotify, arguments.get(), timeoutMs_,
      [] { return std::string("the pairing of the callback connection"); }, nullptr, true,
      waiter.Completion());
  ClientStatus status;
  // Waits for timeoutMs_ plus kCompletionGrace at most, e.g. 5000 + 5000 ms.
  if (!waiter.Wait(timeoutMs_, status)) {
    return ClientStatus::Failure(E_TIMEOUT, "no answer from the directory at " + endpoint_ +
                                                " to the pairing of the callback connection");
  }
  return status;
}

void DirectoryClient::Session::CloseConnections() {
  ITransport& transport = runtime_->Transport();
  if (!request_.IsNil()) transport.CloseConnection(request_);
  if (!callback_.IsNil()) transport.CloseConnection(callback_);
}

ClientStatus DirectoryClient::Session::CheckUsable(bool needsCallback) {
  // abandonReason_ is set only by Abandon, so a non-empty reason tells a client that closed itself
  // from one that was never connected.
  if (!connected_.load()) {
    std::lock_guard<std::mutex> guard(abandonLock_);
    if (!abandonReason_.empty()) {
      return ClientStatus::Failure(E_NOTINITIALIZED, "the client closed itself after an earlier "
                                                     "failure (" + abandonReason_ +
                                                         "); connect again");
    }
    return NotConnected();
  }
  // The receiver knows of closures on the routed connections, so a dead connection is reported
  // before anything is sent on it.
  if (receiver_->IsClosed(request_)) {
    return ClientStatus::Failure(E_CONNECTIONNOTFOUND,
                                 "the connection to " + endpoint_ + " is closed; connect again");
  }
  // Only enumerations need the callback connection; updates travel on the request connection
  // alone.
  if (needsCallback && receiver_->IsClosed(callback_)) {
    return ClientStatus::Failure(E_CONNECTIONNOTFOUND, "the callback connection to " +
                                                           callbackEndpoint_ +
                                                           " is closed; connect again");
  }
  return {};
}

void DirectoryClient::Session::Update(const UUID& id, RefPtr<IDataStream> arguments,
                                      bool callerWaits, UpdateDone done) {
  // Counted before the check, since a refusal also completes through PostCompletion and
  // RunCompletion, which lowers the count.
  Started();
  ClientStatus status = CheckUsable(false);
  if (!status.ok()) {
    return PostCompletion(std::move(done), Logged(kUpdateMethod, std::move(status)));
  }
  Call(
      server::MethodUpdateDisplay, arguments.get(), timeoutMs_,
      [id] { return "the update of display " + id.ToString(); }, kUpdateMethod, callerWaits,
      std::move(done));
}

template <class What>
void DirectoryClient::Session::Call(uint16_t methodId, IDataStream* arguments, uint32_t timeoutMs,
                                    What what, const char* logAs, bool callerWaits,
                                    UpdateDone done) {
  // The completion holds the session itself, so the session outlives the call even after Close
  // drops the client's reference; what is called only for a failure.
  auto completion = [self = shared_from_this(), timeoutMs, what, logAs, done](
                        CallEnd end, Result result, IDataStream* /*reply*/) {
    self->RunCompletion(done, Logged(logAs, self->Describe(end, result, timeoutMs, what)));
  };
  IRpc& rpc = runtime_->Rpc();
  const auto timeout = std::chrono::milliseconds(timeoutMs);
  const Result sent = callerWaits
                          ? rpc.ExecuteAwaitingHere(request_, server::DirectoryObjectId(), methodId,
                                                    arguments, timeout, std::move(completion))
                          : rpc.ExecuteAsync(request_, server::DirectoryObjectId(), methodId,
                                             arguments, timeout, std::move(completion));
  // When the request could not be sent, done is completed through the completion thread with a
  // description of why.
  if (Failed(sent)) PostCompletion(std::move(done), Logged(logAs, DescribeUnsent(sent, what())));
}

template <class What>
ClientStatus DirectoryClient::Session::Describe(CallEnd end, Result result, uint32_t timeoutMs,
                                                const What& what) {
  switch (end) {
    case CallEnd::Answered:
      if (Succeeded(result)) return {};
      // E_NOSTUB in an answer means the service answered but has no stub for the directory object.
      if (result == E_NOSTUB) {
        return ClientStatus::Failure(result, "the service at " + endpoint_ +
                                                 " has no display directory (result " +
                                                 ResultText(result) + ")");
      }
      return ClientStatus::Failure(result, "the directory at " + endpoint_ + " refused " + what() +
                                               " (result " + ResultText(result) + ")");
    case CallEnd::TimedOut:
      // A time-out on a request connection already known to be closed is reported as a closure by
      // the fallthrough below.
      if (!receiver_->IsClosed(request_)) {
        return ClientStatus::Failure(E_TIMEOUT, "no answer from the directory at " + endpoint_ +
                                                    " within " + std::to_string(timeoutMs) +
                                                    " ms to " + what());
      }
      break;
    case CallEnd::ConnectionClosed:
      // Otherwise the closure falls through to the closed-connection message.
      if (closedByUser_.load()) {
        return ClientStatus::Failure(E_CONNECTIONNOTFOUND, "the client was closed before " +
                                                               what() + " was answered");
      }
      break;
  }
  return ClientStatus::Failure(E_CONNECTIONNOTFOUND, "the connection to " + endpoint_ +
                                                         " closed while waiting for the answer "
                                                         "to " + what());
}

ClientStatus DirectoryClient::Session::DescribeUnsent(Result result, const std::string& what) {
  switch (result) {
    // These three results all mean the request connection cannot carry the request.
    case E_CONNECTIONNOTFOUND:
    case E_WRITEFAILED:
    case E_NOTWRITABLE:
      return ClientStatus::Failure(result, "could not send " + what + " to " + endpoint_ +
                                               ": the connection is closed (result " +
                                               ResultText(result) + ")");
    default:
      return ClientStatus::Failure(result, "could not send " + what + " to " + endpoint_ +
                                               " (result " + ResultText(result) + ")");
  }
}

void DirectoryClient::Session::Enumerate(bool extended, uint32_t timeoutMs, EnumerateDone done) {
  Started();
  ClientStatus status = CheckUsable(true);
  // Checked only once the client is usable, so a not-connected reason takes precedence; 0 would
  // put the deadline at once.
  if (status.ok() && timeoutMs == 0) {
    status = ClientStatus::Failure(E_FAILED, "the time-out must be above 0 ms");
  }
  if (!status.ok()) {
    return PostCompletion(std::move(done),
                          Enumeration{Logged(kEnumerateMethod, std::move(status)), {}});
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Collecting starts before the request goes out: the first chunk may arrive before the
  // request's own answer.
  const bool begun = receiver_->Begin(
      extended, deadline,
      [self = shared_from_this(), timeoutMs, done](EnumerationReceiver::Collected collected) {
        ClientStatus result =
            Logged(kEnumerateMethod, self->EnumerationStatus(collected, timeoutMs));
        Enumeration enumeration{std::move(result), {}};
        if (enumeration.status.ok()) enumeration.entries = std::move(collected.entries);
        self->RunCompletion(done, std::move(enumeration));
      });
  // Begin refuses while an enumeration already runs on this receiver; then nothing is sent and the
  // earlier one goes on.
  if (!begun) {
    return PostCompletion(
        std::move(done),
        Enumeration{
            Logged(kEnumerateMethod,
                   ClientStatus::Failure(E_FAILED, "an enumeration from " + endpoint_ +
                                                       " is already in progress on this client; "
                                                       "wait for its completion first")),
            {}});
  }
  RefPtr<IDataStream> arguments = NewStream();
  // The request carries one bool argument, the extended flag.
  arguments->WriteBool(extended);
  const auto what = [] { return std::string("the enumeration request"); };
  auto answered = [self = shared_from_this(), timeoutMs, what](CallEnd end, Result result,
                                                               IDataStream* /*reply*/) {
    // A successful answer only marks the request as answered; the enumeration completes through
    // the receiver.
    if (end == CallEnd::Answered && Succeeded(result)) {
      self->receiver_->RequestAnswered();
    } else {
      // A failed or timed-out request ends collecting as RequestFailed, with the described status.
      self->receiver_->End(EnumerationReceiver::Outcome::RequestFailed,
                           self->Describe(end, result, timeoutMs, what));
    }
  };
  const Result sent = runtime_->Rpc().ExecuteAsync(
      request_, server::DirectoryObjectId(), server::MethodRequestEnumeration, arguments.get(),
      std::chrono::milliseconds(timeoutMs), std::move(answered));
  if (Failed(sent)) {
    receiver_->End(EnumerationReceiver::Outcome::RequestFailed, DescribeUnsent(sent, what()));
  }
}

ClientStatus DirectoryClient::Session::EnumerationStatus(EnumerationReceiver::Collected& collected,
                                                         uint32_t timeoutMs) {
  using Outcome = EnumerationReceiver::Outcome;
  // E.g. "3 chunk(s) with 120 entries arrived".
  const std::string arrived = std::to_string(collected.chunks) + " chunk(s) with " +
                              std::to_string(collected.entries.size()) + " entries arrived";
  switch (collected.outcome) {
    case Outcome::Complete:
      return {};
    case Outcome::RequestFailed:
      // A request that timed out abandons the session; a refusal by the directory leaves it
      // usable.
      if (collected.failure.code() == E_TIMEOUT) return Abandon(collected.failure);
      return collected.failure;
    case Outcome::Malformed:
      // Unreadable data abandons the session, so that stray chunks cannot reach the next
      // enumeration.
      return Abandon(ClientStatus::Failure(
          E_FAILED, "the enumeration from " + endpoint_ + " is unreadable: " + collected.detail));
    case Outcome::Closed:
      // After the user's Close the session is already shut, so there is nothing to abandon.
      if (closedByUser_.load()) {
        return ClientStatus::Failure(
            E_CONNECTIONNOTFOUND, "the client was closed during the enumeration (" + arrived + ")");
      }
      return Abandon(ClientStatus::Failure(
          E_CONNECTIONNOTFOUND,
          "the " + collected.detail + " connection to " +
              (collected.detail == "callback" ? callbackEndpoint_ : endpoint_) +
              " closed during the enumeration (" + arrived + ")"));
    case Outcome::TimedOut:
      // Falls through to the time-out message below.
      break;
  }
  return Abandon(ClientStatus::Failure(
      E_TIMEOUT, "the enumeration from " + endpoint_ + " did not complete within " +
                     std::to_string(timeoutMs) + " ms (" + arrived + ", none marked last)"));
}

ClientStatus DirectoryClient::Session::Abandon(ClientStatus failure) {
  {
    std::lock_guard<std::mutex> guard(abandonLock_);
    // The reason is stored before connected_ turns false, so a CheckUsable that sees false then
    // finds the reason under the lock.
    abandonReason_ = failure.message();
  }
  connected_.store(false);
  CloseConnections();
  // The code is kept and "; the client was closed" is added to the message.
  return ClientStatus::Failure(failure.code(), failure.message() + "; the client was closed");
}

void DirectoryClient::Session::Shut() {
  // Set before the connections close, so the completions that the closing sets off describe a
  // close by the user.
  closedByUser_.store(true);
  connected_.store(false);
  CloseConnections();
  // Ends a running enumeration as Closed, so that its completion runs now and not at its deadline.
  receiver_->End(EnumerationReceiver::Outcome::Closed);
  runtime_->Unroute(request_, callback_);
  // Not waited for on a library thread, whose own completions could be among those pending.
  if (!WaitingWouldBlockCompletions()) WaitForCompletions();
}

template <class Done, class Value>
void DirectoryClient::Session::RunCompletion(const Done& done, Value value) {
  {
    const CompletionScope running;
    done(std::move(value));
  }
  // The count drops only after done has returned; whoever brings it to 0 wakes the waiter.
  if (inFlight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Whoever waits in Shut checks the count under this lock.
    std::lock_guard<std::mutex> guard(idleLock_);
    idle_.notify_all();
  }
}

template <class Done, class Value>
void DirectoryClient::Session::PostCompletion(Done done, Value value) {
  // Even a refusal found at once completes on the completion thread, never inside the caller's
  // call.
  runtime_->Completions().Post(
      [self = shared_from_this(), done = std::move(done), value = std::move(value)]() mutable {
        self->RunCompletion(done, std::move(value));
      });
}

void DirectoryClient::Session::WaitForCompletions() {
  // Closing the connections ends every call at once; the bound only guards against a
  // completion that never returns.
  std::unique_lock<std::mutex> guard(idleLock_);
  // Returns at the latest after timeoutMs_ plus kCompletionGrace even with completions still
  // counted.
  idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs_) + kCompletionGrace,
                 [this] { return inFlight_.load() == 0; });
}

// ---------------------------------------------------------------------------------------
// DirectoryClient

DirectoryClient::DirectoryClient() = default;

// Close may wait for completions and for the session's last other references.
DirectoryClient::~DirectoryClient() { Close(); }

std::shared_ptr<DirectoryClient::Session> DirectoryClient::Current() const {
  std::lock_guard<std::mutex> guard(sessionLock_);
  return session_;
}

bool DirectoryClient::Connected() const {
  const std::shared_ptr<Session> session = Current();
  return session && session->Connected();
}

std::string DirectoryClient::Endpoint() const {
  std::lock_guard<std::mutex> guard(sessionLock_);
  return lastEndpoint_;
}

ClientStatus DirectoryClient::Connect(const Options& options) {
  // Refused before anything changes, so the current session is left as it is.
  if (WaitingWouldBlockCompletions()) return Logged(kConnectMethod, RefusedWait("Connect"));
  // Only a session that is still connected blocks a new Connect; an abandoned one is replaced.
  if (const std::shared_ptr<Session> current = Current(); current && current->Connected()) {
    return Logged(
        kConnectMethod,
        ClientStatus::Failure(E_ALREADYINITIALIZED, "already connected to " + current->Endpoint() +
                                                        "; close the client first"));
  }
  // Shuts and drops an old, no longer connected session before the new one starts.
  Close();
  {
    std::lock_guard<std::mutex> guard(sessionLock_);
    // Recorded even if a check below fails, so Endpoint names the target that was last tried.
    lastEndpoint_ = options.host + ":" + std::to_string(options.port);
  }
  // Both the port and the next one must be valid: 53200 uses 53201 for callbacks, while 0 is no
  // port and 65535 has no next.
  if (options.port == 0 || options.port == 65535) {
    return Logged(
        kConnectMethod,
        ClientStatus::Failure(
            E_FAILED, "port " + std::to_string(options.port) +
                          " cannot be a directory's request port (it needs the next port for "
                          "callbacks, so 1 to 65534)"));
  }
  if (options.timeoutMs == 0) {
    return Logged(kConnectMethod,
                  ClientStatus::Failure(E_FAILED, "the time-out must be above 0 ms"));
  }
  std::shared_ptr<ClientRuntime> runtime = ClientRuntime::Acquire();
  if (!runtime) {
    return Logged(kConnectMethod,
                  ClientStatus::Failure(E_FAILED, "could not start the network transport"));
  }
  // The session becomes current only after Open succeeds; a failed one is dropped here, Open
  // having cleaned up after itself.
  auto session = std::make_shared<Session>(std::move(runtime), options);
  const ClientStatus status = session->Open(options);
  if (!status.ok()) return Logged(kConnectMethod, status);
  std::lock_guard<std::mutex> guard(sessionLock_);
  session_ = std::move(session);
  return status;
}

ClientStatus DirectoryClient::UpdateDisplay(const UUID& id, const std::string& primaryName,
                                            const std::string& secondaryName, uint32_t address,
                                            uint16_t port) {
  return WaitForUpdate(id, primaryName, secondaryName, address, port, nullptr, nullptr);
}

ClientStatus DirectoryClient::UpdateDisplay(const UUID& id, const std::string& primaryName,
                                            const std::string& secondaryName, uint32_t address,
                                            uint16_t port, uint32_t tag,
                                            const std::string& extension) {
  return WaitForUpdate(id, primaryName, secondaryName, address, port, &tag, &extension);
}

ClientStatus DirectoryClient::WaitForUpdate(const UUID& id, const std::string& primaryName,
                                            const std::string& secondaryName, uint32_t address,
                                            uint16_t port, const uint32_t* tag,
                                            const std::string* extension) {
  // Refused up front, since this thread could be the one that would run the completion.
  if (WaitingWouldBlockCompletions()) return Logged(kUpdateMethod, RefusedWait("UpdateDisplay"));
  const std::shared_ptr<Session> session = Current();
  CompletionWaiter<ClientStatus> waiter;
  SendUpdate(id, primaryName, secondaryName, address, port, tag, extension, true,
             waiter.Completion());
  ClientStatus status;
  // With no session the wait is the grace alone, enough for SendUpdate's NotConnected completion
  // posted to the completion thread.
  if (!waiter.Wait(session ? session->TimeoutMs() : 0, status)) {
    return Logged(kUpdateMethod,
                  ClientStatus::Failure(
                      E_TIMEOUT, "the update of display " + id.ToString() + " never completed"));
  }
  return status;
}

void DirectoryClient::UpdateDisplayAsync(const UUID& id, const std::string& primaryName,
                                         const std::string& secondaryName, uint32_t address,
                                         uint16_t port, UpdateDone done) {
  SendUpdate(id, primaryName, secondaryName, address, port, nullptr, nullptr, false,
             std::move(done));
}

void DirectoryClient::UpdateDisplayAsync(const UUID& id, const std::string& primaryName,
                                         const std::string& secondaryName, uint32_t address,
                                         uint16_t port, uint32_t tag,
                                         const std::string& extension, UpdateDone done) {
  SendUpdate(id, primaryName, secondaryName, address, port, &tag, &extension, false,
             std::move(done));
}

std::future<ClientStatus> DirectoryClient::UpdateDisplayAsync(
    const UUID& id, const std::string& primaryName, const std::string& secondaryName,
    uint32_t address, uint16_t port, uint32_t tag, const std::string& extension) {
  // The lambda runs inside AsFuture, before this call returns, so capturing the arguments by
  // reference is sound.
  return AsFuture<ClientStatus>([&](UpdateDone done) {
    SendUpdate(id, primaryName, secondaryName, address, port, &tag, &extension, false,
               std::move(done));
  });
}

void DirectoryClient::SendUpdate(const UUID& id, const std::string& primaryName,
                                 const std::string& secondaryName, uint32_t address, uint16_t port,
                                 const uint32_t* tag, const std::string* extension,
                                 bool callerWaits, UpdateDone done) {
  const std::shared_ptr<Session> session = Current();
  // Even without a session, done is completed on the completion thread, like any other completion
  // that does not come from an answer.
  if (!session) {
    return CompleteWithoutSession(std::move(done), Logged(kUpdateMethod, NotConnected()));
  }
  RefPtr<IDataStream> arguments = NewStream();
  // The arguments are written in a fixed order: id, primary name, secondary name, address, port.
  id.Serialize(arguments.get());
  arguments->WriteString(primaryName);
  arguments->WriteString(secondaryName);
  arguments->WriteUInt32(address);
  arguments->WriteUInt16(port);
  // The tag and extension are appended only when both are given; the plain overloads pass null for
  // both and send the shorter form.
  if (tag != nullptr && extension != nullptr) {
    arguments->WriteUInt32(*tag);
    arguments->WriteString(*extension);
  }
  session->Update(id, std::move(arguments), callerWaits, std::move(done));
}

ClientStatus DirectoryClient::Enumerate(bool extended, uint32_t timeoutMs,
                                        std::vector<DisplayEntry>& entries) {
  // Cleared first, so that every failure leaves entries empty.
  entries.clear();
  if (WaitingWouldBlockCompletions()) return Logged(kEnumerateMethod, RefusedWait("Enumerate"));
  // Synchronous enumerations on one client take turns here rather than failing with "already in
  // progress"; asynchronous ones do not take this lock.
  std::lock_guard<std::mutex> one(enumerationLock_);
  CompletionWaiter<Enumeration> waiter;
  EnumerateAsync(extended, timeoutMs, waiter.Completion());
  Enumeration enumeration;
  // Waits for timeoutMs plus kCompletionGrace at most.
  if (!waiter.Wait(timeoutMs, enumeration)) {
    return Logged(kEnumerateMethod,
                  ClientStatus::Failure(E_TIMEOUT,
                                        "the enumeration from " + Endpoint() + " never completed"));
  }
  entries = std::move(enumeration.entries);
  return enumeration.status;
}

void DirectoryClient::EnumerateAsync(bool extended, uint32_t timeoutMs, EnumerateDone done) {
  const std::shared_ptr<Session> session = Current();
  if (!session) {
    return CompleteWithoutSession(std::move(done),
                                  Enumeration{Logged(kEnumerateMethod, NotConnected()), {}});
  }
  session->Enumerate(extended, timeoutMs, std::move(done));
}

std::future<DirectoryClient::Enumeration> DirectoryClient::EnumerateAsync(bool extended,
                                                                          uint32_t timeoutMs) {
  return AsFuture<Enumeration>(
      [&](EnumerateDone done) { EnumerateAsync(extended, timeoutMs, std::move(done)); });
}

void DirectoryClient::Close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(sessionLock_);
    // Taken out under the lock, so that concurrent calls already see no session while Shut runs
    // outside it.
    session = std::move(session_);
  }
  if (!session) return;
  session->Shut();
  // On a library thread the reference is simply dropped at the end of this call, not waited for.
  if (!WaitingWouldBlockCompletions()) LetGoHere(std::move(session));
}

void DirectoryClient::LetGoHere(std::shared_ptr<Session> session) {
  // A completion that has run may still hold the session for a moment, on a library thread.
  // The last reference goes here instead, so that the process's last client ends the shared
  // threads on its own thread, before its destructor returns, and not in the background
  // while the program goes on to exit.
  const auto limit = Clock::now() + kCompletionGrace;
  // Polls every millisecond, for kCompletionGrace at most, until this is the only reference left.
  while (session.use_count() > 1 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quorvel::halvoren::client
