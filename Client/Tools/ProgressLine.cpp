#include "ProgressLine.h"

namespace quorvel::halvoren::tools {
namespace {

// Carriage return, then erase to the end of the line.
constexpr char kRewind[] = "\r\x1b[K";

}  // namespace

void ProgressLine::Show(const std::string& text) {
  if (!terminal_) return;
  out_ << kRewind << text << std::flush;
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!shown_) return;
  out_ << kRewind << std::flush;
  shown_ = false;
}

}  // namespace quorvel::halvoren::tools
