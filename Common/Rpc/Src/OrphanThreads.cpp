#include "OrphanThreads.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

namespace quorvel {

namespace {
// Orphans end in milliseconds (a closed connection, a stopped loop); the bound only keeps a
// stuck one from holding the process's exit for ever.
constexpr std::chrono::seconds kLongestWaitAtExit{10};
constexpr std::chrono::milliseconds kExitPoll{1};
}  // namespace

bool OrphanThreads::Run(std::function<void()> work) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([work = std::move(work), ended]() mutable {
      work();
      work = nullptr;
      ended->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  Adopt(std::move(thread), std::move(ended));
  return true;
}

void OrphanThreads::Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
  Instance().Add(Orphan{std::move(thread), std::move(ended)});
}

OrphanThreads& OrphanThreads::Instance() {
  static OrphanThreads instance;
  return instance;
}

void OrphanThreads::Add(Orphan orphan) {
  std::vector<Orphan> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) {
      // Handed over after exit's wait: nothing is left to join it.
      orphan.thread.detach();
      return;
    }
    const auto running = std::partition(orphans_.begin(), orphans_.end(),
                                        [](const Orphan& each) { return !each.ended->load(); });
    std::move(running, orphans_.end(), std::back_inserter(ended));
    orphans_.erase(running, orphans_.end());
    orphans_.push_back(std::move(orphan));
  }
  // Each has finished its work and only leaves the system, which is quick.
  for (Orphan& each : ended) each.thread.join();
}

OrphanThreads::~OrphanThreads() {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWaitAtExit;
  // Not waited for under the lock: an orphan's last step may hand over another thread.
  for (;;) {
    std::vector<Orphan> orphans;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (orphans_.empty()) {
        closed_ = true;
        return;
      }
      orphans.swap(orphans_);
    }
    for (Orphan& each : orphans) {
      while (!each.ended->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kExitPoll);
      }
      if (each.ended->load()) {
        each.thread.join();
      } else {
        each.thread.detach();
      }
    }
  }
}

}  // namespace quorvel
