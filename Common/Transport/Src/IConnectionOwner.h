#pragma once

#include "Result.h"
#include "Uuid.h"

namespace quorvel {

class Connection;

// What a Connection needs from the object that owns it (the transport's connection manager).
// The owner keeps the long-lived reference to each of its connections; a connection holds no
// reference to its owner, which must outlive it.
class IConnectionOwner {
 public:
  // Takes the connection into the owner's table (the owner takes its own reference) and
  // returns once it is there. Called by an accepted connection's Initialize on the listener
  // thread; never called on the owner's own thread.
  virtual Result AddConnection(Connection* connection) = 0;

  // Asks the owner to drop the connection of that identifier. Queued: returns at once and
  // never waits for the owner, so a connection may call it from its own threads and from
  // code that already runs on the owner's thread. An unknown identifier is not an error.
  virtual Result DeleteConnection(const UUID& connectionId) = 0;

 protected:
  ~IConnectionOwner() = default;
};

}  // namespace quorvel
