#pragma once

// A client of the directory for tests: a client transport and a remote-call object with one
// connection to each channel, and a stub that collects the enumeration chunks.

#include <gtest/gtest.h>

#include <functional>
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
class ChunkCollector : public IRpc::IStub, public IRefCountImpl {
 public:
  explicit ChunkCollector(bool extended) : extended_(extended) {}

  Result ExecuteStub(IRpc* /*rpc*/, UUID /*connectionId*/, const UUID* /*objectId*/,
                     uint16_t methodId, IDataStream* request, IDataStream* /*reply*/) override {
    EXPECT_EQ(methodId, MethodEnumerationChunk);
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
      EXPECT_EQ(version, kExtendedHeaderVersion);
      chunk.extendedHeader = true;
    }
    request->ReadUInt32(chunk.count);
    for (uint32_t i = 0; i < chunk.count; ++i) {
      DisplayEntry entry;
      entry.id.Deserialize(request);
      request->ReadString(entry.secondaryName);
      request->ReadString(entry.primaryName);
      request->ReadUInt32(entry.address);
      request->ReadUInt16(entry.port);
      request->ReadUInt32(entry.tag);
      if (extended_) request->ReadString(entry.extension);
      chunk.entries.push_back(entry);
    }
    EXPECT_EQ(request->ReadBool(chunk.last), S_OK);
    std::lock_guard<std::mutex> guard(lock_);
    chunks_.push_back(std::move(chunk));
    return S_OK;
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

 private:
  ~ChunkCollector() override = default;
  const bool extended_;
  std::mutex lock_;
  std::vector<Chunk> chunks_;
};

// A client made of a client transport and a remote-call object, with one connection to
// each channel of the directory.
class DirectoryTestClient {
 public:
  explicit DirectoryTestClient(uint16_t basePort, bool extended = false)
      : collector_(new ChunkCollector(extended)) {
    EXPECT_EQ(NetworkTransport::CreateInstance(0, 0, transport_), S_OK);
    EXPECT_EQ(transport_->Initialize(true, true), S_OK);
    EXPECT_EQ(CreateRpc(rpc_), S_OK);
    EXPECT_EQ(rpc_->Initialize(transport_.get(), 0), S_OK);
    EXPECT_EQ(rpc_->AddStub(&DirectoryObjectId(), collector_.get()), S_OK);
    EXPECT_EQ(transport_->OpenConnection(0x7F000001, basePort, request_, 0), S_OK);
    EXPECT_EQ(transport_->OpenConnection(0x7F000001, static_cast<uint16_t>(basePort + 1), callback_, 0), S_OK);
  }
  ~DirectoryTestClient() {
    rpc_->Finalize();
    transport_->Finalize();
  }

  Result Call(uint16_t method, const std::function<void(IDataStream&)>& writeArguments = {}) {
    RefPtr<IDataStream> arguments;
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(arguments);
    CreateNetworkDataStream(reply);
    if (writeArguments) writeArguments(*arguments);
    return rpc_->Execute(&request_, DirectoryObjectId(), method, arguments.get(), reply.get(),
                         kCallTimeoutMs);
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
  RefPtr<ITransport> transport_;
  RefPtr<IRpc> rpc_;
  RefPtr<ChunkCollector> collector_;
  UUID request_;
  UUID callback_;
};

inline void WriteUpdate(IDataStream& out, const UUID& id, const std::string& primary, uint32_t address,
                 uint16_t port) {
  id.Serialize(&out);
  out.WriteString(primary);
  out.WriteString("secondary of " + primary);
  out.WriteUInt32(address);
  out.WriteUInt16(port);
}

}  // namespace quorvel::halvoren::server
