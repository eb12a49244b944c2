#pragma once

#include <cstdint>

#include "DataStream.h"
#include "Result.h"

namespace quorvel {

// In-process pointers carried through a data stream between threads of this process, such
// as a queued operation's arguments. A pointer travels as its own raw bytes, 8 of them; it
// means nothing outside this process and never goes on the wire.
constexpr uint32_t kStreamPointerSize = 8;
static_assert(sizeof(void*) == kStreamPointerSize, "stream pointers are 8 bytes");

// Appends the pointer's bytes. The result of the stream's WriteBytes.
Result WritePointer(IDataStream& stream, const void* pointer);

// Reads a pointer written by WritePointer. E_FAILED, with pointer left unchanged, unless
// exactly kStreamPointerSize bytes could be read.
Result ReadPointer(IDataStream& stream, void*& pointer);

// The typed form: T must be the type the pointer had when it was written.
template <class T>
Result ReadPointer(IDataStream& stream, T*& pointer) {
  void* raw = nullptr;
  const Result result = ReadPointer(stream, raw);
  if (Succeeded(result)) pointer = static_cast<T*>(raw);
  return result;
}

}  // namespace quorvel
