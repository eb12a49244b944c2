/*
 * Builds the bytes of one outgoing frame, checks its size first and logs a failed send. Measure
 * sums the streams' unread bytes and rejects a body above wire::kMaxMessageSize; the binary
 * constructor then writes the header and copies those bytes. A body up to kSingleSendLimit goes
 * into one string; a larger one becomes a header piece followed by one piece per stream. A
 * thread-local flag lends each thread's reused string to one live frame at a time; a frame made
 * while it is lent uses its own string.
 */
#include "OutgoingFrame.h"

#include "NetworkDataStream.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
// Bytes from the stream's read position to its end, without copying them.
uint64_t RemainingLength(IDataStream& stream) {
  uint32_t size = 0;
  uint32_t position = 0;
  stream.GetSize(size);
  stream.GetPosition(position);
  // A position past the size answers 0 rather than wrapping around.
  return size > position ? size - position : 0;
}

}  // namespace

thread_local bool OutgoingFrame::keptInUse_ = false;

Result OutgoingFrame::Measure(const CodeLocation& qMethod, IDataStream* const* streams,
                              uint32_t count, uint64_t& bodyLength) {
  bodyLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // With count 0 the null checks never run, and the answer is a length of 0 with S_OK.
    if (streams == nullptr || streams[i] == nullptr) {
      return QRESULT(E_INVALIDPOINTER, "Invalid Pointer");
    }
    bodyLength += RemainingLength(*streams[i]);
  }
  if (bodyLength > wire::kMaxMessageSize) {
    return QRESULT(E_FAILED, "Message exceeded max message size.");
  }
  return S_OK;
}

Result OutgoingFrame::Failed(const CodeLocation& qMethod, const UUID& logId, uint64_t sentOfFrame,
                             int error) {
  const std::string id = logId.ToString();
  // A failure before the whole header left is logged twice: once as a header failure, then as the
  // general write failure.
  if (sentOfFrame < wire::kFrameHeaderSize) {
    QLOG_SEVERE("Socket write failure while sending header - Connection ID - %s socket error = %d",
                id.c_str(), error);
  }
  QLOG_SEVERE("Socket write failure - Connection ID - %s socket error = %d", id.c_str(), error);
  return E_WRITEFAILED;
}

OutgoingFrame::OutgoingFrame(const UUID& messageType, uint64_t bodyLength,
                             IDataStream* const* streams, uint32_t count)
    : kept_(!keptInUse_) {
  if (kept_) keptInUse_ = true;
  const bool whole = bodyLength <= kSingleSendLimit;
  std::string& head = Whole();
  // The kept string still holds the thread's previous frame; clear keeps its capacity for reuse.
  head.clear();
  head.reserve(wire::kFrameHeaderSize + (whole ? bodyLength : 0));
  wire::AppendFrameHeader(messageType, static_cast<uint32_t>(bodyLength), head);
  std::string scratch;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view bytes = UnreadBytes(*streams[i], scratch);
    if (whole) {
      head.append(bytes);
      continue;
    }
    // For a large frame the header moves in as piece 0 on the first stream; with count 0, large_
    // stays empty and Pieces answers the header alone.
    if (large_.empty()) large_.push_back(std::move(head));
    large_.emplace_back(bytes);
  }
}

OutgoingFrame::OutgoingFrame(std::string_view prefix, IDataStream& text) : kept_(!keptInUse_) {
  if (kept_) keptInUse_ = true;
  std::string& frame = Whole();
  frame.assign(prefix);
  std::string scratch;
  frame += UnreadBytes(text, scratch);
}

OutgoingFrame::~OutgoingFrame() {
  // Only the frame that took the kept string gives it back.
  if (kept_) keptInUse_ = false;
}

std::string& OutgoingFrame::Kept() {
  thread_local std::string kept;
  return kept;
}

}  // namespace quorvel
