#pragma once

// A client of the directory for tests and benchmarks: a client transport and a remote-call
// object with one connection to each channel, and a stub that collects the enumeration
// chunks. Free of any test framework, so that benchmarks can use it; DirectoryTestClient.h
// adds the test assertions.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "DataStream.h"
#include "DirectoryIds.h"
#include "DisplayEntry.h"
#include "IRpc.h"
#include "ITransport.h"

namespace quorvel::halvoren::server {

constexpr uint32_t kCallTimeoutMs = 5000;

// One decoded enumeration chunk.
struct Chunk {
  bool extendedHeader = false;
  uint32_t count = 0;
  std::vector<DisplayEntry> entries;
  bool last = false;
};

// The client's side of the callback channel: receives the enumeration chunks.
//
// Thread-safety: ExecuteStub runs on the client transport's thread; the accessors may be
// called from any thread. A callback that is not a well-formed chunk is counted in
// Faults() (and kept as far as it could be read), so that a test can fail on it.
class ChunkCollector : public IRpc::IStub, public IRefCountImpl {
 public:
  // keepEntries false: only the counts are kept, for enumerations too large to hold.
  explicit ChunkCollector(bool extended, bool keepEntries = true)
      : extended_(extended), keepEntries_(keepEntries) {}

  Result ExecuteStub(IRpc* /*rpc*/, UUID /*connectionId*/, const UUID* /*objectId*/,
                     uint16_t methodId, IDataStream* request, IDataStream* /*reply*/) override {
    bool wellFormed = methodId == MethodEnumerationChunk;
    Chunk chunk;
    std::string remaining;
    uint32_t length = 0;
    request->GetRemaining(remaining, length);
    if (remaining.compare(0, 36, kExtendedHeaderMarker) == 0) {
      char marker[36];
      uint32_t got = 0;
      request->ReadBytes(marker, sizeof marker, got);
      uint16_t version = 0;
      request->ReadUInt16(version);
      wellFormed = wellFormed && version == kExtendedHeaderVersion;
      chunk.extendedHeader = true;
    }
    request->ReadUInt32(chunk.count);
    chunk.entries.reserve(std::min(chunk.count, kMaxEntriesPerChunk));
    for (uint32_t i = 0; i < chunk.count; ++i) {
      DisplayEntry entry;
      entry.id.Deserialize(request);
      request->ReadString(entry.secondaryName);
      request->ReadString(entry.primaryName);
      request->ReadUInt32(entry.address);
      request->ReadUInt16(entry.port);
      request->ReadUInt32(entry.tag);
      if (extended_) request->ReadString(entry.extension);
      chunk.entries.push_back(std::move(entry));
    }
    wellFormed = wellFormed && request->ReadBool(chunk.last) == S_OK;
    std::unique_lock<std::mutex> guard(lock_);
    if (!wellFormed) ++faults_;
    entryCount_ += chunk.entries.size();
    if (!keepEntries_) chunk.entries = {};
    chunks_.push_back(std::move(chunk));
    latestArrival_ = std::chrono::steady_clock::now();
    // A client that stops reading: the transport's thread that delivers this waits here.
    resumed_.wait_for(guard, kLongestPause, [&] { return chunks_.size() < pauseAfter_; });
    return S_OK;
  }

  // From the given number of chunks on, the client stops taking callbacks until Resume (or
  // for at most kLongestPause each).
  void PauseAfter(size_t chunks) {
    std::lock_guard<std::mutex> guard(lock_);
    pauseAfter_ = chunks;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pauseAfter_ = SIZE_MAX;
    }
    resumed_.notify_all();
  }
  Result GetObjectId(UUID& objectId) override {
    objectId = DirectoryObjectId();
    return S_OK;
  }

  std::vector<Chunk> Chunks() {
    std::lock_guard<std::mutex> guard(lock_);
    return chunks_;
  }
  bool HasLast() {
    std::lock_guard<std::mutex> guard(lock_);
    return !chunks_.empty() && chunks_.back().last;
  }
  size_t ChunkCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return chunks_.size();
  }
  size_t EntryCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return entryCount_;
  }
  // When the latest chunk was received; for timing without the polling's delay.
  std::chrono::steady_clock::time_point LatestArrival() {
    std::lock_guard<std::mutex> guard(lock_);
    return latestArrival_;
  }
  size_t Faults() {
    std::lock_guard<std::mutex> guard(lock_);
    return faults_;
  }

 private:
  ~ChunkCollector() override = default;
  static constexpr std::chrono::seconds kLongestPause{120};

  const bool extended_;
  const bool keepEntries_;
  std::mutex lock_;
  std::condition_variable resumed_;
  size_t pauseAfter_ = SIZE_MAX;
  std::vector<Chunk> chunks_;
  size_t entryCount_ = 0;
  size_t faults_ = 0;
  std::chrono::steady_clock::time_point latestArrival_;
};

// How a DirectoryClientForTest takes its chunks.
struct ChunkTaking {
  bool keepEntries = true;  // false: only the counts, for enumerations too large to hold
  // true: chunks are taken on the connection's loop, so a client that stops taking
  // them (ChunkCollector::PauseAfter) stops reading its connection, as a stalled peer does;
  // false: its transport queues them for another thread.
  bool onReadThread = false;
};

// A client made of a client transport and a remote-call object, with one connection to
// each channel of the directory. Opened() tells whether all of that was set up.
//
// Thread-safety: calls on different request connections may be made from different
// threads at once.
class DirectoryClientForTest {
 public:
  explicit DirectoryClientForTest(uint16_t basePort, bool extended = false, ChunkTaking taking = {})
      : basePort_(basePort),
        taking_(taking),
        collector_(new ChunkCollector(extended, taking.keepEntries)) {
    opened_ = Open();
  }
  ~DirectoryClientForTest() {
    if (rpc_) rpc_->Finalize();
    if (transport_) transport_->Finalize();
  }
  DirectoryClientForTest(const DirectoryClientForTest&) = delete;
  DirectoryClientForTest& operator=(const DirectoryClientForTest&) = delete;

  Result Opened() const { return opened_; }

  // Another connection to the request channel, for callers that want one call in flight
  // per connection.
  Result OpenRequestConnection(UUID& connection) {
    return transport_->OpenConnection(0x7F000001, basePort_, connection, 0);
  }

  Result Call(const UUID& connection, uint16_t method,
              const std::function<void(IDataStream&)>& writeArguments = {}) {
    RefPtr<IDataStream> arguments;
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(arguments);
    CreateNetworkDataStream(reply);
    if (writeArguments) writeArguments(*arguments);
    return rpc_->Execute(&connection, DirectoryObjectId(), method, arguments.get(), reply.get(),
                         kCallTimeoutMs);
  }
  Result Call(uint16_t method, const std::function<void(IDataStream&)>& writeArguments = {}) {
    return Call(request_, method, writeArguments);
  }
  Result Pair() {
    return Call(MethodAddNotify, [&](IDataStream& out) { callback_.Serialize(&out); });
  }
  Result Enumerate(bool extended) {
    return Call(MethodRequestEnumeration, [&](IDataStream& out) { out.WriteBool(extended); });
  }

  ChunkCollector& collector() { return *collector_; }
  ITransport& transport() { return *transport_; }
  const UUID& requestConnection() const { return request_; }
  const UUID& callbackConnection() const { return callback_; }

 private:
  Result Open() {
    for (const auto& step : std::initializer_list<std::function<Result()>>{
             [&] { return NetworkTransport::CreateInstance(0, 0, transport_); },
             [&] { return transport_->Initialize(!taking_.onReadThread, true); },
             [&] { return CreateRpc(rpc_); },
             [&] { return rpc_->Initialize(transport_.get(), 0); },
             [&] { return rpc_->AddStub(&DirectoryObjectId(), collector_.get()); },
             [&] { return OpenRequestConnection(request_); },
             [&] {
               return transport_->OpenConnection(0x7F000001, static_cast<uint16_t>(basePort_ + 1),
                                                 callback_, 0);
             }}) {
      if (const Result result = step(); result != S_OK) return result;
    }
    return S_OK;
  }

  const uint16_t basePort_;
  const ChunkTaking taking_;
  Result opened_ = E_FAILED;
  RefPtr<ITransport> transport_;
  RefPtr<IRpc> rpc_;
  RefPtr<ChunkCollector> collector_;
  UUID request_;
  UUID callback_;
};

inline void WriteUpdate(IDataStream& out, const UUID& id, const std::string& primary,
                        uint32_t address, uint16_t port) {
  id.Serialize(&out);
  out.WriteString(primary);
  out.WriteString("secondary of " + primary);
  out.WriteUInt32(address);
  out.WriteUInt16(port);
}

}  // namespace quorvel::halvoren::server
