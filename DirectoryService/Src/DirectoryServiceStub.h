#pragma once

#include <cstdint>

#include "IRpc.h"
#include "RefCount.h"
#include "Result.h"

namespace quorvel::halvoren::server {

class HalvorenDirectoryService;

// The remote face of the directory: decodes each call addressed to the directory object and
// calls the matching directory operation. Nothing is written to the reply; the caller
// learns only the result code (enumerations travel back as callbacks).
//
// Method 0 pairs the caller's callback connection, 1 dissolves the pair, 2 asks for an
// enumeration, 4 updates a display; any other method succeeds and does nothing.
// No lock of its own: the directory does its own locking. Holds a reference to the
// directory for as long as it is registered.
class DirectoryServiceStubImpl : public IRpc::IStub, public IRefCountImpl {
 public:
  explicit DirectoryServiceStubImpl(HalvorenDirectoryService* directory);

  Result ExecuteStub(IRpc* rpc, UUID connectionId, const UUID* objectId, uint16_t methodId,
                     IDataStream* request, IDataStream* reply) override;
  // A newly generated identifier (the stub is registered under the fixed directory id).
  Result GetObjectId(UUID& objectId) override;

 private:
  ~DirectoryServiceStubImpl() override;

  Result UpdateDisplay(IDataStream* request);

  RefPtr<HalvorenDirectoryService> directory_;
};

}  // namespace quorvel::halvoren::server
