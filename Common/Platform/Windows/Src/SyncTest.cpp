/*
 * Tests the synchronisation wrappers: Event with auto and manual reset, a recursive Mutex with
 * timed locks and unlocks checked against the owner, MutexGuard's early unlock, and
 * CriticalSection re-entry. Each behaviour across threads runs its other side on a short-lived
 * std::thread that is joined before the checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CriticalSection.h"
#include "Event.h"
#include "Mutex.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

TEST(EventTest, AutoResetLetsOneWaitThroughPerSet) {
  Event event(/*manualReset=*/false);
  // Wait(0) polls without blocking; with auto reset, the one wait that sees the event set also
  // clears it.
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event event(/*manualReset=*/true);
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, SetFromAnotherThreadWakesAnUnboundedWait) {
  Event event;
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait());
  setter.join();
}

// A completion event lives on its waiter's stack: once Wait returns, the waiter destroys
// it, even while the setter is still inside Set.
TEST(EventTest, WaiterMayDestroyTheEventAsSoonAsItSeesItSet) {
  // 500 rounds make it likely that some round destroys the event while the setter is still inside
  // Set.
  for (int i = 0; i < 500; ++i) {
    auto event = std::make_unique<Event>();
    Event* target = event.get();
    std::thread setter([target] { target->Set(); });
    EXPECT_TRUE(event->Wait(10000));
    event.reset();
    setter.join();
  }
}

TEST(MutexTest, LockTimesOutWhileAnotherThreadHoldsIt) {
  Mutex mutex;
  Event held(true);
  Event release(true);
  std::thread holder([&] {
    ASSERT_EQ(mutex.Lock(), S_OK);
    held.Set();
    release.Wait();
    mutex.Unlock();
  });
  held.Wait();
  // The holder keeps the lock until release is set, so this 20 ms wait has to time out with
  // E_FAILED.
  EXPECT_EQ(mutex.Lock(20), E_FAILED);
  release.Set();
  holder.join();
  EXPECT_EQ(mutex.Lock(1000), S_OK);
  EXPECT_EQ(mutex.Unlock(), S_OK);
}

// Two locks by the owner need two unlocks, and a third unlock finds nothing held; another thread's
// unlock fails even while the mutex is held.
TEST(MutexTest, IsRecursiveAndRefusesUnlockByNonOwner) {
  Mutex mutex;
  ASSERT_EQ(mutex.Lock(), S_OK);
  ASSERT_EQ(mutex.Lock(0), S_OK);
  Result otherUnlock = S_OK;
  std::thread([&] { otherUnlock = mutex.Unlock(); }).join();
  EXPECT_EQ(otherUnlock, E_FAILED);
  EXPECT_EQ(mutex.Unlock(), S_OK);
  EXPECT_EQ(mutex.Unlock(), S_OK);
  EXPECT_EQ(mutex.Unlock(), E_FAILED);
}

TEST(MutexTest, GuardUnlocksOnlyWhatItHolds) {
  Mutex mutex;
  {
    MutexGuard guard(mutex, 100);
    EXPECT_TRUE(guard.Locked());
    EXPECT_EQ(guard.Unlock(), S_OK);
    EXPECT_EQ(guard.Unlock(), E_FAILED);  // early unlock twice: nothing held the second time
  }
  // Neither the early unlock nor the destructor left the mutex locked or double-unlocked.
  std::atomic<Result> fromOtherThread{E_FAILED};
  // The test is made from another thread, because the recursive mutex would let its owner lock
  // again even if it had been left locked.
  std::thread([&] {
    fromOtherThread = mutex.Lock(0);
    mutex.Unlock();
  }).join();
  EXPECT_EQ(fromOtherThread.load(), S_OK);
}

TEST(CriticalSectionTest, OwnerMayReenterWhileOthersAreKeptOut) {
  CriticalSection section;
  // try_lock runs on a new thread, because the owner itself could always re-enter.
  auto otherThreadEnters = [&] {
    bool entered = false;
    std::thread([&] {
      entered = section.try_lock();
      if (entered) section.unlock();
    }).join();
    return entered;
  };
  {
    CriticalSectionGuard outer(section);
    CriticalSectionGuard inner(section);
    EXPECT_FALSE(otherThreadEnters());
  }
  EXPECT_TRUE(otherThreadEnters());
}

}  // namespace
}  // namespace quorvel
