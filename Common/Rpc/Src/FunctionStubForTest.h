#pragma once

// Test support only: included by the remote-call tests, never by library code.

#include <atomic>
#include <functional>
#include <utility>

#include "DataStream.h"
#include "IRpc.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel::test {

// A stub whose ExecuteStub runs a function given by the test. Counts its calls, and its
// destructions in a counter the test owns (so a test can check that it is freed once).
class FunctionStubForTest : public IRpc::IStub, public IRefCountImpl {
 public:
  using Body = std::function<Result(const UUID& connectionId, uint16_t methodId,
                                    IDataStream* request, IDataStream* reply)>;

  FunctionStubForTest(const UUID& objectId, Body body, std::atomic<int>* destroyed = nullptr)
      : objectId_(objectId), body_(std::move(body)), destroyed_(destroyed) {}

  Result ExecuteStub(IRpc* /*rpc*/, UUID connectionId, const UUID* objectId, uint16_t methodId,
                     IDataStream* request, IDataStream* reply) override {
    calls_.fetch_add(1);
    if (objectId == nullptr || !(*objectId == objectId_)) return E_FAILED;
    return body_(connectionId, methodId, request, reply);
  }
  Result GetObjectId(UUID& objectId) override {
    objectId = objectId_;
    return S_OK;
  }

  int Calls() const { return calls_.load(); }

 private:
  ~FunctionStubForTest() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }

  const UUID objectId_;
  const Body body_;
  std::atomic<int>* const destroyed_;
  std::atomic<int> calls_{0};
};

}  // namespace quorvel::test
