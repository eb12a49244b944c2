/*
 * Exercises NotificationThread with two recording sinks. Messages must reach every sink at once on
 * the caller's thread with the shared payload, while events must arrive later on the single
 * notification thread in the order raised. The tests also check the rules for duplicate
 * registration, removal, destruction and errors. Each test builds a fresh notifier, and the sinks
 * outlive it by declaration order. RecordingSink can hold the delivering thread in its first call,
 * so a test can raise and remove sinks while a delivery is in progress.
 */
#include "NotificationThread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogStore.h"
#include "Clock.h"
#include "Event.h"
#include "Logger.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::WaitUntil;

// Fixed identifiers; only their equality matters to the tests.
const UUID kConnection("5c6f2f40-1a2b-11ee-8000-0800200c9a66");
const UUID kMessageType("7a49fb65-09ab-11de-8c30-0800200c9a66");

// Returns the current reference count, since Release gives back the lowered value: a payload held
// only by one RefPtr gives 1.
int32_t CountOf(IRefCount* object) {
  object->AddRef();
  return object->Release();
}

struct Delivery {
  enum Kind { DataKind, EventKind } kind;
  UUID connectionId;
  UUID messageType;         // data only
  IDataStream* payload;     // data only; not to be used after the delivery
  uint32_t marker;          // data only: the payload's first byte, read on delivery
  uint32_t event;           // events only
  uint32_t threadId;
};

// A sink that records what it is given and, when asked, holds the delivering thread in its
// first call until the test opens the gate.
class RecordingSink : public ITransport::ITransportNotify, public IRefCountImpl {
 public:
  Result OnDataReady(UUID connectionId, UUID messageType, IDataStream* payload) override {
    // The marker is taken during the call, because the payload pointer may not be used later.
    Record({Delivery::DataKind, connectionId, messageType, payload, PayloadMarker(payload), 0,
            CurrentThreadId()});
    return S_OK;
  }
  Result OnEvent(const UUID& connectionId, uint32_t event) override {
    Record({Delivery::EventKind, connectionId, UUID(), nullptr, 0, event, CurrentThreadId()});
    return E_FAILED;  // ignored by the transport
  }

  void HoldFirstCall() { holding_ = true; }
  bool WaitEntered() { return entered_.Wait(10000); }
  void OpenGate() { gate_.Set(); }

  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deliveries_;
  }
  size_t Count() const { return Deliveries().size(); }
  // Event numbers and the payload marker (1000 + first byte) in the order received.
  std::vector<uint32_t> Sequence() const {
    std::vector<uint32_t> sequence;
    for (const Delivery& d : Deliveries()) {
      // An event 9 gives 9 and a payload whose first byte is 3 gives 1003, so a single vector
      // shows how messages and events interleave.
      sequence.push_back(d.kind == Delivery::EventKind ? d.event : 1000 + d.marker);
    }
    return sequence;
  }

 protected:
  ~RecordingSink() override = default;

 private:

  // Reads without moving the read position: other sinks share the stream.
  static uint32_t PayloadMarker(IDataStream* payload) {
    std::string bytes;
    uint32_t length = 0;
    payload->GetRemaining(bytes, length);
    // An empty payload gives 0.
    return length == 0 ? 0 : static_cast<uint8_t>(bytes[0]);
  }

  void Record(const Delivery& delivery) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Stored before any hold, so Count already includes the held call.
      deliveries_.push_back(delivery);
    }
    if (holding_) {
      // Cleared before signalling, so only the first call is held and later calls pass straight
      // through.
      holding_ = false;
      entered_.Set();
      // The delivering thread waits here, up to the wait limit, until the test opens the gate.
      gate_.Wait(10000);
    }
  }

  mutable std::mutex lock_;
  std::vector<Delivery> deliveries_;
  std::atomic<bool> holding_{false};
  quorvel::Event entered_;
  quorvel::Event gate_{true};
};

// The marker byte comes first, so the first remaining byte identifies the payload.
RefPtr<IDataStream> Payload(uint8_t marker) {
  RefPtr<IDataStream> payload;
  EXPECT_EQ(CreateNetworkDataStream(payload), S_OK);
  payload->WriteUInt8(marker);
  payload->WriteString("payload");
  return payload;
}

class NotificationThreadTest : public ::testing::Test {
 protected:
  void Start() {
    notifier_.reset(new NotificationThread());
    ASSERT_EQ(notifier_->Initialize(), S_OK);
  }
  void StartWithBothSinks() {
    Start();
    ASSERT_EQ(notifier_->AddNotify(first_.get()), S_OK);
    ASSERT_EQ(notifier_->AddNotify(second_.get()), S_OK);
  }

  // Sinks first: the notifier, declared after them, is destroyed before them.
  RefPtr<RecordingSink> first_{new RecordingSink};
  RefPtr<RecordingSink> second_{new RecordingSink};
  RefPtr<NotificationThread> notifier_;
};

TEST_F(NotificationThreadTest, MessageReachesEverySinkOnTheRaisingThreadSharingThePayload) {
  StartWithBothSinks();
  RefPtr<IDataStream> payload = Payload(7);

  // Called on the test thread, so every delivery below must carry this thread's id.
  EXPECT_EQ(notifier_->OnDataReady(kConnection, kMessageType, payload.get()), S_OK);

  // Already delivered when the call returns.
  for (RecordingSink* sink : {first_.get(), second_.get()}) {
    const std::vector<Delivery> deliveries = sink->Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].payload, payload.get());
    EXPECT_EQ(deliveries[0].messageType, kMessageType);
    EXPECT_EQ(deliveries[0].threadId, CurrentThreadId());
  }
  // Back to 1: neither the notifier nor a sink kept a reference to the payload.
  EXPECT_EQ(CountOf(payload.get()), 1);
}

TEST_F(NotificationThreadTest, EventsAreQueuedAndDeliveredOnTheNotificationThread) {
  StartWithBothSinks();

  EXPECT_EQ(notifier_->OnEvent(kConnection, ConnectionClosed), S_OK);
  // Events arrive asynchronously, so the test waits for both sinks.
  ASSERT_TRUE(WaitUntil([&] { return first_->Count() == 1 && second_->Count() == 1; }));
  const Delivery a = first_->Deliveries()[0];
  const Delivery b = second_->Deliveries()[0];
  for (const Delivery& d : {a, b}) {
    EXPECT_EQ(d.kind, Delivery::EventKind);
    EXPECT_EQ(d.connectionId, kConnection);
    EXPECT_EQ(d.event, static_cast<uint32_t>(ConnectionClosed));
    EXPECT_NE(d.threadId, CurrentThreadId());
  }
  EXPECT_EQ(a.threadId, b.threadId) << "both on the one notification thread";
}

TEST_F(NotificationThreadTest, WithoutSinksNothingIsQueued) {
  Start();
  RefPtr<IDataStream> payload = Payload(1);
  // With no sinks, OnEvent queues nothing and OnDataReady finds no published list.
  EXPECT_EQ(notifier_->OnEvent(kConnection, ConnectionOpened), S_OK);
  EXPECT_EQ(notifier_->OnDataReady(kConnection, kMessageType, payload.get()), S_OK);
  EXPECT_EQ(CountOf(payload.get()), 1) << "no delivery holds the payload";

  ASSERT_EQ(notifier_->AddNotify(first_.get()), S_OK);
  ASSERT_EQ(notifier_->OnEvent(kConnection, 5), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return first_->Count() == 1; }));
  // Only the event raised after the sink was added arrives.
  EXPECT_EQ(first_->Sequence(), std::vector<uint32_t>{5});
}

TEST_F(NotificationThreadTest, SinkRegisteredTwiceIsNotifiedOnce) {
  Start();
  ASSERT_EQ(notifier_->AddNotify(first_.get()), S_OK);
  ASSERT_EQ(notifier_->AddNotify(first_.get()), S_OK);
  RefPtr<IDataStream> payload = Payload(3);
  ASSERT_EQ(notifier_->OnDataReady(kConnection, kMessageType, payload.get()), S_OK);
  ASSERT_EQ(notifier_->OnEvent(kConnection, 1), S_OK);
  // Deliveries run in order, so a duplicate would arrive before this last one.
  ASSERT_EQ(notifier_->OnEvent(kConnection, 9), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return first_->Count() >= 3; }));
  // 1003 is the message with marker 3, delivered at once, followed by each of the two events
  // exactly once.
  EXPECT_EQ(first_->Sequence(), (std::vector<uint32_t>{1003, 1, 9}));
}

TEST_F(NotificationThreadTest, EachSinkSeesEventsInTheOrderRaised) {
  StartWithBothSinks();
  // Raised as connections raise them.
  INotificationSink& raiser = *notifier_;
  std::vector<uint32_t> raised;
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(raiser.OnEvent(kConnection, i), S_OK);
    raised.push_back(i);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return first_->Count() == raised.size() && second_->Count() == raised.size();
  }));
  EXPECT_EQ(first_->Sequence(), raised);
  EXPECT_EQ(second_->Sequence(), raised);
}

TEST_F(NotificationThreadTest, RemovedSinkStillReceivesWhatWasQueuedBeforeItsRemoval) {
  StartWithBothSinks();
  // The first event parks the notification thread inside first_, so later raises accumulate in the
  // queue.
  first_->HoldFirstCall();

  ASSERT_EQ(notifier_->OnEvent(kConnection, 1), S_OK);
  ASSERT_TRUE(first_->WaitEntered()) << "the notification thread is now held in the first sink";
  ASSERT_EQ(notifier_->OnEvent(kConnection, 2), S_OK);
  // second_ is removed while events 1 and 2 are already queued for it, and before event 3 is
  // raised.
  ASSERT_EQ(notifier_->RemoveNotify(second_.get()), S_OK);
  ASSERT_EQ(notifier_->RemoveNotify(second_.get()), S_OK) << "an unknown sink is not an error";
  ASSERT_EQ(notifier_->OnEvent(kConnection, 3), S_OK);
  first_->OpenGate();

  ASSERT_TRUE(WaitUntil([&] { return first_->Count() == 3; }));
  EXPECT_EQ(first_->Sequence(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(second_->Sequence(), (std::vector<uint32_t>{1, 2}))
      << "gets the event queued before its removal, not the one raised after";
}

TEST_F(NotificationThreadTest, UnknownDeliveryMethodIsRejected) {
  test::ScopedLogCapture capture(1);
  Start();
  RefPtr<IDataStream> request;
  RefPtr<IDataStream> reply;
  ASSERT_EQ(CreateNetworkDataStream(request), S_OK);
  ASSERT_EQ(CreateNetworkDataStream(reply), S_OK);
  quorvel::Event done;
  // Queues a request under the nil id with method 3, which ExecuteStub rejects; done is set once
  // the request has run.
  ASSERT_EQ(notifier_->Execute(UUID(), 3, request.get(), reply.get(), 0, &done), S_OK);
  // The queue runs only when the thread is woken.
  notifier_->ThreadSignal();
  ASSERT_TRUE(done.Wait(10000));

  const auto lines = capture.store().Matching("Invalid method Id");
  ASSERT_EQ(lines.size(), 1u);
  // This text comes from the failing QRESULT in ExecuteStub.
  EXPECT_EQ(lines[0].text, "RETURN Result: 0x80000000 - Invalid method Id");
  EXPECT_EQ(lines[0].level, LevelSevere);
  EXPECT_EQ(lines[0].function, "quorvel::NetworkTransportImpl::NotificationThread::ExecuteStub");
  EXPECT_EQ(lines[0].source, "Common/Transport/Src/NetworkTransportImpl");
  // The queue also logs the failed execution with its object id and method.
  EXPECT_TRUE(capture.store().Contains(
      "Execution failed object: 00000000-0000-0000-0000-000000000000 method: 3"));
}

TEST_F(NotificationThreadTest, EventsLeftAtDestructionAreDropped) {
  // Never started, so every event raised stays queued.
  notifier_.reset(new NotificationThread());
  ASSERT_EQ(notifier_->AddNotify(first_.get()), S_OK);
  ASSERT_EQ(notifier_->AddNotify(second_.get()), S_OK);
  ASSERT_EQ(notifier_->OnEvent(kConnection, ConnectionOpened), S_OK);
  ASSERT_EQ(notifier_->OnEvent(kConnection, ConnectionClosed), S_OK);

  // Destruction runs both queued deliveries but drops them, so neither sink is called.
  notifier_.reset();
  EXPECT_EQ(first_->Count(), 0u);
  EXPECT_EQ(second_->Count(), 0u);
}

TEST_F(NotificationThreadTest, ArgumentAndLifecycleErrors) {
  Start();
  // Fails because the stub is already registered.
  EXPECT_EQ(notifier_->Initialize(), E_ALREADYINITIALIZED);
  EXPECT_EQ(notifier_->AddNotify(nullptr), E_INVALIDPOINTER);
  EXPECT_EQ(notifier_->OnDataReady(kConnection, kMessageType, nullptr), E_INVALIDPOINTER);
}

}  // namespace
}  // namespace quorvel
