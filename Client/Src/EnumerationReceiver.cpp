/*
 * Collects one enumeration at a time. Begin stores the completion and arms a deadline timer on the
 * completion thread. OnChunk parses chunks from the callback connection without holding the lock
 * and appends their entries. The enumeration completes when both the chunk marked last and
 * RequestAnswered have arrived, in either order. Every ending goes through TakeLocked, which moves
 * done_ out under lock_, so only the first of completion, End, the deadline, OnClosed or Drop has
 * any effect. Complete runs done on the completion thread after the lock has been released.
 */
#include "EnumerationReceiver.h"

#include <iterator>
#include <utility>

namespace quorvel::halvoren::client {

EnumerationReceiver::EnumerationReceiver(std::shared_ptr<CompletionThread> completions)
    : completions_(std::move(completions)) {}

// Sets the ids that OnChunk and OnClosed compare against; the closed flags are left as they are.
void EnumerationReceiver::Watch(const UUID& requestConnection, const UUID& callbackConnection) {
  std::lock_guard<std::mutex> guard(lock_);
  request_ = requestConnection;
  callback_ = callbackConnection;
}

bool EnumerationReceiver::IsClosed(const UUID& connection) {
  std::lock_guard<std::mutex> guard(lock_);
  return (connection == request_ && requestClosed_) || (connection == callback_ && callbackClosed_);
}

// Fails while done_ is set. Otherwise it clears the state left by any earlier enumeration before
// arming the deadline.
bool EnumerationReceiver::Begin(bool extended, std::chrono::steady_clock::time_point deadline,
                                Done done) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (done_) return false;
    done_ = std::move(done);
    extended_ = extended;
    answered_ = false;
    lastArrived_ = false;
    entries_.clear();
    chunks_ = 0;
    // The timer's task holds this reference, so the object outlives any timer that has not yet
    // run.
    const RefPtr<EnumerationReceiver> self = RefPtr<EnumerationReceiver>::Share(this);
    // When another ending comes first, the timer's End finds done_ empty in TakeLocked and does
    // nothing.
    deadline_ = completions_->At(deadline, [self] { self->End(Outcome::TimedOut); });
  }
  // A connection that closed before the start ends the enumeration at once.
  std::string closed;
  {
    // The check takes the lock again and End runs only after the guard is released, because End
    // locks lock_ itself and std::mutex does not allow a second lock from the same thread.
    std::lock_guard<std::mutex> guard(lock_);
    closed = ClosedConnectionLocked();
  }
  if (!closed.empty()) End(Outcome::Closed, {}, closed);
  // Still true when End just ran with Closed, because done has been taken and will run.
  return true;
}

// If the chunk marked last has not arrived yet, this only records the answer, and OnChunk
// completes the enumeration when that chunk comes.
void EnumerationReceiver::RequestAnswered() {
  Collected collected;
  Done done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!done_) return;
    answered_ = true;
    if (!lastArrived_ || !TakeLocked(Outcome::Complete, collected, done)) return;
  }
  Complete(std::move(collected), std::move(done));
}

// failure and detail are filled in after TakeLocked, outside the lock, because collected is local
// to this call.
void EnumerationReceiver::End(Outcome outcome, ClientStatus failure, std::string detail) {
  Collected collected;
  Done done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!TakeLocked(outcome, collected, done)) return;
  }
  collected.failure = std::move(failure);
  collected.detail = std::move(detail);
  Complete(std::move(collected), std::move(done));
}

// collected and done are declared before the guard, so they are destroyed after the lock is
// released; done is never run.
void EnumerationReceiver::Drop() {
  Collected collected;
  Done done;
  std::lock_guard<std::mutex> guard(lock_);
  TakeLocked(Outcome::Closed, collected, done);
}

// Later calls see an empty done_ and return false, which is what makes every ending happen only
// once.
bool EnumerationReceiver::TakeLocked(Outcome outcome, Collected& collected, Done& done) {
  if (!done_) return false;
  done = std::move(done_);
  // A moved-from std::function is left in an unspecified state, so clearing it explicitly
  // guarantees that done_ tests false.
  done_ = nullptr;
  collected.outcome = outcome;
  collected.chunks = chunks_;
  collected.entries = std::move(entries_);
  // Resets the vector for the same reason: a moved-from vector is only valid, not guaranteed to be
  // empty.
  entries_ = {};
  // Cancelling a timer whose task already began is harmless: the enumeration is taken.
  CompletionThread::Task timer = completions_->Cancel(deadline_);
  // The timer's task holds a reference to this object, which the caller holds too.
  return true;
}

// Moves both values into the posted task, so nothing the task uses depends on this object's lock.
void EnumerationReceiver::Complete(Collected collected, Done done) {
  completions_->Post([collected = std::move(collected), done = std::move(done)]() mutable {
    done(std::move(collected));
  });
}

// When both connections have closed, the callback connection is the one reported.
std::string EnumerationReceiver::ClosedConnectionLocked() const {
  if (callbackClosed_) return "callback";
  if (requestClosed_) return "request";
  return {};
}

// Ignores chunks that arrive when no enumeration is in progress, that come from any connection
// other than the watched callback connection, or that come after the chunk marked last.
void EnumerationReceiver::OnChunk(const UUID& connection, IDataStream& chunk) {
  bool extended = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!done_ || !(connection == callback_) || lastArrived_) return;
    extended = extended_;
  }
  // Parsed without the lock: a chunk holds up to a thousand entries.
  EnumerationChunk parsed;
  std::string error;
  const bool fits = EnumerationChunk::Parse(chunk, extended, parsed, error);
  Collected collected;
  Done done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked again because the enumeration may have ended, or an earlier chunk been marked last,
    // while this chunk was being parsed without the lock.
    if (!done_ || lastArrived_) return;
    // Malformed chunks are counted as well, so a bad first chunk is reported as "chunk 1".
    ++chunks_;
    if (!fits) {
      const std::string reason = "chunk " + std::to_string(chunks_) + " is malformed: " + error;
      TakeLocked(Outcome::Malformed, collected, done);
      // Set after TakeLocked, which does not touch detail.
      collected.detail = reason;
    } else {
      entries_.insert(entries_.end(), std::make_move_iterator(parsed.entries.begin()),
                      std::make_move_iterator(parsed.entries.end()));
      lastArrived_ = parsed.last;
      // Waits for RequestAnswered unless the chunk marked last and the answer are both here.
      if (!lastArrived_ || !answered_ || !TakeLocked(Outcome::Complete, collected, done)) return;
    }
  }
  Complete(std::move(collected), std::move(done));
}

// The flags stay set after the call, so a later Begin on the same connections ends at once with
// Closed. When no enumeration is in progress, End finds nothing to take.
void EnumerationReceiver::OnClosed(const UUID& connection) {
  std::string closed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection == request_) requestClosed_ = true;
    if (connection == callback_) callbackClosed_ = true;
    closed = ClosedConnectionLocked();
  }
  if (!closed.empty()) End(Outcome::Closed, {}, closed);
}

}  // namespace quorvel::halvoren::client
