#pragma once

#include <string>
#include <vector>

#include "DataStream.h"
#include "DisplayEntry.h"

namespace quorvel::halvoren::client {

using server::DisplayEntry;

// One chunk of a display enumeration, as the directory pushes it to a client's callback
// connection: an optional extended header (marker and version), a count of at most 1000,
// that many entries and the flag of the last chunk. Entries carry no update time, so their
// lastUpdateTime stays 0.
struct EnumerationChunk {
  bool extendedHeader = false;
  std::vector<DisplayEntry> entries;
  bool last = false;

  // Reads one chunk from the stream's read position to its end. extended: whether the
  // enumeration asked for extended entries (only those carry the header and the extension
  // field; an empty table is answered without the header either way). Anything that does
  // not fit the layout exactly (a field cut short, a string longer than what is left, a
  // count above 1000, an unknown header version, bytes after the last flag) makes it
  // answer false with the reason in error, and the chunk is then of no use.
  static bool Parse(IDataStream& stream, bool extended, EnumerationChunk& chunk,
                    std::string& error);
};

}  // namespace quorvel::halvoren::client
