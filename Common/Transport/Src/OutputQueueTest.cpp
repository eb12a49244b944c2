#include "OutputQueue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel::test {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// The connection's side of the queue: counts what it is told.
class CountingOwner final : public OutputQueue::IOwner {
 public:
  virtual ~CountingOwner() = default;
  void InterestChangedInLoop() override { changedInLoop.fetch_add(1); }
  void PostInterestChange() override { posted.fetch_add(1); }
  void CallAtTurnEndInLoop() override { turnEnds.fetch_add(1); }

  std::atomic<int> changedInLoop{0};
  std::atomic<int> posted{0};
  std::atomic<int> turnEnds{0};
};

// A queue on one end of a loopback connection whose other end reads only when told to. The
// test stands in for the loop.
class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketPair pair = ConnectedLoopbackPair();
    ASSERT_TRUE(io_.Attach(pair.accepted.release()));
    peer_ = std::move(pair.connecting);
    queue_.SetOnLoop(true);
  }

  // Whatever the socket takes, written around the queue, so that the queue's next bytes wait.
  void FillSocket() {
    const std::string block(64 * 1024, 'f');
    while (::send(io_.Socket(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  // Reads up to size bytes that have arrived at the peer.
  void PeerReads(size_t size) {
    std::string buffer(size, '\0');
    ::recv(peer_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  }
  bool SendInLoop(size_t size) {
    const std::string frame(size, 'q');
    uint64_t sentOfFrame = 0;
    return queue_.SendInLoop(&frame, 1, sentOfFrame);
  }

  ConnectionIo io_;
  ScopedSocket peer_;
  CountingOwner owner_;
  OutputQueue queue_{io_, owner_};
};

// While a backlog drains, the bytes that left are given back as they go, not only once the
// buffer is empty: the buffer never holds much more than twice what still waits.
TEST_F(OutputQueueTest, SentBytesAreGivenBackWhileABacklogDrains) {
  FillSocket();
  ASSERT_TRUE(SendInLoop(4 * kMiB));
  // The socket may take a little more as its buffers grow; most of the frame waits.
  ASSERT_GE(queue_.Unsent(), 2 * kMiB);
  ASSERT_TRUE(WaitUntil([&] {
    PeerReads(16 * 1024);
    EXPECT_TRUE(queue_.FlushInLoop());
    return queue_.Unsent() < kMiB / 4;
  }));
  ASSERT_GT(queue_.Unsent(), 0u);
  EXPECT_LE(queue_.BufferedBytes(), 2 * queue_.Unsent() + 64 * 1024);
}

// A peer that does not read its replies stops being read once a mebibyte waits for it, and is
// read again only once a quarter of that is left, so that a slow reader is not switched off and
// on at every reply.
TEST_F(OutputQueueTest, ReadingPausesAtTheHighMarkAndResumesAtTheLowOne) {
  FillSocket();
  constexpr size_t kReply = 64 * 1024;
  while (queue_.Unsent() + kReply < OutputQueue::kHighWaterBytes) {
    ASSERT_TRUE(SendInLoop(kReply));
    ASSERT_TRUE(queue_.WantedInterest().reads);
  }
  const int changedBefore = owner_.changedInLoop.load();
  ASSERT_TRUE(SendInLoop(kReply));
  EXPECT_FALSE(queue_.WantedInterest().reads);
  EXPECT_TRUE(queue_.WantedInterest().room);
  EXPECT_GT(owner_.changedInLoop.load(), changedBefore);

  bool resumedTooEarly = false;
  ASSERT_TRUE(WaitUntil([&] {
    PeerReads(16 * 1024);
    EXPECT_TRUE(queue_.FlushInLoop());
    const bool reads = queue_.WantedInterest().reads;
    if (reads && queue_.Unsent() > OutputQueue::kLowWaterBytes) resumedTooEarly = true;
    return reads;
  }));
  EXPECT_FALSE(resumedTooEarly);
  EXPECT_LE(queue_.Unsent(), OutputQueue::kLowWaterBytes);
}

// A frame that would leave more than the last-resort bound waiting is refused whole.
TEST_F(OutputQueueTest, AFrameBeyondTheBufferBoundIsRefused) {
  FillSocket();
  ASSERT_TRUE(SendInLoop(64 * kMiB));
  const size_t waiting = queue_.Unsent();
  const std::string frame(OutputQueue::kMaxBufferedBytes - waiting + 1, 'q');
  uint64_t sentOfFrame = 1;
  errno = 0;
  EXPECT_FALSE(queue_.SendInLoop(&frame, 1, sentOfFrame));
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(sentOfFrame, 0u);
  EXPECT_EQ(queue_.Unsent(), waiting);
}

}  // namespace
}  // namespace quorvel::test
