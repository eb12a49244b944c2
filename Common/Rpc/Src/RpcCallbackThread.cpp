#include "RpcCallbackThread.h"

#include <algorithm>
#include <utility>

#include "ITransport.h"
#include "IWritableNotice.h"
#include "LogSite.h"
#include "MethodGuard.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Rpc/Src/RpcCallbackThread";
constexpr char kNotInitialized[] = "RpcCallbackThread not initialized";
}  // namespace

RpcCallbackThread::CallbackInfo::CallbackInfo(const UUID& connectionId, const UUID& objectId,
                                              uint32_t methodId, IDataStream* arguments,
                                              IDataStream* reply)
    : connectionId_(connectionId),
      objectId_(objectId),
      methodId_(methodId),
      arguments_(RefPtr<IDataStream>::Share(arguments)),
      reply_(RefPtr<IDataStream>::Share(reply)) {}

RpcCallbackThread::RpcCallbackThread(IRpc* rpc, std::chrono::microseconds watchedBackOff)
    : watchedBackOff_(watchedBackOff) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::RpcCallbackThread");
  QGUARD([&] { rpc_ = RefPtr<IRpc>::Share(rpc); });
}

RpcCallbackThread::~RpcCallbackThread() {
  // The thread must be gone before the table it walks is destroyed.
  ThreadStop();
}

bool RpcCallbackThread::IsInitialized() {
  CriticalSectionGuard guard(lock_);
  return initialized_;
}

Result RpcCallbackThread::Initialize() {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::Initialize");
  return QGUARD([&]() -> Result {
    if (!rpc_) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    {
      CriticalSectionGuard guard(lock_);
      if (initialized_) {
        return QRESULT(E_ALREADYINITIALIZED, "RpcCallbackThread already initialized");
      }
      initialized_ = true;
    }
    ThreadStart(kInfinite);
    return QRESULT_ONLY(S_OK);
  });
}

Result RpcCallbackThread::CallBack(const UUID* connectionId, const UUID* objectId,
                                   uint32_t methodId, IDataStream* arguments,
                                   IDataStream* reply) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::CallBack");
  return QGUARD([&]() -> Result {
    if (!IsInitialized()) return QRESULT(E_NOTINITIALIZED, kNotInitialized);
    // Checked here rather than when the call is sent, which is too late to tell anyone.
    if (connectionId == nullptr || objectId == nullptr || arguments == nullptr ||
        reply == nullptr) {
      return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    }
    Queued queued;
    queued.callback = RefPtr<CallbackInfo>(
        new CallbackInfo(*connectionId, *objectId, methodId, arguments, reply));
    PostCallBackInternal(*connectionId, std::move(queued));
    return QRESULT_ONLY(S_OK);
  });
}

Result RpcCallbackThread::CallBackSeries(const UUID* connectionId, ICallbackSeries* series) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::CallBackSeries");
  return QGUARD([&]() -> Result {
    if (!IsInitialized()) return QRESULT(E_NOTINITIALIZED, kNotInitialized);
    if (connectionId == nullptr || series == nullptr) return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    Queued queued;
    queued.series = RefPtr<ICallbackSeries>::Share(series);
    PostCallBackInternal(*connectionId, std::move(queued));
    return QRESULT_ONLY(S_OK);
  });
}

Result RpcCallbackThread::AddConnection(UUID connectionId) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::AddConnection");
  return QGUARD([&]() -> Result {
    if (!IsInitialized()) return QRESULT(E_NOTINITIALIZED, kNotInitialized);
    {
      CriticalSectionGuard guard(lock_);
      connections_.try_emplace(connectionId);
    }
    return QRESULT_ONLY(S_OK);
  });
}

Result RpcCallbackThread::RemoveConnection(UUID connectionId) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::RemoveConnection");
  return QGUARD([&]() -> Result {
    if (!IsInitialized()) return QRESULT(E_NOTINITIALIZED, kNotInitialized);
    Queue dropped;
    {
      CriticalSectionGuard guard(lock_);
      auto found = connections_.find(connectionId);
      if (found != connections_.end()) {
        const uint32_t queued = static_cast<uint32_t>(found->second.size());
        pendingCount_ -= std::min(queued, pendingCount_);
        dropped = std::move(found->second);
        connections_.erase(found);
      }
    }
    return QRESULT_ONLY(S_OK);  // the dropped callbacks are released outside the lock
  });
}

void RpcCallbackThread::GetCallbackStatistics(uint32_t& connectionCount, uint32_t& pendingCount) {
  CriticalSectionGuard guard(lock_);
  connectionCount = static_cast<uint32_t>(connections_.size());
  pendingCount = pendingCount_;
}

void RpcCallbackThread::PostCallBackInternal(const UUID& connectionId, Queued queued) {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::PostCallBackInternal");
  QGUARD([&] {
    {
      CriticalSectionGuard guard(lock_);
      auto found = connections_.find(connectionId);
      if (found == connections_.end() || found->second.size() > MaxQueuedCallbacks) return;
      found->second.push_back(std::move(queued));
      ++pendingCount_;
    }
    ThreadSignal();
  });
}

bool RpcCallbackThread::ThreadFunc() {
  QUORVEL_METHOD("quorvel::RpcCallbackThread::ThreadFunc");
  return QGUARD([&]() -> bool {
    UUID connectionId;
    Queued front;
    if (!ChooseConnection(connectionId, front)) return false;
    bool progressed = false;
    bool done = false;
    // A connection with nothing queued has nothing to be woken for.
    bool watched = !front.callback && !front.series;
    if (front.callback || front.series) SendFront(connectionId, front, progressed, done, watched);
    std::chrono::microseconds backOff{0};
    const bool again = FinishPass(front, progressed, done, watched, backOff);
    // Nothing of the queue is held while the thread waits.
    front = Queued();
    if (backOff.count() != 0) BackOff(backOff);
    return again;
  });
}

bool RpcCallbackThread::ChooseConnection(UUID& connectionId, Queued& front) {
  CriticalSectionGuard guard(lock_);
  if (connections_.empty()) return false;
  auto current = cursor_.IsNil() ? connections_.end() : connections_.find(cursor_);
  if (current == connections_.end()) current = connections_.begin();
  cursor_ = current->first;
  connectionId = current->first;
  // The callback stays queued until it is known to have been handed to the transport.
  if (!current->second.empty()) front = current->second.front();
  return true;
}

void RpcCallbackThread::SendFront(const UUID& connectionId, const Queued& front, bool& progressed,
                                  bool& done, bool& watched) {
  // Asked first, so that a series makes its next callback only when it can go at once.
  if (!ConnectionCanTakeData(connectionId, watched)) return;
  progressed = true;
  if (front.callback) {
    Send(*front.callback);
    done = true;
    return;
  }
  bool last = false;
  const RefPtr<CallbackInfo> next = front.series->NextCallback(last);
  if (next) Send(*next);
  done = !next || last;
}

bool RpcCallbackThread::ConnectionCanTakeData(const UUID& connectionId, bool& watched) {
  RefPtr<ITransport> transport;
  if (Failed(rpc_->GetTransport(transport)) || !transport) return false;
  bool ready = false;
  if (Succeeded(transport->ConnectionReadyForWrite(connectionId, ready)) && ready) return true;
  if (auto* notice = dynamic_cast<IWritableNotice*>(transport.get())) {
    // The wake holds the thread object, which may otherwise go before the connection does.
    const RefPtr<RpcCallbackThread> self = RefPtr<RpcCallbackThread>::Share(this);
    watched = Succeeded(notice->NotifyWhenWritable(connectionId, [self] { self->WakeWritable(); }));
    // Room may have come between the question and the request.
    if (watched && Succeeded(transport->ConnectionReadyForWrite(connectionId, ready)) && ready) {
      return true;
    }
  }
  return false;
}

void RpcCallbackThread::Send(const CallbackInfo& callback) {
  // One-way: the result tells nothing the thread could act on, and a sent callback is
  // never retried.
  rpc_->Execute(&callback.ConnectionId(), callback.ObjectId(),
                static_cast<uint16_t>(callback.MethodId()), callback.Arguments(),
                callback.Reply(), 0);
}

bool RpcCallbackThread::FinishPass(const Queued& front, bool progressed, bool done, bool watched,
                                   std::chrono::microseconds& backOff) {
  Queued finished;
  {
    CriticalSectionGuard guard(lock_);
    auto current = connections_.find(cursor_);
    if (current == connections_.end()) return true;  // removed while its callback was sent
    Queue& queue = current->second;
    // Compared by identity: a connection removed and added again during the send has a new
    // queue whose front was never sent.
    if (done && !queue.empty() && queue.front().Same(front)) {
      finished = std::move(queue.front());
      queue.pop_front();
      if (pendingCount_ > 0) --pendingCount_;
    }
    const auto next = std::next(current);
    cursor_ = next == connections_.end() ? UUID() : next->first;
    if (progressed || pendingCount_ == 0) {
      idlePasses_ = 0;
      watchedPasses_ = 0;
      nextBackOff_ = FirstBackOff;
      if (pendingCount_ == 0) return false;
    } else {
      if (watched) ++watchedPasses_;
      if (++idlePasses_ >= connections_.size()) {
        // Every connection of the rotation will wake the thread: it sleeps until one does.
        backOff = watchedPasses_ >= idlePasses_ ? watchedBackOff_ : nextBackOff_;
        idlePasses_ = 0;
        watchedPasses_ = 0;
        nextBackOff_ = std::min(nextBackOff_ * 2, LongestBackOff);
      }
    }
  }
  return true;
}

void RpcCallbackThread::WakeWritable() {
  // Set before the signal, so that a back-off the signal cannot end any more still sees it.
  writableWake_.store(true);
  ThreadSignal();
}

void RpcCallbackThread::BackOff(std::chrono::microseconds wait) {
  if (writableWake_.exchange(false)) return;
  WaitForSignal(wait);
}

}  // namespace quorvel
