#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DataStream.h"
#include "LogSite.h"
#include "Result.h"
#include "Uuid.h"

namespace quorvel {

// One frame a writer hands to its connection, laid out as the output queue takes it: a small
// frame (one send's worth) whole, in the writing thread's kept string, so that the frames a
// thread writes reuse one allocation; a large one as its header, then each stream's unread
// bytes. The streams keep their read positions.
//
// Thread-safety: an object belongs to the thread that made it.
class OutgoingFrame {
 public:
  // Frames up to this body size leave in one send (one TLS record, one TCP segment when it
  // fits).
  static constexpr uint64_t kSingleSendLimit = 16 * 1024;

  // The body length of a frame of the streams' unread bytes: S_OK, or E_INVALIDPOINTER for a
  // missing stream and E_FAILED for a body above 100 MiB, each logged under the writer's
  // method.
  static Result Measure(const CodeLocation& qMethod, IDataStream* const* streams, uint32_t count,
                        uint64_t& bodyLength);
  // Logs a frame that could not leave whole (error: its errno; sentOfFrame: how many of its
  // bytes left) and answers E_WRITEFAILED.
  static Result Failed(const CodeLocation& qMethod, const UUID& logId, uint64_t sentOfFrame,
                       int error);

  // A binary frame; bodyLength as Measure answered it.
  OutgoingFrame(const UUID& messageType, uint64_t bodyLength, IDataStream* const* streams,
                uint32_t count);
  // A text frame: the prefix, then the stream's unread bytes, whole.
  OutgoingFrame(std::string_view prefix, IDataStream& text);
  ~OutgoingFrame();
  OutgoingFrame(const OutgoingFrame&) = delete;
  OutgoingFrame& operator=(const OutgoingFrame&) = delete;

  const std::string* Pieces() const { return large_.empty() ? &Whole() : large_.data(); }
  size_t Count() const { return large_.empty() ? 1 : large_.size(); }

 private:
  const std::string& Whole() const { return kept_ ? Kept() : own_; }
  std::string& Whole() { return kept_ ? Kept() : own_; }
  static std::string& Kept();

  // A frame written while the thread's kept string is in use (a sink writing from within a
  // failing write's closed event) gets a string of its own.
  static thread_local bool keptInUse_;
  const bool kept_;
  std::string own_;
  std::vector<std::string> large_;
};

}  // namespace quorvel
