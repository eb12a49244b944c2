#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

// Threads that nothing else will join: a thread whose owner was let go by one of the
// thread's own tasks, and work that cannot run where its owner was let go (an event loop
// cannot stop the loops from one of their own threads). Exit waits for them and joins them,
// so that none of them still runs while exit destroys the objects of static storage they use
// (the library's identifiers, OpenSSL's state). Exit destroys such objects in the reverse
// order of their making; the one instance is made by the first hand-over, after everything a
// handed-over thread can use, and so goes before all of it.
//
// Thread-safety: every method may be called from any thread.
class OrphanThreads {
 public:
  // Runs work on a thread of its own. False, and work not run, when no thread could start.
  static bool Run(std::function<void()> work);
  // Takes a thread that ends by itself; ended turns true as its last step.
  static void Adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended);

  OrphanThreads(const OrphanThreads&) = delete;
  OrphanThreads& operator=(const OrphanThreads&) = delete;

 private:
  struct Orphan {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
  };

  OrphanThreads() = default;
  // Waits, bounded, for every orphan to end, and joins those that did.
  ~OrphanThreads();
  static OrphanThreads& Instance();
  // Joins the orphans that have ended, so that a program that keeps handing threads over
  // keeps only those still running.
  void Add(Orphan orphan);

  std::mutex lock_;
  std::vector<Orphan> orphans_;  // guarded by lock_
  bool closed_ = false;          // guarded by lock_; set once exit has waited
};

}  // namespace quorvel
