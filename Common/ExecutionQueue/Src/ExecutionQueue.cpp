#include "ExecutionQueue.h"

#include <utility>
#include <vector>

#include "LogSite.h"
#include "MethodGuard.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/ExecutionQueue/Src/ExecutionQueue";

// Signals a call's completion event, if it has one, when it goes out of scope.
class CompletionSignal {
 public:
  explicit CompletionSignal(Event* completion) : completion_(completion) {}
  ~CompletionSignal() {
    if (completion_ != nullptr) completion_->Set();
  }
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;

 private:
  Event* completion_;
};
}  // namespace

ExecutionQueue::~ExecutionQueue() {
  QUORVEL_METHOD("quorvel::ExecutionQueue::~ExecutionQueue");
  QGUARD([&] {
    std::vector<Event*> waiting;
    {
      CriticalSectionGuard stubGuard(stubLock_);
      CriticalSectionGuard queueGuard(queueLock_);
      stubs_.clear();
      for (const QueuedCall& call : queue_) {
        if (call.completion != nullptr) waiting.push_back(call.completion);
      }
      queue_.clear();
    }
    // A caller blocked on one of these calls would otherwise wait for ever.
    for (Event* completion : waiting) completion->Set();
  });
}

Result ExecutionQueue::AddStub(const UUID& objectId, IStub* stub) {
  QUORVEL_METHOD("quorvel::ExecutionQueue::AddStub");
  return QGUARD([&]() -> Result {
    if (stub == nullptr) return E_INVALIDPOINTER;
    CriticalSectionGuard guard(stubLock_);
    return stubs_.emplace(objectId, stub).second ? S_OK : E_FAILED;
  });
}

Result ExecutionQueue::RemoveStub(const UUID& objectId) {
  QUORVEL_METHOD("quorvel::ExecutionQueue::RemoveStub");
  return QGUARD([&]() -> Result {
    CriticalSectionGuard guard(stubLock_);
    return stubs_.erase(objectId) == 1 ? S_OK : E_FAILED;
  });
}

Result ExecutionQueue::Execute(const UUID& objectId, uint16_t methodId, IRefCount* first,
                               IRefCount* second, uint32_t queueLimit, Event* completion) {
  QUORVEL_METHOD("quorvel::ExecutionQueue::Execute");
  return QGUARD([&]() -> Result {
    CriticalSectionGuard guard(queueLock_);
    if (queueLimit != 0 && queue_.size() >= queueLimit) return E_FAILED;
    queue_.push_back(QueuedCall{objectId, methodId, RefPtr<IRefCount>::Share(first),
                                RefPtr<IRefCount>::Share(second), completion});
    return S_OK;
  });
}

Result ExecutionQueue::ProcessQueue() {
  QUORVEL_METHOD("quorvel::ExecutionQueue::ProcessQueue");
  return QGUARD([&]() -> Result {
    QueuedCall call;
    while (TakeFront(call)) {
      const bool executed = Dispatch(call);
      // The arguments go before the next call is taken, as a queued call's own would.
      call = QueuedCall{};
      if (!executed) break;
    }
    return S_OK;
  });
}

bool ExecutionQueue::TakeFront(QueuedCall& call) {
  CriticalSectionGuard guard(queueLock_);
  if (queue_.empty()) return false;
  call = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool ExecutionQueue::Dispatch(const QueuedCall& call) {
  QUORVEL_METHOD("quorvel::ExecutionQueue::ProcessQueue");
  CriticalSectionGuard guard(stubLock_);
  // Set however the call ends (run, dropped for want of a stub, or thrown out of), so that
  // no waiter is left waiting for it.
  const CompletionSignal signal(call.completion);
  const auto found = stubs_.find(call.objectId);
  if (found == stubs_.end()) return false;
  const Result result =
      found->second->ExecuteStub(call.objectId, call.methodId, call.first.get(), call.second.get());
  if (Failed(result)) {
    QLOG_SPEW(1, "Execution failed object: %s method: %d", call.objectId.ToString().c_str(),
              static_cast<int>(call.methodId));
  }
  return true;
}

}  // namespace quorvel
