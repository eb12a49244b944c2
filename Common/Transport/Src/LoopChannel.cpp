/*
 * Ties one descriptor to an event loop under two locks: postLock_ decides whether tasks may still
 * be posted for the owner, and watchLock_ keeps the epoll mask consistent while other threads
 * suspend or resume input. Join marks the channel as on the loop before its first task is posted.
 * Leave posts a last task and waits for it, so every earlier task has run by then.
 */
#include "LoopChannel.h"

#include <cassert>
#include <utility>

#include "Event.h"

namespace quorvel {

bool LoopChannel::Join(EventLoop::Task first) {
  if (loop_ == nullptr) return false;
  {
    AnnotatedMutex::Guard guard(postLock_);
    onLoop_ = true;
    everOnLoop_ = true;
  }
  // onLoop_ is set before posting so that first can itself Post once it runs; if the loop refuses
  // the task, the flag is taken back, but everOnLoop_ stays set.
  if (loop_->Post(std::move(first))) return true;
  AnnotatedMutex::Guard guard(postLock_);
  onLoop_ = false;
  return false;
}

bool LoopChannel::Post(EventLoop::Task task) {
  AnnotatedMutex::Guard guard(postLock_);
  // Posting under postLock_ puts every task ahead of Leave's clearing of onLoop_, so none is
  // queued after the final one.
  return onLoop_ && loop_->Post(std::move(task));
}

bool LoopChannel::OnLoop() {
  AnnotatedMutex::Guard guard(postLock_);
  return onLoop_;
}

void LoopChannel::Leave(const std::function<void()>& leaveInLoop) {
  bool leaving;
  bool joined;
  {
    // Under the lock: nothing can post a task for the owner after the one below.
    AnnotatedMutex::Guard guard(postLock_);
    leaving = std::exchange(onLoop_, false);
    joined = everOnLoop_;
  }
  // A channel that never joined has no tasks or watch on the loop, so there is nothing to wait
  // for.
  if (!joined) return;
  assert(!loop_->InLoopThread() && "on its loop, a channel leaves with LeaveInLoop");
  // Also when the channel already left: the loop may still hold tasks for it, and this one
  // runs after them.
  Event left;
  if (loop_->Post([&] {
        if (leaving) leaveInLoop();
        left.Set();
      })) {
    // The task captures this frame by reference, which is safe only because the wait has no limit.
    left.Wait(kInfinite);
  } else if (leaving) {
    // The loop has stopped: nothing runs there any more.
    leaveInLoop();
  }
}

bool LoopChannel::WatchInLoop(int descriptor, uint32_t events) {
  AnnotatedMutex::Guard guard(watchLock_);
  watching_ = loop_->WatchInLoop(descriptor, Watched(events), &handler_);
  if (!watching_) return false;
  descriptor_ = descriptor;
  events_ = events;
  return true;
}

void LoopChannel::ChangeInLoop(uint32_t events) {
  AnnotatedMutex::Guard guard(watchLock_);
  if (watching_ && events != events_ &&
      loop_->ModifyInLoop(descriptor_, Watched(events), &handler_)) {
    events_ = events;
  }
}

void LoopChannel::ReportAgainInLoop() {
  AnnotatedMutex::Guard guard(watchLock_);
  if (watching_) loop_->ModifyInLoop(descriptor_, Watched(events_), &handler_);
}

bool LoopChannel::SuspendInput() {
  AnnotatedMutex::Guard guard(watchLock_);
  if (!watching_ || inputSuspended_ || (events_ & EPOLLIN) == 0) return false;
  inputSuspended_ = true;
  loop_->ModifyFromOtherThread(descriptor_, Watched(events_), &handler_);
  return true;
}

void LoopChannel::ResumeInput() {
  AnnotatedMutex::Guard guard(watchLock_);
  if (!std::exchange(inputSuspended_, false)) return;
  if (watching_) loop_->ModifyFromOtherThread(descriptor_, events_, &handler_);
}

void LoopChannel::AskForTurnEndInLoop() {
  if (turnEndAsked_) return;
  turnEndAsked_ = true;
  loop_->CallAtTurnEndInLoop(&handler_);
}

void LoopChannel::LeaveInLoop() {
  {
    AnnotatedMutex::Guard guard(postLock_);
    onLoop_ = false;
  }
  // Cancels a pending turn-end call, so the loop does not reach the handler after the channel
  // leaves.
  if (turnEndAsked_) loop_->ForgetTurnEndInLoop(&handler_);
  turnEndAsked_ = false;
  AnnotatedMutex::Guard guard(watchLock_);
  if (watching_) loop_->UnwatchInLoop(descriptor_, &handler_);
  watching_ = false;
  events_ = 0;
}

}  // namespace quorvel
