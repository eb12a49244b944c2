#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataStream.h"
#include "EnumerationChunk.h"
#include "IRpc.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel::halvoren::client {

// The client's end of the callback channel. Registered as the stub of the directory object
// on the client's remote-call object, it receives the enumeration chunks the directory pushes
// (one-way calls of method 0 on the callback connection) and collects them for the one
// enumeration in progress; registered as a notify sink on the client's transport, it sees
// the client's connections close, so that a waiting enumeration ends at once instead of at
// its time-out.
//
// Thread-safety: every operation may be called from any thread; chunks and events arrive on
// the transport's notification thread. One enumeration at a time: the caller serialises
// Begin ... Finish.
class EnumerationReceiver : public IRpc::IStub,
                            public ITransport::ITransportNotify,
                            public IRefCountImpl {
 public:
  enum class Outcome {
    Complete,   // the chunk marked last arrived
    TimedOut,   // the deadline passed first
    Malformed,  // a chunk did not fit the layout (see EnumerationChunk::Parse)
    Closed,     // the request or the callback connection closed first
  };

  // What one enumeration brought.
  struct Collected {
    Outcome outcome = Outcome::TimedOut;
    std::vector<DisplayEntry> entries;
    uint32_t chunks = 0;
    // Malformed: the reason; Closed: which connection ("request" or "callback").
    std::string detail;
  };

  EnumerationReceiver() = default;

  // The client's two connections. Chunks from any other connection are ignored.
  void Watch(const UUID& requestConnection, const UUID& callbackConnection);
  // True once the connection's closed event has arrived.
  bool IsClosed(const UUID& connection);

  // Starts collecting. Chunks that arrive while no enumeration is being collected belong to
  // none and are dropped.
  void Begin(bool extended);
  // Waits for the outcome up to the deadline and stops collecting.
  Collected Finish(std::chrono::steady_clock::time_point deadline);
  // Stops collecting without waiting.
  void Abandon();

  // IRpc::IStub: one enumeration chunk.
  Result ExecuteStub(IRpc* rpc, UUID connectionId, const UUID* objectId, uint16_t methodId,
                     IDataStream* request, IDataStream* reply) override;
  Result GetObjectId(UUID& objectId) override;

  // ITransport::ITransportNotify: only closed events matter here.
  Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override;
  Result OnEvent(const UUID& connectionId, uint32_t event) override;

 private:
  ~EnumerationReceiver() override = default;

  // Under lock_.
  bool Ended() const;

  std::mutex lock_;
  std::condition_variable changed_;
  UUID request_;
  UUID callback_;
  std::set<UUID> closed_;
  bool collecting_ = false;
  bool extended_ = false;
  bool complete_ = false;
  std::string malformed_;
  std::vector<DisplayEntry> entries_;
  uint32_t chunks_ = 0;
};

}  // namespace quorvel::halvoren::client
