#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>

#include "AnnotatedMutex.h"
#include "EventLoop.h"

namespace quorvel {

// One descriptor's place on an event loop: the events it is watched for, the handler told of
// them, its requests for the turn's end and the tasks posted for its owner. Nothing is posted
// once the owner has left the loop, and leaving from another thread returns only once the loop
// will never call the handler again, so no task posted for the owner outlives it.
//
// Thread-safety: Join, Post and Leave may be called from any thread but the loop (Post from the
// loop too), SuspendInput and ResumeInput from any thread but the loop; the ...InLoop
// operations run on the loop only.
class LoopChannel {
 public:
  // handler: told of the descriptor's events and of the turn's end; must outlive the channel.
  explicit LoopChannel(EventLoop::IHandler& handler) : handler_(handler) {}
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

  // Before Join: the loop the channel lives on.
  void SetLoop(EventLoop* loop) { loop_ = loop; }
  EventLoop* Loop() const { return loop_; }

  // Joins the loop and runs first there (which watches the descriptor). False when the loop
  // does not run; the channel has not joined then.
  bool Join(EventLoop::Task first) EXCLUDES(postLock_);
  // Runs the task on the loop unless the channel has left it; false when it will not run.
  bool Post(EventLoop::Task task) EXCLUDES(postLock_);
  // Whether the channel is on its loop.
  bool OnLoop() EXCLUDES(postLock_);
  // From another thread: returns once the loop will never call the handler again. When the
  // channel was still on the loop, leaveInLoop runs there first (or here, if the loop has
  // stopped); it should end with LeaveInLoop.
  void Leave(const std::function<void()>& leaveInLoop) EXCLUDES(postLock_);

  // Watches the descriptor for the events; false when it cannot be watched.
  bool WatchInLoop(int descriptor, uint32_t events) EXCLUDES(watchLock_);
  // Watches it for other events from now on. A change makes epoll look at the descriptor
  // again, so that an edge-triggered watch reports what is already there.
  void ChangeInLoop(uint32_t events) EXCLUDES(watchLock_);
  // The descriptor may still hold what the loop will not be told of again: it is reported
  // on the next wait.
  void ReportAgainInLoop() EXCLUDES(watchLock_);
  // Asks for the handler's OnTurnEnd at the end of this turn, once however often asked.
  void AskForTurnEndInLoop();
  // The handler's OnTurnEnd has begun: a new request asks again.
  void TurnEndedInLoop() { turnEndAsked_ = false; }
  // Leaves the loop: the descriptor is no longer watched, the turn's end no longer awaited
  // and nothing more is posted.
  void LeaveInLoop() EXCLUDES(postLock_, watchLock_);

  // From another thread, for one that reads the descriptor itself for a while: the loop stops
  // being told of input until ResumeInput, which makes epoll look at the descriptor again, so
  // that input left unread is reported to the loop. False (and nothing changed) when the
  // descriptor is not watched for input.
  bool SuspendInput() EXCLUDES(watchLock_);
  void ResumeInput() EXCLUDES(watchLock_);

  bool WatchingInLoop() const { return watching_; }
  uint32_t EventsInLoop() const { return events_; }

 private:
  // The events epoll is given: input left out while suspended.
  uint32_t Watched(uint32_t events) const REQUIRES(watchLock_) {
    return inputSuspended_ ? events & ~uint32_t{EPOLLIN} : events;
  }

  EventLoop::IHandler& handler_;
  EventLoop* loop_ = nullptr;
  AnnotatedMutex postLock_;
  bool onLoop_ GUARDED_BY(postLock_) = false;
  // Set once the channel joined its loop, which may then hold tasks for it.
  bool everOnLoop_ GUARDED_BY(postLock_) = false;
  // The watch: changed on the loop under watchLock_, so that another thread may suspend and
  // resume input in between; the loop reads it without the lock.
  AnnotatedMutex watchLock_;
  int descriptor_ = -1;
  bool watching_ = false;
  uint32_t events_ = 0;
  bool inputSuspended_ GUARDED_BY(watchLock_) = false;
  // The loop's state.
  bool turnEndAsked_ = false;
};

}  // namespace quorvel
