#pragma once

#include <map>
#include <set>
#include <vector>

#include "Uuid.h"

namespace quorvel::halvoren::server {

// Which callback connection each client's enumerations go to.
//
// A client pairs its request connection with its callback connection (method 0). A pair is
// made only with a callback connection that is open, so the pairings never outnumber the
// open connections whatever ids a peer names:
// - each open callback connection belongs to at most one request connection (the first to
//   name it); repeated pairings on one request connection add one entry per open callback
//   connection at most;
// - a request connection's first pairing decides where its enumerations go (its target);
//   later ones do not move it;
// - closing a request connection dissolves every pair it made; closing a callback
//   connection dissolves its own pair.
// A pairing that names a callback connection whose opening has not been reported yet is
// remembered, one per request connection (the latest), and made when the opening is
// reported: the two channels report on threads of their own, so a client's pairing can
// overtake the report of its callback connection.
//
// Not thread-safe: the directory guards it with its lock. Each change reports in Change
// which callback connections the callback thread must start or stop serving.
class ConnectionPairings {
 public:
  struct Change {
    std::vector<UUID> served;
    std::vector<UUID> dropped;
    // Request connections that got their target in this change.
    std::vector<UUID> targeted;
  };

  void CallbackOpened(const UUID& callbackId, Change& change);
  void Pair(const UUID& requestId, const UUID& callbackId, Change& change);
  // Dissolves every pair the request connection made, and forgets its target.
  void DissolveRequest(const UUID& requestId, Change& change);
  // A connection of either channel closed.
  void Closed(const UUID& connectionId, Change& change);

  // The callback connection the request connection's enumerations go to.
  bool Target(const UUID& requestId, UUID& callbackId) const;
  // Whether the request connection has a pairing waiting for its callback connection's
  // opening to be reported.
  bool Awaits(const UUID& requestId) const;

  // For tests: the number of entries held, over all maps.
  size_t EntryCount() const;
  // Request connections that have a target.
  size_t PairCount() const { return targetByRequest_.size(); }

 private:
  void MakePair(const UUID& requestId, const UUID& callbackId, Change& change);
  void DissolveCallback(const UUID& callbackId, Change& change);
  void ForgetAwaited(const UUID& requestId);

  std::set<UUID> openCallbacks_;
  // requestId -> the callback connection its enumerations go to.
  std::map<UUID, UUID> targetByRequest_;
  // callbackId -> the request connection that paired it.
  std::map<UUID, UUID> ownerByCallback_;
  // requestId -> the callback connections it paired.
  std::map<UUID, std::vector<UUID>> ownedByRequest_;
  // Pairings waiting for their callback connection to be reported open.
  std::map<UUID, UUID> awaitedByRequest_;
  std::multimap<UUID, UUID> awaitingByCallback_;
};

}  // namespace quorvel::halvoren::server
