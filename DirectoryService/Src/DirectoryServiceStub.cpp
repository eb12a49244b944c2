#include "DirectoryServiceStub.h"

#include <string>

#include "DirectoryIds.h"
#include "DirectoryService.h"
#include "LogSite.h"
#include "MethodGuard.h"

namespace quorvel::halvoren::server {
namespace {
constexpr char kLogSource[] = "DirectoryService/Src/DirectoryServiceStub";
}  // namespace

DirectoryServiceStubImpl::DirectoryServiceStubImpl(HalvorenDirectoryService* directory)
    : directory_(RefPtr<HalvorenDirectoryService>::Share(directory)) {}

DirectoryServiceStubImpl::~DirectoryServiceStubImpl() = default;

Result DirectoryServiceStubImpl::ExecuteStub(IRpc* /*rpc*/, UUID connectionId,
                                             const UUID* /*objectId*/, uint16_t methodId,
                                             IDataStream* request, IDataStream* /*reply*/) {
  QUORVEL_METHOD("quorvel::halvoren::server::DirectoryServiceStubImpl::ExecuteStub");
  return QGUARD([&]() -> Result {
    Result result = S_OK;
    switch (methodId) {
      case MethodAddNotify: {
        UUID callbackConnectionId;  // used as read: nil when nothing could be read
        callbackConnectionId.Deserialize(request);
        result = directory_->AddNotify(connectionId, callbackConnectionId, DirectoryObjectId());
        break;
      }
      case MethodRemoveNotify:
        directory_->RemoveNotify(connectionId);
        break;
      case MethodRequestEnumeration: {
        bool extended = false;  // false when it cannot be read
        request->ReadBool(extended);
        result = directory_->RequestDisplayEnumeration(connectionId, extended);
        break;
      }
      case MethodUpdateDisplay:
        result = UpdateDisplay(request);
        break;
      default:
        break;
    }
    directory_->Counters().CountCall(methodId, result);
    return QRESULT_ONLY(result);
  });
}

Result DirectoryServiceStubImpl::UpdateDisplay(IDataStream* request) {
  UUID id;
  std::string primaryName;
  std::string secondaryName;
  uint32_t address = 0;
  uint16_t port = 0;
  // Deserialize never fails on its own; a short id leaves the stream failed, and the next
  // read reports it.
  id.Deserialize(request);
  for (const Result read : {request->ReadString(primaryName), request->ReadString(secondaryName),
                            request->ReadUInt32(address), request->ReadUInt16(port)}) {
    if (Failed(read)) return read;
  }
  // Optional trailing fields: a display host that sends only the first five is served as
  // if it had sent tag 1 and no extension.
  uint32_t tag = 1;
  if (Failed(request->ReadUInt32(tag))) tag = 1;
  std::string extension;
  if (Failed(request->ReadString(extension))) extension.clear();
  return directory_->UpdateDisplay(id, primaryName, secondaryName, address, port, tag,
                                   std::move(extension));
}

Result DirectoryServiceStubImpl::GetObjectId(UUID& objectId) {
  objectId.Create();
  return S_OK;
}

}  // namespace quorvel::halvoren::server
