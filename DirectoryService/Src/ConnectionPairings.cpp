/*
 * Holds which callback connection each request connection's enumerations go to, in maps that must
 * agree with one another. Pair makes a pair at once when the callback is open, or parks it;
 * CallbackOpened makes the parked ones; Closed and DissolveRequest undo pairs. The parked pairings
 * are indexed both by request and by callback, so either side can find and erase them. Every
 * change appends to the caller's Change, which tells the callback thread what to serve, what to
 * drop and which requests got their target.
 */
#include "ConnectionPairings.h"

#include <algorithm>

namespace quorvel::halvoren::server {

void ConnectionPairings::CallbackOpened(const UUID& callbackId, Change& change) {
  openCallbacks_.insert(callbackId);
  const auto [first, end] = awaitingByCallback_.equal_range(callbackId);
  // The waiting ids are copied first because ForgetAwaited erases from awaitingByCallback_, which
  // would invalidate the iterators of this range.
  std::vector<UUID> requests;
  for (auto waiting = first; waiting != end; ++waiting) requests.push_back(waiting->second);
  for (const UUID& requestId : requests) {
    ForgetAwaited(requestId);
    MakePair(requestId, callbackId, change);
  }
}

void ConnectionPairings::Pair(const UUID& requestId, const UUID& callbackId, Change& change) {
  // An open callback pairs at once; otherwise the request's earlier parked pairing is replaced, so
  // at most one waits per request.
  if (openCallbacks_.count(callbackId) != 0) {
    MakePair(requestId, callbackId, change);
    return;
  }
  ForgetAwaited(requestId);
  awaitedByRequest_.emplace(requestId, callbackId);
  awaitingByCallback_.emplace(callbackId, requestId);
}

void ConnectionPairings::MakePair(const UUID& requestId, const UUID& callbackId, Change& change) {
  // emplace keeps an existing entry: only a request's first pair sets and reports its target, and
  // a callback owned by another request is neither served nor taken over, though this request's
  // target may still name it.
  if (targetByRequest_.emplace(requestId, callbackId).second) change.targeted.push_back(requestId);
  if (ownerByCallback_.emplace(callbackId, requestId).second) {
    ownedByRequest_[requestId].push_back(callbackId);
    change.served.push_back(callbackId);
  }
}

// Only callbacks this request owns are dropped; a target owned by another request is just
// forgotten.
void ConnectionPairings::DissolveRequest(const UUID& requestId, Change& change) {
  ForgetAwaited(requestId);
  targetByRequest_.erase(requestId);
  const auto owned = ownedByRequest_.find(requestId);
  if (owned == ownedByRequest_.end()) return;
  for (const UUID& callbackId : owned->second) {
    ownerByCallback_.erase(callbackId);
    change.dropped.push_back(callbackId);
  }
  ownedByRequest_.erase(owned);
}

void ConnectionPairings::DissolveCallback(const UUID& callbackId, Change& change) {
  const auto owner = ownerByCallback_.find(callbackId);
  if (owner == ownerByCallback_.end()) return;
  const UUID requestId = owner->second;
  ownerByCallback_.erase(owner);
  change.dropped.push_back(callbackId);

  const auto owned = ownedByRequest_.find(requestId);
  if (owned != ownedByRequest_.end()) {
    std::vector<UUID>& list = owned->second;
    // The owned list is removed once empty, so a closed pair leaves no entry behind.
    list.erase(std::remove(list.begin(), list.end(), callbackId), list.end());
    if (list.empty()) ownedByRequest_.erase(owned);
  }
  const auto target = targetByRequest_.find(requestId);
  // The owner's target is erased only when it is this callback; a target on another owned callback
  // stays.
  if (target != targetByRequest_.end() && target->second == callbackId) {
    targetByRequest_.erase(target);
  }
}

void ConnectionPairings::Closed(const UUID& connectionId, Change& change) {
  // An id counts as a callback connection only while in the open set; any other id is taken as a
  // request connection, and one with no pairings changes nothing.
  if (openCallbacks_.erase(connectionId) != 0) {
    DissolveCallback(connectionId, change);
    return;
  }
  DissolveRequest(connectionId, change);
}

void ConnectionPairings::ForgetAwaited(const UUID& requestId) {
  const auto awaited = awaitedByRequest_.find(requestId);
  if (awaited == awaitedByRequest_.end()) return;
  // Only this request's entry leaves the multimap; other requests waiting on the same callback
  // keep theirs.
  const auto [first, end] = awaitingByCallback_.equal_range(awaited->second);
  for (auto waiting = first; waiting != end; ++waiting) {
    if (waiting->second == requestId) {
      awaitingByCallback_.erase(waiting);
      break;
    }
  }
  awaitedByRequest_.erase(awaited);
}

bool ConnectionPairings::Target(const UUID& requestId, UUID& callbackId) const {
  const auto target = targetByRequest_.find(requestId);
  if (target == targetByRequest_.end()) return false;
  callbackId = target->second;
  return true;
}

bool ConnectionPairings::Awaits(const UUID& requestId) const {
  return awaitedByRequest_.count(requestId) != 0;
}

size_t ConnectionPairings::EntryCount() const {
  size_t owned = 0;
  // Counts each owned callback id rather than each list, so one made pair holds 4 entries in all.
  for (const auto& [request, callbacks] : ownedByRequest_) owned += callbacks.size();
  return openCallbacks_.size() + targetByRequest_.size() + ownerByCallback_.size() + owned +
         awaitedByRequest_.size() + awaitingByCallback_.size();
}

}  // namespace quorvel::halvoren::server
