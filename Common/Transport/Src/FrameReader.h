#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uuid.h"
#include "WireFormat.h"

namespace quorvel {

// Cuts the received byte stream of one connection into binary frames or text frames.
//
// The reader receives straight into ReceiveSpace(), reports the count with Commit(), then
// calls Advance() until it answers NeedMore. Bytes before a frame's magic (or a text frame's
// prefix) are dropped: exactly the bytes a one-byte-at-a-time scan would drop, so the same
// frames are found. Memory follows what actually arrived: a frame that announces 100 MiB and
// brings nothing costs nothing, and a large body is received directly into its buffer.
//
// Not thread-safe: one reading thread owns it; State() may be read from any thread.
class FrameReader {
 public:
  enum class Mode { BinaryFrames, TextFrames };
  // Binary read states, as the connection reports them in its log lines.
  enum ReadState : uint32_t {
    MESSAGE_HEADER_READ = 0,
    MESSAGE_TYPE_READ = 1,
    MESSAGE_BODY_READ = 2,
    MESSAGE_COMPLETE = 3,
  };
  enum class Step {
    NeedMore,      // nothing more can be made of the bytes received so far
    HeaderFound,   // a binary frame's magic and acceptable length were taken
    MessageReady,  // MessageType() and Message() hold a complete message
  };

  explicit FrameReader(Mode mode);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where the next receive should put its bytes; never empty. It never reaches past the end
  // of a large body being received, so no byte of the next frame lands in a body buffer.
  // When the body buffer cannot grow, the frame is abandoned (logged) and its remaining
  // bytes are scanned as noise.
  std::span<uint8_t> ReceiveSpace();
  // Records that count bytes were received into the span last given by ReceiveSpace.
  void Commit(size_t count);
  // Gives the buffers beyond a small receive buffer back when no byte waits and no frame is
  // under way, so that an idle connection holds little; ReceiveSpace makes them again.
  void ReleaseIdleMemory();
  // Whether it holds more than the small receive buffer.
  bool HoldsLargeBuffers() const;
  // Moves the parse forward over the bytes committed so far.
  Step Advance();
  // The message after Advance answered MessageReady, valid until the next call of any
  // other method. Binary frames: the frame's type and body. Text frames: the nil type and
  // the text including its ';'.
  const UUID& MessageType() const { return messageType_; }
  std::string_view Message() const;

  uint32_t State() const { return state_.load(std::memory_order_relaxed); }
  // Length announced by the frame being read.
  uint32_t BodyLength() const { return bodyLength_; }

 private:
  size_t Buffered() const { return end_ - start_; }
  const uint8_t* Data() const { return buffer_.get() + start_; }
  void Consume(size_t count) { start_ += count; }
  // Drops the bytes before the first place where the pattern starts (or where the buffered
  // tail is the beginning of it). True when a complete pattern starts at the read position.
  bool SeekPattern(const uint8_t* pattern, size_t size, bool ignoreCase);
  Step AdvanceBinary();
  Step AdvanceText();
  bool TakeHeader();
  bool TakeType();
  void TakeBufferedBody();
  // Makes room for more of the body; false (frame abandoned) when memory runs out.
  bool GrowBody();
  // Room in the body buffer up to the end of the body.
  size_t BodyRoom() const { return std::min<size_t>(bodyCapacity_, bodyLength_) - bodyReceived_; }
  void ResetFrame();

  const Mode mode_;
  // Moves the unparsed bytes into a new buffer of that size.
  void Reallocate(size_t size);

  // Received bytes not yet parsed: [start_, end_). Made on demand, left uninitialised.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  // The last receive filled the buffer to its end.
  bool filledLast_ = false;
  size_t start_ = 0;
  size_t end_ = 0;
  // The binary frame being read. Written by the reading thread only and read elsewhere for a
  // log line alone, so no store needs ordering: a plain store, not a fence on every step of
  // every frame.
  void SetState(uint32_t state) { state_.store(state, std::memory_order_relaxed); }
  std::atomic<uint32_t> state_{MESSAGE_HEADER_READ};
  uint32_t bodyLength_ = 0;
  UUID messageType_;
  // Grows as the body arrives; left uninitialised, every byte is written before it is read.
  std::unique_ptr<uint8_t[]> body_;
  size_t bodyCapacity_ = 0;
  size_t bodyReceived_ = 0;
  // Receives since the last ReceiveSpace went directly into body_.
  bool receivingIntoBody_ = false;
  // The text frame being read: its prefix is taken, its text is at the read position.
  bool textOpen_ = false;
  std::string text_;
};

}  // namespace quorvel
