// Round trips of a small call (about 90 bytes of arguments, empty reply) through RpcImpl on
// both sides, from one thread over one connection and from 16 threads over 16 connections.
// Reports calls per second and the p50 and p99 latency of single calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FunctionStubForTest.h"
#include "LoopbackTransportForTest.h"
#include "Rpc.h"

namespace quorvel {
namespace {

using test::FunctionStubForTest;
using test::LoopbackTransportForTest;

const UUID kObject(0x0BE4C400u, 0x0001u, 0x0002u, 0x0102030405060708ull);
constexpr uint32_t kCallTimeoutMs = 10000;
constexpr int kCallsPerIteration = 20000;

using Clock = std::chrono::steady_clock;

// A client and a server remote-call object, joined by one connection per calling thread,
// with an empty-reply stub on the server.
class RoundTripRig {
 public:
  explicit RoundTripRig(int connections) {
    CreateRpc(client_);
    CreateRpc(server_);
    client_->Initialize(clientTransport_.get(), 0);
    server_->Initialize(serverTransport_.get(), 0);
    auto stub = MakeRef<FunctionStubForTest>(
        kObject, [](const UUID&, uint16_t, IDataStream*, IDataStream*) { return S_OK; });
    server_->AddStub(&kObject, stub.get());
    for (int i = 0; i < connections; ++i) {
      connections_.push_back(LoopbackTransportForTest::Connect(*clientTransport_, *serverTransport_));
    }
  }
  ~RoundTripRig() {
    client_->Finalize();
    server_->Finalize();
  }
  RoundTripRig(const RoundTripRig&) = delete;
  RoundTripRig& operator=(const RoundTripRig&) = delete;

  // Makes count calls on the connection; appends each call's latency in microseconds.
  // False if any call failed.
  bool Call(size_t connection, int count, std::vector<double>& latencies) {
    RefPtr<IDataStream> arguments;
    CreateNetworkDataStream(arguments);
    arguments->WriteString(std::string(86, 'x'));  // 90 bytes with its length
    bool allOk = true;
    for (int i = 0; i < count; ++i) {
      RefPtr<IDataStream> reply;
      CreateNetworkDataStream(reply);
      const auto start = Clock::now();
      const Result result = client_->Execute(&connections_[connection], kObject, 1,
                                             arguments.get(), reply.get(), kCallTimeoutMs);
      latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      allOk = allOk && result == S_OK;
    }
    return allOk;
  }

 private:
  RefPtr<LoopbackTransportForTest> clientTransport_ = LoopbackTransportForTest::Create();
  RefPtr<LoopbackTransportForTest> serverTransport_ = LoopbackTransportForTest::Create();
  RefPtr<IRpc> client_;
  RefPtr<IRpc> server_;
  std::vector<UUID> connections_;
};

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
  return values[index];
}

void BM_RoundTripLoopback(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int callsPerThread = kCallsPerIteration / threads;
  RoundTripRig rig(threads);
  std::vector<double> all;
  int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    std::vector<char> ok(static_cast<size_t>(threads), 0);
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      const auto index = static_cast<size_t>(t);
      callers.emplace_back([&, index] { ok[index] = rig.Call(index, callsPerThread, latencies[index]); });
    }
    for (std::thread& caller : callers) caller.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    if (std::count(ok.begin(), ok.end(), 0) != 0) state.SkipWithError("a call failed");
    for (const auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
    calls += static_cast<int64_t>(threads) * callsPerThread;
  }
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
}
BENCHMARK(BM_RoundTripLoopback)->ArgName("threads")->Arg(1)->Arg(16)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace quorvel
