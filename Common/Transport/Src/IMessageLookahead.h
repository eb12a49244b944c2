#pragma once

#include <cstdint>
#include <span>

#include "Uuid.h"

namespace quorvel {

// What a transport user (ITransport::ITransportNotify) may also be, to hear of a message
// that the transport holds and will deliver after the ones before it: a loop reads all its
// ready connections before it delivers any message, and tells of each whole one it found, so
// that the user can start fetching what the message will need while earlier ones are served.
// A hint: every message is delivered as always, whether or not it was told of.
//
// Called on the thread that will deliver the message, with no lock of the transport held;
// body is valid during the call only. Must not block or call back into the transport.
class IMessageLookahead {
 public:
  virtual void Anticipate(const UUID& messageType, std::span<const uint8_t> body) = 0;

 protected:
  ~IMessageLookahead() = default;
};

}  // namespace quorvel
