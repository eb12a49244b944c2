#include "DirectoryClient.h"

#include <chrono>
#include <utility>

#include "ConnectDiagnosis.h"
#include "DataStream.h"
#include "DirectoryIds.h"
#include "Ipv4Address.h"
#include "LogSite.h"

namespace quorvel::halvoren::client {
namespace {

constexpr char kLogSource[] = "Client/Src/DirectoryClient";

using Clock = std::chrono::steady_clock;

uint32_t MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<uint32_t>(left.count());
}

// Failures go to the process's log as well, for whoever attached a store to it.
ClientStatus Logged(const CodeLocation& qMethod, ClientStatus status) {
  if (!status.ok()) QRESULT(status.code(), "%s", status.message().c_str());
  return status;
}

RefPtr<IDataStream> NewStream() {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  return stream;
}

}  // namespace

DirectoryClient::DirectoryClient() = default;

DirectoryClient::~DirectoryClient() { Close(); }

ClientStatus DirectoryClient::Connect(const Options& options) {
  QUORVEL_METHOD("quorvel::halvoren::client::DirectoryClient::Connect");
  if (connected_.load()) {
    return Logged(qMethod, ClientStatus::Failure(
        E_ALREADYINITIALIZED, "already connected to " + endpoint_ + "; close the client first"));
  }
  Teardown();
  endpoint_ = options.host + ":" + std::to_string(options.port);
  callbackEndpoint_ = options.host + ":" + std::to_string(options.port + 1);
  port_ = options.port;
  timeoutMs_ = options.timeoutMs;
  if (options.port == 0 || options.port == 65535) {
    return Logged(qMethod, ClientStatus::Failure(
        E_FAILED, "port " + std::to_string(options.port) +
                      " cannot be a directory's request port (it needs the next port for "
                      "callbacks, so 1 to 65534)"));
  }
  if (options.timeoutMs == 0) {
    return Logged(qMethod, ClientStatus::Failure(E_FAILED, "the time-out must be above 0 ms"));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  uint32_t ipv4 = 0;
  ClientStatus status = StartTransport(options, ipv4);
  if (status.ok()) status = OpenOne(ipv4, port_, request_, deadline);
  if (status.ok()) status = OpenOne(ipv4, static_cast<uint16_t>(port_ + 1), callback_, deadline);
  if (status.ok()) {
    receiver_->Watch(request_, callback_);
    const uint32_t interval = options.keepAliveIntervalMs;
    if (interval != 0 && (Failed(transport_->SetKeepAlive(request_, interval, 3 * interval)) ||
                          Failed(transport_->SetKeepAlive(callback_, interval, 3 * interval)))) {
      status = ClientStatus::Failure(E_FAILED, "could not start keep-alive on the connections to " +
                                                   endpoint_);
    }
  }
  if (status.ok()) status = Pair();
  if (!status.ok()) {
    Teardown();
    return Logged(qMethod, status);
  }
  connected_.store(true);
  return status;
}

ClientStatus DirectoryClient::StartTransport(const Options& options, uint32_t& ipv4) {
  receiver_ = MakeRef<EnumerationReceiver>();
  if (Failed(NetworkTransport::CreateInstance(0, 0, transport_)) || !transport_ ||
      Failed(transport_->Initialize(true, true))) {
    return ClientStatus::Failure(E_FAILED, "could not start the network transport");
  }
  if (Failed(CreateRpc(rpc_)) || !rpc_ || Failed(rpc_->Initialize(transport_.get(), 0)) ||
      Failed(rpc_->AddStub(&server::DirectoryObjectId(), receiver_.get()))) {
    return ClientStatus::Failure(E_FAILED, "could not start remote calls");
  }
  transport_->AddNotify(receiver_.get());
  if (!ParseIpv4(options.host, ipv4) && Failed(transport_->GetHostIpv4(options.host, ipv4))) {
    return ClientStatus::Failure(E_FAILED, "cannot resolve the host name '" + options.host + "'");
  }
  return {};
}

ClientStatus DirectoryClient::OpenOne(uint32_t ipv4, uint16_t port, UUID& connection,
                                      Clock::time_point deadline) {
  const uint32_t left = MillisecondsLeft(deadline);
  // The transport reads a time-out of 0 as its default of five seconds.
  const Result result = left == 0 ? E_TIMEOUT
                                  : transport_->OpenConnection(ipv4, port, connection, left);
  if (Succeeded(result)) return {};
  return ClientStatus::Failure(
      result, DescribeConnectFailure(ipv4, port, result, timeoutMs_, MillisecondsLeft(deadline)));
}

ClientStatus DirectoryClient::Pair() {
  RefPtr<IDataStream> arguments = NewStream();
  callback_.Serialize(arguments.get());
  return Call(server::MethodAddNotify, arguments.get(), timeoutMs_,
              "the pairing of the callback connection");
}

ClientStatus DirectoryClient::UpdateDisplay(const UUID& id, const std::string& primaryName,
                                            const std::string& secondaryName, uint32_t address,
                                            uint16_t port) {
  return SendUpdate(id, primaryName, secondaryName, address, port, nullptr, nullptr);
}

ClientStatus DirectoryClient::UpdateDisplay(const UUID& id, const std::string& primaryName,
                                            const std::string& secondaryName, uint32_t address,
                                            uint16_t port, uint32_t tag,
                                            const std::string& extension) {
  return SendUpdate(id, primaryName, secondaryName, address, port, &tag, &extension);
}

ClientStatus DirectoryClient::SendUpdate(const UUID& id, const std::string& primaryName,
                                         const std::string& secondaryName, uint32_t address,
                                         uint16_t port, const uint32_t* tag,
                                         const std::string* extension) {
  QUORVEL_METHOD("quorvel::halvoren::client::DirectoryClient::UpdateDisplay");
  ClientStatus status = CheckUsable(false);
  if (!status.ok()) return Logged(qMethod, status);
  RefPtr<IDataStream> arguments = NewStream();
  id.Serialize(arguments.get());
  arguments->WriteString(primaryName);
  arguments->WriteString(secondaryName);
  arguments->WriteUInt32(address);
  arguments->WriteUInt16(port);
  if (tag != nullptr && extension != nullptr) {
    arguments->WriteUInt32(*tag);
    arguments->WriteString(*extension);
  }
  return Logged(qMethod, Call(server::MethodUpdateDisplay, arguments.get(), timeoutMs_,
                              "the update of display " + id.ToString()));
}

ClientStatus DirectoryClient::Enumerate(bool extended, uint32_t timeoutMs,
                                        std::vector<DisplayEntry>& entries) {
  QUORVEL_METHOD("quorvel::halvoren::client::DirectoryClient::Enumerate");
  std::lock_guard<std::mutex> one(enumerationLock_);
  entries.clear();
  ClientStatus status = CheckUsable(true);
  if (!status.ok()) return Logged(qMethod, status);
  if (timeoutMs == 0) {
    return Logged(qMethod, ClientStatus::Failure(E_FAILED, "the time-out must be above 0 ms"));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

  // Collecting starts before the request goes out: the first chunk may arrive before the
  // request's own response.
  receiver_->Begin(extended);
  RefPtr<IDataStream> arguments = NewStream();
  arguments->WriteBool(extended);
  status = Call(server::MethodRequestEnumeration, arguments.get(), timeoutMs,
                "the enumeration request");
  if (!status.ok()) {
    receiver_->Abandon();
    if (status.code() == E_TIMEOUT) return Logged(qMethod, Abandon(status));
    return Logged(qMethod, status);
  }

  EnumerationReceiver::Collected collected = receiver_->Finish(deadline);
  const std::string arrived = std::to_string(collected.chunks) + " chunk(s) with " +
                              std::to_string(collected.entries.size()) + " entries arrived";
  switch (collected.outcome) {
    case EnumerationReceiver::Outcome::Complete:
      entries = std::move(collected.entries);
      return {};
    case EnumerationReceiver::Outcome::Malformed:
      return Logged(qMethod, Abandon(ClientStatus::Failure(
          E_FAILED, "the enumeration from " + endpoint_ + " is unreadable: " + collected.detail)));
    case EnumerationReceiver::Outcome::Closed:
      return Logged(qMethod, Abandon(ClientStatus::Failure(
          E_CONNECTIONNOTFOUND,
          "the " + collected.detail + " connection to " +
              (collected.detail == "callback" ? callbackEndpoint_ : endpoint_) +
              " closed during the enumeration (" + arrived + ")")));
    case EnumerationReceiver::Outcome::TimedOut:
      break;
  }
  return Logged(qMethod, Abandon(ClientStatus::Failure(
      E_TIMEOUT, "the enumeration from " + endpoint_ + " did not complete within " +
                     std::to_string(timeoutMs) + " ms (" + arrived + ", none marked last)")));
}

ClientStatus DirectoryClient::Call(uint16_t methodId, IDataStream* arguments, uint32_t timeoutMs,
                                   const std::string& what) {
  RefPtr<IDataStream> reply = NewStream();
  const Result result = rpc_->Execute(&request_, server::DirectoryObjectId(), methodId, arguments,
                                      reply.get(), timeoutMs);
  if (Succeeded(result)) return {};
  const std::string code = " (result " + ResultText(result) + ")";
  switch (result) {
    case E_TIMEOUT:
      if (receiver_->IsClosed(request_)) {
        return ClientStatus::Failure(
            E_CONNECTIONNOTFOUND, "the connection to " + endpoint_ + " closed while waiting for " +
                                      "the answer to " + what);
      }
      return ClientStatus::Failure(result, "no answer from the directory at " + endpoint_ +
                                               " within " + std::to_string(timeoutMs) +
                                               " ms to " + what);
    case E_CONNECTIONNOTFOUND:
    case E_WRITEFAILED:
    case E_NOTWRITABLE:
      return ClientStatus::Failure(result, "could not send " + what + " to " + endpoint_ +
                                               ": the connection is closed" + code);
    case E_NOSTUB:
      return ClientStatus::Failure(
          result, "the service at " + endpoint_ + " has no display directory" + code);
    default:
      return ClientStatus::Failure(
          result, "the directory at " + endpoint_ + " refused " + what + code);
  }
}

ClientStatus DirectoryClient::CheckUsable(bool needsCallback) {
  if (!connected_.load()) {
    std::lock_guard<std::mutex> guard(abandonLock_);
    if (!abandonReason_.empty()) {
      return ClientStatus::Failure(E_NOTINITIALIZED, "the client closed itself after an earlier "
                                                     "failure (" + abandonReason_ +
                                                         "); connect again");
    }
    return ClientStatus::Failure(E_NOTINITIALIZED, "not connected to a directory; connect first");
  }
  if (receiver_->IsClosed(request_)) {
    return ClientStatus::Failure(E_CONNECTIONNOTFOUND,
                                 "the connection to " + endpoint_ + " is closed; connect again");
  }
  if (needsCallback && receiver_->IsClosed(callback_)) {
    return ClientStatus::Failure(E_CONNECTIONNOTFOUND, "the callback connection to " +
                                                           callbackEndpoint_ +
                                                           " is closed; connect again");
  }
  return {};
}

ClientStatus DirectoryClient::Abandon(ClientStatus failure) {
  {
    std::lock_guard<std::mutex> guard(abandonLock_);
    abandonReason_ = failure.message();
  }
  connected_.store(false);
  transport_->CloseAllConnections();
  return ClientStatus::Failure(failure.code(), failure.message() + "; the client was closed");
}

void DirectoryClient::Close() {
  connected_.store(false);
  Teardown();
}

void DirectoryClient::Teardown() {
  // The transport stops delivering before the sinks it calls are let go.
  if (rpc_) rpc_->Finalize();
  if (transport_) {
    if (receiver_) transport_->RemoveNotify(receiver_.get());
    transport_->Finalize();
  }
  rpc_.reset();
  transport_.reset();
  receiver_.reset();
  request_ = UUID();
  callback_ = UUID();
  std::lock_guard<std::mutex> guard(abandonLock_);
  abandonReason_.clear();
}

}  // namespace quorvel::halvoren::client
