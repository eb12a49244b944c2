#pragma once

// Fuzz targets only: included by the fuzz targets of the remote-call layer and above.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "DataStream.h"
#include "ITransport.h"
#include "RefCount.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel::test {

// A transport without a network or threads, so that a fuzz input runs the same way every
// time: Write records the message and hands it to a hook on the writing thread, and the
// target delivers incoming messages itself by calling its sink's OnDataReady.
class SynchronousTransportForFuzz : public ITransport, public IRefCountImpl {
 public:
  struct Written {
    UUID connectionId;
    std::string bytes;
  };
  using WriteHook = std::function<void(const Written&)>;

  void SetWriteHook(WriteHook hook) { hook_ = std::move(hook); }
  std::vector<Written> TakeWritten() { return std::exchange(written_, {}); }

  Result Write(const UUID& connectionId, const UUID& /*messageType*/, IDataStream* const* streams,
               uint32_t count, uint32_t /*option*/) override {
    Written message{connectionId, {}};
    for (uint32_t i = 0; i < count; ++i) {
      std::string part;
      uint32_t length = 0;
      streams[i]->GetRemaining(part, length);
      message.bytes += part;
    }
    written_.push_back(message);
    if (hook_) hook_(message);
    return S_OK;
  }
  Result AddNotify(ITransportNotify*) override { return S_OK; }
  Result RemoveNotify(ITransportNotify*) override { return S_OK; }
  Result BeginWrite() override { return S_OK; }
  Result EndWrite() override { return S_OK; }
  Result ConnectionReadyForWrite(const UUID&, bool& ready) override {
    ready = true;
    return S_OK;
  }

  Result Initialize(bool, bool) override { return E_NOTIMPLEMENTED; }
  Result SetEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result ReleaseListenerPort() override { return E_NOTIMPLEMENTED; }
  Result ChangeListenerPort(uint16_t) override { return E_NOTIMPLEMENTED; }
  Result SetConnectionSocketDscp(const UUID&, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result Finalize() override { return E_NOTIMPLEMENTED; }
  Result SetEncryptionEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result SetKeepAlive(const UUID&, uint32_t, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result SetIdleConnectionPurgeEnabled(bool) override { return E_NOTIMPLEMENTED; }
  Result OpenConnection(uint32_t, uint16_t, UUID&, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result CloseConnection(const UUID&) override { return E_NOTIMPLEMENTED; }
  Result CloseAllConnections() override { return E_NOTIMPLEMENTED; }
  Result GetPeerIpv4(const UUID&, uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result WriteText(const UUID&, IDataStream*, uint32_t) override { return E_NOTIMPLEMENTED; }
  Result WriteTextSynchronous(const UUID&, IDataStream*, uint32_t) override {
    return E_NOTIMPLEMENTED;
  }
  Result GetStatistics(uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result GetHostIpv4(const std::string&, uint32_t&) override { return E_NOTIMPLEMENTED; }
  Result CreateDataStream(RefPtr<IDataStream>&) override { return E_NOTIMPLEMENTED; }

 protected:
  ~SynchronousTransportForFuzz() override = default;

 private:
  WriteHook hook_;
  std::vector<Written> written_;
};

// A stream holding the bytes, read from the start.
inline RefPtr<IDataStream> StreamOf(const std::string& bytes) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

}  // namespace quorvel::test
