#pragma once

#include <functional>

#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// Offered by a transport whose connections can say when they take data again, so that a
// sender that found a connection full may sleep instead of asking over and over. Found with
// dynamic_cast on the transport; not part of ITransport.
class IWritableNotice {
 public:
  // Calls wake once, on any thread, when the connection can take data again or has ended.
  // A later call for the same connection replaces the wake not yet made, which is dropped
  // unmade. E_CONNECTIONNOTFOUND (wake not kept) for an unknown connection.
  virtual Result NotifyWhenWritable(const UUID& connectionId, std::function<void()> wake) = 0;

 protected:
  virtual ~IWritableNotice() = default;
};

}  // namespace quorvel
