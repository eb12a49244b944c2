/*
 * Writes a whole string to a descriptor, looping over short writes and retrying interrupted calls.
 */
#include "FileWrite.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel {

bool WriteWhole(int descriptor, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
    if (written < 0) {
      // An interrupted call retries at the same offset.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace quorvel
