#include "Rpc.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LogSite.h"
#include "NetworkDataStream.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Rpc/Src/Rpc";

enum MessageKind : uint8_t {
  KindRequest = 0,
  KindOneWayRequest = 1,
  KindResponse = 2,
};

// A stream is failed once a read ran past its end; its position then cannot be read.
bool ReadPastEnd(IDataStream* stream) {
  uint32_t position = 0;
  return Failed(stream->GetPosition(position));
}

// What precedes the reply's bytes in a response: kind, call id, result and the reply's
// length, little-endian. Encoded here at once, since every call served writes one.
constexpr size_t kResponseHeadSize = 1 + UUID::kStreamSize + 4 + 4;

std::array<uint8_t, kResponseHeadSize> ResponseHead(const UUID& callId, Result result,
                                                    uint32_t replyLength) {
  std::array<uint8_t, kResponseHeadSize> head{};
  head[0] = KindResponse;
  const std::array<uint8_t, UUID::kStreamSize> id = callId.StreamBytes();
  std::copy(id.begin(), id.end(), head.begin() + 1);
  const auto resultBits = static_cast<uint32_t>(result);
  for (size_t i = 0; i < 4; ++i) {
    head[1 + UUID::kStreamSize + i] = static_cast<uint8_t>(resultBits >> (8 * i));
    head[1 + UUID::kStreamSize + 4 + i] = static_cast<uint8_t>(replyLength >> (8 * i));
  }
  return head;
}

}  // namespace

const UUID& RpcMessageType() {
  static const UUID type(0x7A49FB65u, 0x09ABu, 0x11DEu, 0x8C300800200C9A66ull);
  return type;
}

// ---------------------------------------------------------------------------------------
// CallContext

RpcImpl::CallContext::CallContext(IDataStream* reply)
    : callId_(UUID::Generate()), reply_(RefPtr<IDataStream>::Share(reply)) {}

RpcImpl::CallContext::CallContext(const UUID& connectionId,
                                  std::chrono::steady_clock::time_point deadline,
                                  Completion completion)
    : callId_(UUID::Generate()),
      connectionId_(connectionId),
      deadline_(deadline),
      completion_(std::move(completion)) {}

void RpcImpl::CallContext::Finish(CallEnd end, Result result, IDataStream* reply) {
  // Let go once run: whatever the completion holds must not wait for this context.
  Completion completion = std::move(completion_);
  completion(end, result, reply);
  finished_.store(true, std::memory_order_release);
}

bool RpcImpl::CallContext::Complete(Result result, const char* replyBytes, uint32_t replyLength) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (state_ != State::Waiting) return false;
    if (replyLength != 0) reply_->WriteBytes(replyBytes, replyLength);
    result_ = result;
    state_ = State::Completed;
  }
  completed_.Set();
  return true;
}

bool RpcImpl::CallContext::WaitForResponse(std::chrono::microseconds timeout) {
  completed_.WaitFor(timeout);
  // The response may have completed the call between the end of the wait and here; it
  // counts, since its bytes are already in the caller's stream.
  std::lock_guard<std::mutex> guard(stateLock_);
  if (state_ == State::Completed) return true;
  state_ = State::Abandoned;
  return false;
}

Result RpcImpl::CallContext::GetResult() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return result_;
}

// ---------------------------------------------------------------------------------------
// RpcImpl

RpcImpl::~RpcImpl() {
  // Pending calls are not woken: none can be waiting, since Execute holds a reference to
  // this object. The tables release their stubs and contexts with the members.
  RefPtr<ITransport> transport = UnbindTransport();
}

Result RpcImpl::Initialize(ITransport* transport, uint32_t /*unused*/) {
  if (transport == nullptr) return E_INVALIDPOINTER;
  RefPtr<ITransport> previous;
  {
    std::lock_guard<std::mutex> guard(transportLock_);
    previous = std::exchange(transport_, RefPtr<ITransport>::Share(transport));
  }
  // A transport keeps no reference to its sinks: leaving this sink registered with a
  // transport that is no longer held would leave it a dangling pointer.
  if (previous && previous.get() != transport) previous->RemoveNotify(this);
  transport->AddNotify(this);
  return S_OK;
}

Result RpcImpl::Finalize() {
  RefPtr<ITransport> previous = UnbindTransport();
  // No answer can reach a call in flight any more.
  EndCallsOn(nullptr);
  return previous ? S_OK : E_NOTINITIALIZED;
}

RefPtr<ITransport> RpcImpl::UnbindTransport() {
  RefPtr<ITransport> previous;
  {
    std::lock_guard<std::mutex> guard(transportLock_);
    previous = std::exchange(transport_, nullptr);
  }
  // Outside the lock: the transport may be delivering to this sink and waiting on it.
  if (previous) previous->RemoveNotify(this);
  return previous;
}

RefPtr<ITransport> RpcImpl::CurrentTransport() {
  std::lock_guard<std::mutex> guard(transportLock_);
  return transport_;
}

Result RpcImpl::GetTransport(RefPtr<ITransport>& transport) {
  transport = CurrentTransport();
  return transport ? S_OK : E_NOTINITIALIZED;
}

Result RpcImpl::SetWriteOption(uint32_t option) {
  writeOption_.store(option);
  return S_OK;
}

Result RpcImpl::AddStub(const UUID* objectId, IStub* stub) {
  if (objectId == nullptr || stub == nullptr) return E_INVALIDPOINTER;
  std::lock_guard<std::mutex> guard(stubLock_);
  const bool added = stubs_.try_emplace(*objectId, RefPtr<IStub>::Share(stub)).second;
  return added ? S_OK : E_FAILED;
}

Result RpcImpl::RemoveStub(const UUID* objectId) {
  if (objectId == nullptr) return E_INVALIDPOINTER;
  RefPtr<IStub> removed;
  {
    std::lock_guard<std::mutex> guard(stubLock_);
    auto found = stubs_.find(*objectId);
    if (found == stubs_.end()) return E_FAILED;
    removed = std::move(found->second);
    stubs_.erase(found);
  }
  return S_OK;  // the stub is released here, outside the lock
}

RefPtr<IRpc::IStub> RpcImpl::FindStub(const UUID& objectId) {
  std::lock_guard<std::mutex> guard(stubLock_);
  auto found = stubs_.find(objectId);
  return found == stubs_.end() ? nullptr : found->second;
}

RefPtr<RpcImpl::CallContext> RpcImpl::AddPendingCall(IDataStream* reply) {
  RefPtr<CallContext> call(new CallContext(reply));
  RefPtr<CallContext> replaced;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    RefPtr<CallContext>& slot = pendingCalls_[call->CallId()];
    replaced = std::exchange(slot, call);
  }
  return call;
}

void RpcImpl::AddAsyncCall(const RefPtr<CallContext>& call, CompletionThread& completions) {
  CompletionThread::Task replaced;
  std::lock_guard<std::mutex> guard(pendingLock_);
  pendingCalls_.emplace(call->CallId(), call);
  ++asyncCalls_;
  replaced = ArmExpiryLocked(call->Deadline(), completions);
}

CompletionThread::Task RpcImpl::ArmExpiryLocked(std::chrono::steady_clock::time_point deadline,
                                                CompletionThread& completions) {
  // Calls made with one time-out end in the order made: only the first sets the timer.
  if (expiryArmed_ && expiryTimer_.when <= deadline) return nullptr;
  CompletionThread::Task replaced;
  if (expiryArmed_) replaced = completions.Cancel(expiryTimer_);
  const RefPtr<RpcImpl> self = RefPtr<RpcImpl>::Share(this);
  expiryTimer_ = completions.At(deadline, [self] { self->ExpireCalls(); });
  expiryArmed_ = true;
  return replaced;
}

CompletionThread::Task RpcImpl::DisarmExpiryLocked() {
  if (!expiryArmed_) return nullptr;
  expiryArmed_ = false;
  return completions_->Cancel(expiryTimer_);
}

void RpcImpl::ExpireCalls() {
  const std::shared_ptr<CompletionThread> completions = Completions();
  std::vector<RefPtr<CallContext>> expired;
  CompletionThread::Task rearmed;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    expiryArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = pendingCalls_.begin(); it != pendingCalls_.end();) {
      const CallContext& call = *it->second;
      if (call.IsAsync() && call.Deadline() <= now) {
        expired.push_back(std::move(it->second));
        it = pendingCalls_.erase(it);
        --asyncCalls_;
        continue;
      }
      if (call.IsAsync()) next = std::min(next, call.Deadline());
      ++it;
    }
    if (asyncCalls_ != 0) rearmed = ArmExpiryLocked(next, *completions);
  }
  for (const RefPtr<CallContext>& call : expired) call->Finish(CallEnd::TimedOut, E_TIMEOUT, nullptr);
}

void RpcImpl::EndCallsOn(const UUID* connectionId) {
  std::vector<RefPtr<CallContext>> ended;
  // Let go after the lock: the timer's task holds a reference to this object.
  CompletionThread::Task disarmed;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    for (auto it = pendingCalls_.begin(); asyncCalls_ != 0 && it != pendingCalls_.end();) {
      const CallContext& call = *it->second;
      if (call.IsAsync() && (connectionId == nullptr || call.ConnectionId() == *connectionId)) {
        ended.push_back(std::move(it->second));
        it = pendingCalls_.erase(it);
        --asyncCalls_;
      } else {
        ++it;
      }
    }
    if (asyncCalls_ == 0) disarmed = DisarmExpiryLocked();
  }
  if (ended.empty()) return;
  // The notification thread delivers every connection's events: a completion waits on the
  // completion thread instead, with the others that did not come from an answer.
  Completions()->Post([ended = std::move(ended)] {
    for (const RefPtr<CallContext>& call : ended) {
      call->Finish(CallEnd::ConnectionClosed, E_CONNECTIONNOTFOUND, nullptr);
    }
  });
}

std::shared_ptr<CompletionThread> RpcImpl::Completions() {
  std::lock_guard<std::mutex> guard(completionsLock_);
  if (!completions_) completions_ = CompletionThread::Acquire();
  return completions_;
}

RefPtr<RpcImpl::CallContext> RpcImpl::TakePendingCall(const UUID& callId) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  auto found = pendingCalls_.find(callId);
  if (found == pendingCalls_.end()) return nullptr;
  RefPtr<CallContext> call = std::move(found->second);
  pendingCalls_.erase(found);
  if (call->IsAsync()) --asyncCalls_;
  return call;
}

RefPtr<RpcImpl::CallContext> RpcImpl::ClaimForResponse(const UUID& callId) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  auto found = pendingCalls_.find(callId);
  if (found == pendingCalls_.end()) return nullptr;
  if (!found->second->IsAsync()) return found->second;
  RefPtr<CallContext> call = std::move(found->second);
  pendingCalls_.erase(found);
  --asyncCalls_;
  return call;
}

Result RpcImpl::Execute(const UUID* connectionId, const ISerialize& objectId, uint16_t methodId,
                        IDataStream* arguments, IDataStream* reply, uint32_t timeoutMs) {
  return ExecuteWithin(connectionId, objectId, methodId, arguments, reply,
                       std::chrono::milliseconds(timeoutMs));
}

Result RpcImpl::ExecuteWithin(const UUID* connectionId, const ISerialize& objectId,
                              uint16_t methodId, IDataStream* arguments, IDataStream* reply,
                              std::chrono::microseconds timeout) {
  QUORVEL_METHOD("quorvel::RpcImpl::Execute");
  if (connectionId == nullptr || arguments == nullptr || reply == nullptr) {
    return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
  }
  RefPtr<ITransport> transport = CurrentTransport();
  if (!transport) return QRESULT(E_NOTINITIALIZED, "Not Initialized");
  const RefPtr<RpcImpl> self = RefPtr<RpcImpl>::Share(this);

  const bool oneWay = timeout.count() == 0;
  const RefPtr<CallContext> call = AddPendingCall(reply);
  const Result written = WriteRequest(transport.get(), *connectionId, objectId, methodId,
                                      call->CallId(), oneWay, arguments);
  if (Failed(written)) {
    QLOG_SPEW(1, "Failed Transport Write, %x", static_cast<uint32_t>(written));
    TakePendingCall(call->CallId());
    return written;
  }
  if (oneWay) {
    TakePendingCall(call->CallId());
    return QRESULT(call->GetResult(), "No Response Required");
  }
  // The wait holds no lock: other calls, responses and stubs go on meanwhile.
  const bool answered = call->WaitForResponse(timeout);
  TakePendingCall(call->CallId());
  if (!answered) {
    const auto timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    return QRESULT(E_TIMEOUT, "Timeout Connection ID: %s (%d ms)",
                   connectionId->ToString().c_str(), static_cast<int>(timeoutMs.count()));
  }
  return QRESULT(call->GetResult(), "Response Complete");
}

Result RpcImpl::ExecuteAsync(const UUID& connectionId, const ISerialize& objectId,
                             uint16_t methodId, IDataStream* arguments,
                             std::chrono::milliseconds timeout, Completion completion) {
  return StartAsync(connectionId, objectId, methodId, arguments, timeout, std::move(completion),
                    false);
}

Result RpcImpl::ExecuteAwaitingHere(const UUID& connectionId, const ISerialize& objectId,
                                    uint16_t methodId, IDataStream* arguments,
                                    std::chrono::milliseconds timeout, Completion completion) {
  return StartAsync(connectionId, objectId, methodId, arguments, timeout, std::move(completion),
                    true);
}

Result RpcImpl::StartAsync(const UUID& connectionId, const ISerialize& objectId, uint16_t methodId,
                           IDataStream* arguments, std::chrono::milliseconds timeout,
                           Completion completion, bool readHere) {
  if (arguments == nullptr || !completion) return E_INVALIDPOINTER;
  if (timeout.count() <= 0) return E_FAILED;
  RefPtr<ITransport> transport = CurrentTransport();
  if (!transport) return E_NOTINITIALIZED;
  const std::shared_ptr<CompletionThread> completions = Completions();
  if (!completions) return E_FAILED;
  const RefPtr<CallContext> call(new CallContext(
      connectionId, std::chrono::steady_clock::now() + timeout, std::move(completion)));
  Result written = E_FAILED;
  const auto send = [&] {
    AddAsyncCall(call, *completions);
    written = WriteRequest(transport.get(), connectionId, objectId, methodId, call->CallId(), false,
                           arguments);
    return Succeeded(written);
  };
  if (readHere) {
    const AwaitedHere awaited(call.get());
    if (!transport->ReadOnThisThread(
            connectionId, send, [&] { return call->Finished(); }, call->Deadline())) {
      send();
    }
  } else {
    send();
  }
  // A call that could not be sent is the caller's to report, unless its connection's close
  // or its deadline already took it: then it completes as they say.
  if (Failed(written) && TakePendingCall(call->CallId())) return written;
  return S_OK;
}

Result RpcImpl::WriteRequest(ITransport* transport, const UUID& connectionId,
                             const ISerialize& objectId, uint16_t methodId, const UUID& callId,
                             bool oneWay, IDataStream* arguments) {
  RefPtr<IDataStream> header;
  if (Failed(CreateNetworkDataStream(header)) || !header) return E_FAILED;
  header->WriteUInt8(oneWay ? KindOneWayRequest : KindRequest);
  objectId.Serialize(header.get());
  header->WriteUInt16(methodId);
  callId.Serialize(header.get());
  IDataStream* const streams[] = {header.get(), arguments};
  return transport->Write(connectionId, RpcMessageType(), streams, 2, writeOption_.load());
}

Result RpcImpl::OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) {
  if (!(messageType == RpcMessageType())) return S_OK;
  if (payload == nullptr) return E_INVALIDPOINTER;
  // A stub may drop the last outside reference to this object while it runs.
  const RefPtr<RpcImpl> self = RefPtr<RpcImpl>::Share(this);
  uint8_t kind = 0;
  if (Failed(payload->ReadUInt8(kind))) return E_FAILED;
  switch (kind) {
    case KindRequest:
    case KindOneWayRequest:
      HandleRequest(connectionId, kind, payload);
      return S_OK;
    case KindResponse:
      return HandleResponse(payload);
    default:
      return S_OK;
  }
}

Result RpcImpl::OnEvent(const UUID& connectionId, uint32_t event) {
  // A synchronous call whose connection closes ends by its time-out; an asynchronous one
  // ends now, since nobody would be there to give up on it.
  if (event == ConnectionClosed) EndCallsOn(&connectionId);
  return S_OK;
}

void RpcImpl::HandleRequest(const UUID& connectionId, uint8_t kind, IDataStream* payload) {
  UUID objectId;
  UUID callId;
  uint16_t methodId = 0;
  objectId.Deserialize(payload);
  payload->ReadUInt16(methodId);
  callId.Deserialize(payload);
  // A truncated header names no object or call that could be trusted: nothing to run or answer.
  if (ReadPastEnd(payload)) return;

  RefPtr<IDataStream> reply;
  if (Failed(CreateNetworkDataStream(reply)) || !reply) return;
  Result result = E_NOSTUB;
  if (const RefPtr<IStub> stub = FindStub(objectId)) {
    result = stub->ExecuteStub(this, connectionId, &objectId, methodId, payload, reply.get());
    // A failing stub's partial reply is never sent.
    if (Failed(result)) reply->Reset();
  } else {
    requestsWithoutStub_.fetch_add(1, std::memory_order_relaxed);
  }
  if (kind == KindOneWayRequest) return;

  RefPtr<IDataStream> head;
  if (Failed(CreateNetworkDataStream(head)) || !head) return;
  std::string scratch;
  const auto replyLength = static_cast<uint32_t>(UnreadBytes(*reply, scratch).size());
  const std::array<uint8_t, kResponseHeadSize> headBytes =
      ResponseHead(callId, result, replyLength);
  head->WriteBytes(headBytes.data(), static_cast<uint32_t>(headBytes.size()));

  const RefPtr<ITransport> transport = CurrentTransport();
  if (!transport) return;
  // The reply's bytes go out from the stub's own stream, after the head.
  IDataStream* const streams[] = {head.get(), reply.get()};
  transport->BeginWrite();
  transport->Write(connectionId, RpcMessageType(), streams, 2, 0);
  transport->EndWrite();
}

Result RpcImpl::HandleResponse(IDataStream* payload) {
  UUID callId;
  Result result = S_OK;
  uint32_t replyLength = 0;
  callId.Deserialize(payload);
  payload->ReadInt32(result);
  payload->ReadUInt32(replyLength);
  if (ReadPastEnd(payload)) return E_FAILED;

  const RefPtr<CallContext> call = ClaimForResponse(callId);
  if (!call) return E_FAILED;  // late (the caller timed out) or unknown: dropped
  if (call->IsAsync()) {
    if (AwaitedHere::ReadsFor(call.get())) {
      call->Finish(CallEnd::Answered, result, payload);
    } else {
      FinishOnCompletionThread(call, result, payload);
    }
    return S_OK;
  }

  // The declared length is the sender's claim; only the bytes that are really there are
  // read, so a length larger than the message neither reads past it nor sizes a buffer.
  uint32_t size = 0;
  uint32_t position = 0;
  payload->GetSize(size);
  payload->GetPosition(position);
  std::vector<char> bytes(std::min(replyLength, size - position));
  uint32_t got = 0;
  if (!bytes.empty()) {
    payload->ReadBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), got);
  }
  return call->Complete(result, bytes.data(), got) ? S_OK : E_FAILED;
}

void RpcImpl::FinishOnCompletionThread(const RefPtr<CallContext>& call, Result result,
                                       IDataStream* reply) {
  RefPtr<IDataStream> copy;
  std::string bytes;
  uint32_t length = 0;
  const std::shared_ptr<CompletionThread> completions = Completions();
  if (!completions || Failed(CreateNetworkDataStream(copy)) || !copy ||
      Failed(reply->GetRemaining(bytes, length))) {
    call->Finish(CallEnd::Answered, result, reply);
    return;
  }
  copy->WriteBytes(bytes.data(), length);
  copy->SetPosition(0);
  completions->Post([call, result, copy] { call->Finish(CallEnd::Answered, result, copy.get()); });
}

thread_local const RpcImpl::CallContext* RpcImpl::AwaitedHere::current_ = nullptr;

Result CreateRpc(RefPtr<IRpc>& rpc) {
  rpc = RefPtr<IRpc>(new (std::nothrow) RpcImpl());
  return rpc ? S_OK : E_FAILED;
}

}  // namespace quorvel
