#include "FrameReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "DataStream.h"
#include "LogSite.h"
#include "WireFormat.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "Common/Transport/Src/NetworkTransportImpl";

// Room for many small frames per receive, and for any header or text frame whole.
constexpr size_t kBufferSize = 64 * 1024;
// A connection starts with this much, enough for the usual request, and keeps it while idle;
// the full size follows when a receive fills it.
constexpr size_t kSmallBufferSize = 4 * 1024;
// A body at least this far from complete is received straight into its own buffer.
constexpr size_t kDirectBodyThreshold = 16 * 1024;
// First size of a body buffer; it then doubles as bytes arrive, never past the body length.
constexpr size_t kFirstBodyChunk = 64 * 1024;
// Body buffers above this size are given back after their message rather than kept.
constexpr size_t kKeptBodyCapacity = 1024 * 1024;

bool SameBytes(const uint8_t* data, const uint8_t* pattern, size_t size, bool ignoreCase) {
  if (!ignoreCase) return std::memcmp(data, pattern, size) == 0;
  for (size_t i = 0; i < size; ++i) {
    if (std::toupper(data[i]) != pattern[i]) return false;
  }
  return true;
}

}  // namespace

FrameReader::FrameReader(Mode mode) : mode_(mode) {}

void FrameReader::ReleaseIdleMemory() {
  if (Buffered() != 0 || State() != MESSAGE_HEADER_READ || textOpen_) return;
  start_ = end_ = 0;
  if (bufferSize_ > kSmallBufferSize) {
    buffer_.reset();
    bufferSize_ = 0;
  }
  if (bodyCapacity_ > kSmallBufferSize) {
    body_.reset();
    bodyCapacity_ = 0;
  }
  if (text_.capacity() > kSmallBufferSize) std::string().swap(text_);
}

bool FrameReader::HoldsLargeBuffers() const {
  return bufferSize_ > kSmallBufferSize || bodyCapacity_ > kSmallBufferSize ||
         text_.capacity() > kSmallBufferSize;
}

void FrameReader::Reallocate(size_t size) {
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (Buffered() != 0) std::memcpy(grown.get(), Data(), Buffered());
  end_ -= start_;
  start_ = 0;
  buffer_ = std::move(grown);
  bufferSize_ = size;
}

std::span<uint8_t> FrameReader::ReceiveSpace() {
  receivingIntoBody_ = false;
  if (State() == MESSAGE_BODY_READ && Buffered() == 0 &&
      bodyLength_ - bodyReceived_ >= kDirectBodyThreshold && GrowBody()) {
    receivingIntoBody_ = true;
    return {body_.get() + bodyReceived_, BodyRoom()};
  }
  if (!buffer_) {
    Reallocate(kSmallBufferSize);
  } else if (filledLast_ && bufferSize_ < kBufferSize) {
    // The peer sends more than the small buffer takes at once.
    Reallocate(kBufferSize);
  }
  filledLast_ = false;
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == bufferSize_ || start_ > bufferSize_ / 2) {
    std::memmove(buffer_.get(), Data(), Buffered());
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.get() + end_, bufferSize_ - end_};
}

void FrameReader::Commit(size_t count) {
  if (receivingIntoBody_) {
    bodyReceived_ += count;
  } else {
    end_ += count;
    filledLast_ = end_ == bufferSize_;
  }
  receivingIntoBody_ = false;
}

std::string_view FrameReader::Message() const {
  if (mode_ == Mode::TextFrames) return text_;
  return {reinterpret_cast<const char*>(body_.get()), bodyLength_};
}

FrameReader::Step FrameReader::Advance() {
  return mode_ == Mode::BinaryFrames ? AdvanceBinary() : AdvanceText();
}

bool FrameReader::SeekPattern(const uint8_t* pattern, size_t size, bool ignoreCase) {
  const uint8_t* data = Data();
  const size_t buffered = Buffered();
  // A peer that frames its messages puts the next one right where the last ended.
  if (!ignoreCase && buffered >= size && std::memcmp(data, pattern, size) == 0) return true;
  size_t at = 0;
  for (; at < buffered; ++at) {
    if (!ignoreCase) {
      // Only a byte equal to the pattern's first can start it.
      const void* next = std::memchr(data + at, pattern[0], buffered - at);
      if (next == nullptr) {
        at = buffered;
        break;
      }
      at = static_cast<size_t>(static_cast<const uint8_t*>(next) - data);
    }
    const size_t available = std::min(size, buffered - at);
    if (SameBytes(data + at, pattern, available, ignoreCase)) break;
  }
  Consume(at);
  return Buffered() >= size;
}

FrameReader::Step FrameReader::AdvanceBinary() {
  for (;;) {
    switch (State()) {
      case MESSAGE_COMPLETE:
        ResetFrame();
        break;
      case MESSAGE_HEADER_READ:
        if (!TakeHeader()) return Step::NeedMore;
        if (State() == MESSAGE_TYPE_READ) return Step::HeaderFound;
        break;
      case MESSAGE_TYPE_READ:
        if (!TakeType()) return Step::NeedMore;
        break;
      case MESSAGE_BODY_READ:
        TakeBufferedBody();
        if (State() == MESSAGE_BODY_READ) return Step::NeedMore;
        break;
    }
    if (State() == MESSAGE_COMPLETE) return Step::MessageReady;
  }
}

bool FrameReader::TakeHeader() {
  if (!SeekPattern(wire::kFrameMagic, wire::kFrameMagicSize, false)) return false;
  if (Buffered() < wire::kFrameTypeOffset) return false;
  const uint32_t length = wire::FrameBodyLength(Data());
  Consume(wire::kFrameTypeOffset);
  // A longer announced length abandons the frame: what follows is scanned as noise.
  if (length > wire::kMaxMessageSize) return true;
  bodyLength_ = length;
  bodyReceived_ = 0;
  SetState(MESSAGE_TYPE_READ);
  return true;
}

bool FrameReader::TakeType() {
  if (Buffered() < wire::kFrameTypeSize) return false;
  const std::span<const uint8_t, wire::kFrameTypeSize> type(Data(), wire::kFrameTypeSize);
  messageType_.FromStreamBytes(type);
  Consume(wire::kFrameTypeSize);
  SetState(bodyLength_ == 0 ? MESSAGE_COMPLETE : MESSAGE_BODY_READ);
  return true;
}

void FrameReader::TakeBufferedBody() {
  while (bodyReceived_ < bodyLength_ && Buffered() > 0) {
    if (!GrowBody()) return;
    const size_t count = std::min(BodyRoom(), Buffered());
    std::memcpy(body_.get() + bodyReceived_, Data(), count);
    bodyReceived_ += count;
    Consume(count);
  }
  if (bodyReceived_ == bodyLength_) SetState(MESSAGE_COMPLETE);
}

bool FrameReader::GrowBody() {
  if (bodyCapacity_ > bodyReceived_) return true;
  const size_t wanted = std::min<size_t>(bodyLength_, std::max(kFirstBodyChunk, 2 * bodyCapacity_));
  try {
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    if (bodyReceived_ > 0) std::memcpy(grown.get(), body_.get(), bodyReceived_);
    body_ = std::move(grown);
    bodyCapacity_ = wanted;
    return true;
  } catch (const std::bad_alloc&) {
    QUORVEL_METHOD("quorvel::NetworkTransportImpl::Connection::ThreadFunc");
    QLOG_SEVERE("MESSAGE_BODY_READ unable to new memory of size %d", static_cast<int>(wanted));
    ResetFrame();
    return false;
  }
}

void FrameReader::ResetFrame() {
  if (bodyCapacity_ > kKeptBodyCapacity) {
    body_.reset();
    bodyCapacity_ = 0;
  }
  bodyLength_ = 0;
  bodyReceived_ = 0;
  SetState(MESSAGE_HEADER_READ);
}

FrameReader::Step FrameReader::AdvanceText() {
  static constexpr uint8_t kPrefix[] = {'Q', 'R', 'V', 'M', 'S', 'G', ':'};
  for (;;) {
    if (!textOpen_) {
      if (!SeekPattern(kPrefix, wire::kTextPrefixSize, true)) return Step::NeedMore;
      Consume(wire::kTextPrefixSize);
      textOpen_ = true;
    }
    const size_t window = std::min(Buffered(), wire::kMaxTextSize);
    const auto* text = reinterpret_cast<const char*>(Data());
    const void* end = std::memchr(text, wire::kTextTerminator, window);
    if (end != nullptr) {
      const size_t size = static_cast<size_t>(static_cast<const char*>(end) - text) + 1;
      text_.assign(text, size);
      Consume(size);
      textOpen_ = false;
      return Step::MessageReady;
    }
    if (window < wire::kMaxTextSize) return Step::NeedMore;
    // No ';' within the limit: the text is dropped and the scan starts again after it.
    Consume(wire::kMaxTextSize);
    textOpen_ = false;
  }
}

}  // namespace quorvel
