/*
 * Tracks set-up threads started by Start, each paired with a duplicate of its socket in a Pending
 * record kept in a mutex-guarded list. A thread flags done when its set-up returns; Reap moves
 * flagged records out under the lock and joins them outside it. StopAll takes every record, shuts
 * down each duplicate so running handshakes end, then joins them all.
 */
#include "PendingHandshakes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace quorvel {

PendingHandshakes::~PendingHandshakes() { StopAll(); }

bool PendingHandshakes::Start(int socket, std::function<void()> setUp) {
  Reap();
  auto pending = std::make_unique<Pending>();
  // The duplicate keeps the socket itself alive after the set-up has closed its descriptor,
  // so a shutdown through it can never reach an unrelated socket that reused the number.
  pending->watch = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  Pending* raw = pending.get();
  try {
    raw->thread = std::thread([raw, work = std::move(setUp)] {
      work();
      raw->done.store(true);
    });
  } catch (const std::system_error&) {
    if (raw->watch >= 0) ::close(raw->watch);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  pending_.push_back(std::move(pending));
  return true;
}

void PendingHandshakes::Reap() {
  std::list<std::unique_ptr<Pending>> finished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Advanced before splicing, because the splice moves the current node into finished.
      auto current = it++;
      if ((*current)->done.load()) finished.splice(finished.end(), pending_, current);
    }
  }
  for (auto& pending : finished) Join(*pending);
}

void PendingHandshakes::StopAll() {
  std::list<std::unique_ptr<Pending>> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.swap(pending_);
  }
  for (auto& pending : all) {
    // Every socket is shut down before any join, so the handshakes end together rather than one
    // after another.
    if (pending->watch >= 0) ::shutdown(pending->watch, SHUT_RDWR);
  }
  for (auto& pending : all) Join(*pending);
}

size_t PendingHandshakes::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

void PendingHandshakes::Join(Pending& pending) {
  if (pending.thread.joinable()) pending.thread.join();
  if (pending.watch >= 0) ::close(std::exchange(pending.watch, -1));
}

}  // namespace quorvel
