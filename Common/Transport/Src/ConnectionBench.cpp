// Frames per second of 100-byte frames over one connection and over 16 connections, and
// megabytes per second of 1 MiB frames, plain and TLS, between Connections on loopback.
// The time runs from the first Write until the receiving side has handed the last frame up.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Connection.h"
#include "DataStream.h"
#include "TestCertificate.h"
#include "TestSockets.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

const UUID kType(0x7a49fb65, 0x09ab, 0x11de, 0x8c300800200c9a66ull);

// Counts what arrives; nothing is kept.
class CountingSink : public INotificationSink, public IRefCountImpl {
 public:
  Result OnDataReady(const UUID&, const UUID&, IDataStream*) override {
    received_.fetch_add(1);
    return S_OK;
  }
  Result OnEvent(const UUID&, uint32_t) override { return S_OK; }
  uint64_t Received() const { return received_.load(); }

 private:
  ~CountingSink() override = default;
  std::atomic<uint64_t> received_{0};
};

class NoOwner : public IConnectionOwner {
 public:
  virtual ~NoOwner() = default;
  Result AddConnection(Connection*) override { return S_OK; }
  Result DeleteConnection(const UUID&) override { return S_OK; }
};

// Pairs of connections on loopback; frames go from each pair's accepting end to its
// connecting end.
class Rig {
 public:
  Rig(int pairs, bool tls) {
    if (tls) {
      serverTls_ = test::MakeTls12ServerContext();
      clientTls_ = test::MakeTls12ClientContext();
    }
    for (int i = 0; i < pairs; ++i) Join();
  }

  // Writes count frames of the body, spread over the pairs, and waits until all arrived.
  void Send(IDataStream* body, int count) {
    const uint64_t target = sink_->Received() + static_cast<uint64_t>(count);
    IDataStream* const streams[] = {body};
    for (int i = 0; i < count; ++i) {
      Connection& sender = *senders_[static_cast<size_t>(i) % senders_.size()];
      if (sender.WriteAndWait(sender.ConnectionId(), kType, streams, 1, 0) != S_OK) {
        throw std::runtime_error("write failed");
      }
    }
    if (!test::WaitUntil([&] { return sink_->Received() >= target; }, std::chrono::minutes(2))) {
      throw std::runtime_error("frames did not arrive");
    }
  }

 private:
  void Join() {
    test::LoopbackListener listener;
    RefPtr<Connection> sender(new Connection(&owner_, nullptr, true, true));
    auto accepting = std::async(std::launch::async, [&] {
      test::ScopedSocket socket = listener.Accept();
      return sender->Initialize(socket.release(), serverTls_.get(), serverTls_ != nullptr);
    });
    RefPtr<Connection> receiver(new Connection(&owner_, sink_.get(), true, true));
    UUID unused;
    if (receiver->Initialize(0x7f000001, listener.port(), unused, 5000, clientTls_.get()) != S_OK ||
        accepting.get() != S_OK) {
      throw std::runtime_error("connections did not open");
    }
    senders_.push_back(std::move(sender));
    receivers_.push_back(std::move(receiver));
  }

  NoOwner owner_;
  RefPtr<CountingSink> sink_{new CountingSink()};
  test::SslContextPtr serverTls_;
  test::SslContextPtr clientTls_;
  std::vector<RefPtr<Connection>> senders_;
  std::vector<RefPtr<Connection>> receivers_;
};

RefPtr<IDataStream> Body(size_t size) {
  RefPtr<IDataStream> body;
  CreateNetworkDataStream(body);
  const std::string bytes(size, 'b');
  body->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return body;
}

// Arguments: number of connections, TLS (0 or 1).
void BM_SmallFrames(benchmark::State& state) {
  constexpr int kFramesPerIteration = 2000;
  Rig rig(static_cast<int>(state.range(0)), state.range(1) != 0);
  RefPtr<IDataStream> body = Body(100);
  for (auto _ : state) rig.Send(body.get(), kFramesPerIteration);
  state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
}
BENCHMARK(BM_SmallFrames)
    ->ArgNames({"connections", "tls"})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Argument: TLS (0 or 1).
void BM_LargeFrames(benchmark::State& state) {
  constexpr int kFramesPerIteration = 16;
  constexpr size_t kFrameSize = 1024 * 1024;
  Rig rig(1, state.range(0) != 0);
  RefPtr<IDataStream> body = Body(kFrameSize);
  for (auto _ : state) rig.Send(body.get(), kFramesPerIteration);
  state.SetBytesProcessed(state.iterations() * kFramesPerIteration * static_cast<int64_t>(kFrameSize));
}
BENCHMARK(BM_LargeFrames)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel
