#pragma once

// Test support only: included by the client's tests, never by library code.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DataStream.h"
#include "DirectoryIds.h"
#include "DisplayEntry.h"
#include "FunctionStubForTest.h"
#include "IRpc.h"
#include "ITransport.h"
#include "TestSupport.h"

namespace quorvel::halvoren::client::test {

using server::DisplayEntry;

// Writes one enumeration chunk as the directory lays it out.
inline void WriteChunk(IDataStream& out, const std::vector<DisplayEntry>& entries, bool extended,
                       bool last) {
  if (extended && !entries.empty()) {
    out.WriteBytes(server::kExtendedHeaderMarker, sizeof server::kExtendedHeaderMarker - 1);
    out.WriteUInt16(server::kExtendedHeaderVersion);
  }
  out.WriteUInt32(static_cast<uint32_t>(entries.size()));
  for (const DisplayEntry& entry : entries) {
    entry.id.Serialize(&out);
    out.WriteString(entry.secondaryName);
    out.WriteString(entry.primaryName);
    out.WriteUInt32(entry.address);
    out.WriteUInt16(entry.port);
    out.WriteUInt32(entry.tag);
    if (extended) out.WriteString(entry.extension);
  }
  out.WriteBool(last);
}

// Entries numbered from first, all fields distinct per entry.
inline std::vector<DisplayEntry> NumberedEntries(uint32_t count, uint32_t first = 1) {
  std::vector<DisplayEntry> entries(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = first + i;
    entries[i].id = UUID(n, 0x1111, 0x2222, 0x3333444455556666ull);
    entries[i].primaryName = "display " + std::to_string(n);
    entries[i].secondaryName = "secondary " + std::to_string(n);
    entries[i].address = 0xC0A80000u + n;
    entries[i].port = static_cast<uint16_t>(9000 + n % 1000);
    entries[i].tag = n * 7;
    entries[i].extension = "extension " + std::to_string(n);
  }
  return entries;
}

// A stand-in for the directory, for the client's failure paths: real transports on two free
// consecutive ports and, when withDirectory, a stub under the directory's object id that
// pairs connections like the directory does but answers each enumeration request with the
// chunks the test scripted (raw stream contents), then closes what the test asked for.
class ScriptedDirectoryForTest {
 public:
  enum class CloseAfter { Nothing, CallbackConnection };
  using ChunkWriter = std::function<void(IDataStream&)>;

  explicit ScriptedDirectoryForTest(bool withDirectory = true) {
    port_ = quorvel::test::FreeTcpPortPair();
    Start(requestTransport_, requestRpc_, port_);
    Start(callbackTransport_, callbackRpc_, static_cast<uint16_t>(port_ + 1));
    if (!withDirectory) return;
    stub_ = MakeRef<quorvel::test::FunctionStubForTest>(
        server::DirectoryObjectId(),
        [this](const UUID& connectionId, uint16_t methodId, IDataStream* request,
               IDataStream* /*reply*/) { return Serve(connectionId, methodId, request); });
    EXPECT_EQ(requestRpc_->AddStub(&server::DirectoryObjectId(), stub_.get()), S_OK);
  }
  ~ScriptedDirectoryForTest() {
    requestTransport_->Finalize();
    callbackTransport_->Finalize();
    requestRpc_->Finalize();
    callbackRpc_->Finalize();
  }
  ScriptedDirectoryForTest(const ScriptedDirectoryForTest&) = delete;
  ScriptedDirectoryForTest& operator=(const ScriptedDirectoryForTest&) = delete;

  uint16_t port() const { return port_; }

  // What the next enumeration requests are answered with.
  void Script(std::vector<ChunkWriter> chunks, CloseAfter close = CloseAfter::Nothing) {
    std::lock_guard<std::mutex> guard(lock_);
    chunks_ = std::move(chunks);
    close_ = close;
  }

  int Enumerations() {
    std::lock_guard<std::mutex> guard(lock_);
    return enumerations_;
  }

 private:
  static void Start(RefPtr<ITransport>& transport, RefPtr<IRpc>& rpc, uint16_t port) {
    ASSERT_EQ(NetworkTransport::CreateInstance(0, port, transport), S_OK);
    ASSERT_EQ(transport->Initialize(true, true), S_OK);
    ASSERT_EQ(CreateRpc(rpc), S_OK);
    ASSERT_EQ(rpc->Initialize(transport.get(), 0), S_OK);
  }

  Result Serve(const UUID& connectionId, uint16_t methodId, IDataStream* request) {
    std::lock_guard<std::mutex> guard(lock_);
    if (methodId == server::MethodAddNotify) {
      callback_.Deserialize(request);
      paired_ = connectionId;
      return S_OK;
    }
    if (methodId != server::MethodRequestEnumeration) return S_OK;
    if (!(connectionId == paired_)) return E_FAILED;
    ++enumerations_;
    for (const ChunkWriter& write : chunks_) {
      RefPtr<IDataStream> chunk;
      RefPtr<IDataStream> reply;
      CreateNetworkDataStream(chunk);
      CreateNetworkDataStream(reply);
      write(*chunk);
      EXPECT_EQ(callbackRpc_->Execute(&callback_, server::DirectoryObjectId(),
                                      server::MethodEnumerationChunk, chunk.get(), reply.get(), 0),
                S_OK);
    }
    if (close_ == CloseAfter::CallbackConnection) callbackTransport_->CloseConnection(callback_);
    return S_OK;
  }

  uint16_t port_ = 0;
  RefPtr<ITransport> requestTransport_;
  RefPtr<IRpc> requestRpc_;
  RefPtr<ITransport> callbackTransport_;
  RefPtr<IRpc> callbackRpc_;
  RefPtr<quorvel::test::FunctionStubForTest> stub_;
  std::mutex lock_;
  UUID paired_;
  UUID callback_;
  std::vector<ChunkWriter> chunks_;
  CloseAfter close_ = CloseAfter::Nothing;
  int enumerations_ = 0;
};

}  // namespace quorvel::halvoren::client::test
