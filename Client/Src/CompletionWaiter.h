#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Lets a synchronous call wait for the one completion of the asynchronous call it is made of.
// The completion may run on any thread, before or after Wait begins, and may outlive the
// waiter: it shares the waiter's state. Wait runs on the calling thread.

namespace quorvel::halvoren::client {

// How much longer than its own time-out a synchronous call waits for its completion, which
// the completion thread brings at the time-out at the latest.
inline constexpr std::chrono::milliseconds kCompletionGrace{5000};

template <class Value>
class CompletionWaiter {
 public:
  // The completion to hand to the call.
  std::function<void(Value)> Completion() {
    return [state = state_](Value result) {
      {
        std::lock_guard<std::mutex> guard(state->lock);
        state->result = std::move(result);
        state->finished = true;
      }
      state->done.notify_one();
    };
  }
  // Waits for the call's time-out and the grace at most; false when the completion did not
  // come in time.
  bool Wait(uint32_t timeoutMs, Value& result) {
    std::unique_lock<std::mutex> guard(state_->lock);
    const auto limit = std::chrono::milliseconds(timeoutMs) + kCompletionGrace;
    if (!state_->done.wait_for(guard, limit, [this] { return state_->finished; })) return false;
    result = std::move(state_->result);
    return true;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    Value result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvel::halvoren::client
