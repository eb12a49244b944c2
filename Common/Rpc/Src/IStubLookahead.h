#pragma once

#include <cstdint>
#include <span>

namespace quorvel {

// What a stub (IRpc::IStub) may also be, to hear of a request for it that is about to be
// executed: the stub can start fetching what the call will need while the requests before it
// are served. A hint: the request is executed as always, whether or not it was told of.
//
// Called with the remote-call layer's stub table locked: must be quick, must not block and
// must not call back into the remote-call layer. arguments are the request's argument bytes,
// valid during the call only.
class IStubLookahead {
 public:
  virtual void Anticipate(uint16_t methodId, std::span<const uint8_t> arguments) = 0;

 protected:
  ~IStubLookahead() = default;
};

}  // namespace quorvel
