#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientStatus.h"
#include "CompletionThread.h"
#include "DataStream.h"
#include "EnumerationChunk.h"
#include "RefCount.h"
#include "Uuid.h"

namespace quorvel::halvoren::client {

// One client's enumeration in progress: collects the chunks the directory pushes on the
// client's callback connection (handed over by the client's routes in ClientRuntime) up to
// the one marked last, and ends the enumeration once, with what it brought, when that chunk
// and the request's answer have both arrived, or at the first of: a malformed chunk, either
// connection closing, the deadline, or a failure of the request.
//
// Thread-safety: every method may be called from any thread; chunks arrive on an event loop,
// closings on the transport's notification thread. One enumeration at a time: Begin refuses
// a second while one is in progress. The completion runs on the completion thread, never
// with this object's lock held.
class EnumerationReceiver : public IRefCountImpl {
 public:
  enum class Outcome {
    Complete,       // the chunk marked last arrived, and the request was answered
    TimedOut,       // the deadline passed first
    Malformed,      // a chunk did not fit the layout (see EnumerationChunk::Parse)
    Closed,         // the request or the callback connection closed first
    RequestFailed,  // the request itself failed (see Collected::failure)
  };

  // What one enumeration brought.
  struct Collected {
    Outcome outcome = Outcome::TimedOut;
    std::vector<DisplayEntry> entries;
    uint32_t chunks = 0;
    // Malformed: the reason; Closed: which connection ("request" or "callback").
    std::string detail;
    // RequestFailed: why.
    ClientStatus failure;
  };
  using Done = std::function<void(Collected collected)>;

  explicit EnumerationReceiver(std::shared_ptr<CompletionThread> completions);

  // The client's two connections.
  void Watch(const UUID& requestConnection, const UUID& callbackConnection);
  // True once the connection's closed event has arrived.
  bool IsClosed(const UUID& connection);

  // Starts collecting, until the deadline. False (nothing started, done dropped) while an
  // enumeration is in progress. Chunks that arrive while none is collected are dropped.
  bool Begin(bool extended, std::chrono::steady_clock::time_point deadline, Done done);
  // The request was answered with success: the enumeration completes with its last chunk.
  void RequestAnswered();
  // Ends the enumeration in progress, if any, with the outcome.
  void End(Outcome outcome, ClientStatus failure = {}, std::string detail = {});
  // Ends the enumeration in progress without completing it (its done is dropped unrun).
  void Drop();

  // One chunk (method 0 on the directory object) that arrived on the connection.
  void OnChunk(const UUID& connection, IDataStream& chunk);
  // The connection closed.
  void OnClosed(const UUID& connection);

 private:
  ~EnumerationReceiver() override = default;

  // Under lock_: takes the enumeration's outcome and done, leaving nothing in progress.
  // False when none is in progress.
  bool TakeLocked(Outcome outcome, Collected& collected, Done& done);
  // Runs done with collected on the completion thread.
  void Complete(Collected collected, Done done);
  // Under lock_: the connection that closed, as the messages name it; empty when neither.
  std::string ClosedConnectionLocked() const;

  const std::shared_ptr<CompletionThread> completions_;
  std::mutex lock_;
  UUID request_;
  UUID callback_;
  bool requestClosed_ = false;
  bool callbackClosed_ = false;
  // The enumeration in progress: done is set while one is.
  Done done_;
  bool extended_ = false;
  bool answered_ = false;
  bool lastArrived_ = false;
  std::vector<DisplayEntry> entries_;
  uint32_t chunks_ = 0;
  CompletionThread::Timer deadline_;
};

}  // namespace quorvel::halvoren::client
