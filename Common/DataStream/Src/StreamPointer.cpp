/*
 * Carries in-process pointers through a data stream as their raw bytes; a read that gets fewer
 * than kStreamPointerSize bytes fails and leaves the caller's pointer untouched.
 */
#include "StreamPointer.h"

namespace quorvel {

Result WritePointer(IDataStream& stream, const void* pointer) {
  return stream.WriteBytes(&pointer, kStreamPointerSize);
}

Result ReadPointer(IDataStream& stream, void*& pointer) {
  void* raw = nullptr;
  uint32_t got = 0;
  const Result result = stream.ReadBytes(&raw, kStreamPointerSize, got);
  if (Failed(result) || got != kStreamPointerSize) return E_FAILED;
  pointer = raw;
  return S_OK;
}

}  // namespace quorvel
