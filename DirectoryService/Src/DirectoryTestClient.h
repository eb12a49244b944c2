#pragma once

// The directory client of the tests: DirectoryClientForTest that fails the running test when
// it cannot be set up or when a callback it received was not a well-formed chunk.

#include <gtest/gtest.h>

#include "DirectoryClientForTest.h"

namespace quorvel::halvoren::server {

class DirectoryTestClient : public DirectoryClientForTest {
 public:
  explicit DirectoryTestClient(uint16_t basePort, bool extended = false)
      : DirectoryClientForTest(basePort, extended) {
    EXPECT_EQ(Opened(), S_OK);
  }
  ~DirectoryTestClient() { EXPECT_EQ(collector().Faults(), 0u); }
};

}  // namespace quorvel::halvoren::server
