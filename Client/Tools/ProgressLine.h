#pragma once

#include <ostream>
#include <string>

namespace quorvel::halvoren::tools {

// A line of progress that rewrites itself in place on a terminal, and shows nothing when the
// stream is not one (a file, a pipe), so that logs and scripts get only the results.
// Not thread-safe: one thread shows progress.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Show(const std::string& text);
  // Removes the line, leaving the cursor at the start of an empty line.
  void Clear();

 private:
  std::ostream& out_;
  const bool terminal_;
  bool shown_ = false;
};

}  // namespace quorvel::halvoren::tools
