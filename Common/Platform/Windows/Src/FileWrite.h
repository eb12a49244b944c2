#pragma once

#include <string>

namespace quorvel {

// Writes all of the text to a descriptor, carrying on after short writes and interruptions;
// false on the first real error (what was written so far stays written).
bool WriteWhole(int descriptor, const std::string& text);

}  // namespace quorvel
