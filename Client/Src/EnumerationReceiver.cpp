#include "EnumerationReceiver.h"

#include <utility>

#include "DirectoryIds.h"

namespace quorvel::halvoren::client {

void EnumerationReceiver::Watch(const UUID& requestConnection, const UUID& callbackConnection) {
  std::lock_guard<std::mutex> guard(lock_);
  request_ = requestConnection;
  callback_ = callbackConnection;
}

bool EnumerationReceiver::IsClosed(const UUID& connection) {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_.count(connection) != 0;
}

void EnumerationReceiver::Begin(bool extended) {
  std::lock_guard<std::mutex> guard(lock_);
  collecting_ = true;
  extended_ = extended;
  complete_ = false;
  malformed_.clear();
  entries_.clear();
  chunks_ = 0;
}

bool EnumerationReceiver::Ended() const {
  return complete_ || !malformed_.empty() || closed_.count(request_) != 0 ||
         closed_.count(callback_) != 0;
}

EnumerationReceiver::Collected EnumerationReceiver::Finish(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_until(guard, deadline, [this] { return Ended(); });
  Collected collected;
  collected.chunks = chunks_;
  if (complete_) {
    collected.outcome = Outcome::Complete;
  } else if (!malformed_.empty()) {
    collected.outcome = Outcome::Malformed;
    collected.detail = malformed_;
  } else if (closed_.count(request_) != 0 || closed_.count(callback_) != 0) {
    collected.outcome = Outcome::Closed;
    collected.detail = closed_.count(callback_) != 0 ? "callback" : "request";
  }
  collected.entries = std::move(entries_);
  entries_.clear();
  collecting_ = false;
  return collected;
}

void EnumerationReceiver::Abandon() {
  std::lock_guard<std::mutex> guard(lock_);
  collecting_ = false;
  entries_.clear();
}

Result EnumerationReceiver::ExecuteStub(IRpc* /*rpc*/, UUID connectionId,
                                        const UUID* /*objectId*/, uint16_t methodId,
                                        IDataStream* request, IDataStream* /*reply*/) {
  if (methodId != server::MethodEnumerationChunk || request == nullptr) return S_OK;
  bool extended = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!collecting_ || !(connectionId == callback_) || Ended()) return S_OK;
    extended = extended_;
  }
  // Parsed without the lock: a chunk holds up to a thousand entries.
  EnumerationChunk chunk;
  std::string error;
  const bool parsed = EnumerationChunk::Parse(*request, extended, chunk, error);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!collecting_ || Ended()) return S_OK;
    ++chunks_;
    if (!parsed) {
      malformed_ = "chunk " + std::to_string(chunks_) + " is malformed: " + error;
    } else {
      entries_.insert(entries_.end(), std::make_move_iterator(chunk.entries.begin()),
                      std::make_move_iterator(chunk.entries.end()));
      complete_ = chunk.last;
    }
  }
  changed_.notify_all();
  return S_OK;
}

Result EnumerationReceiver::GetObjectId(UUID& objectId) {
  objectId = server::DirectoryObjectId();
  return S_OK;
}

Result EnumerationReceiver::OnDataReady(UUID /*connectionId*/, UUID /*messageType*/,
                                        IDataStream* /*payload*/) {
  return S_OK;
}

Result EnumerationReceiver::OnEvent(const UUID& connectionId, uint32_t event) {
  if (event != ConnectionClosed) return S_OK;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_.insert(connectionId);
  }
  changed_.notify_all();
  return S_OK;
}

}  // namespace quorvel::halvoren::client
