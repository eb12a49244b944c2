// Round trips of a small call (about 90 bytes of arguments, empty reply) through RpcImpl on
// both sides, from one thread over one connection and from 16 threads over 16 connections,
// over the network transport and over the in-process loopback transport. Reports calls per
// second and the p50 and p99 latency of single calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FunctionStubForTest.h"
#include "ITransport.h"
#include "LoopbackTransportForTest.h"
#include "Rpc.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

using test::FunctionStubForTest;
using test::LoopbackTransportForTest;

const UUID kObject(0x0BE4C400u, 0x0001u, 0x0002u, 0x0102030405060708ull);
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kCallTimeoutMs = 10000;
constexpr int kCallsPerIteration = 20000;

using Clock = std::chrono::steady_clock;

// Two transports joined by one connection per calling thread.
struct Link {
  RefPtr<ITransport> client;
  RefPtr<ITransport> server;
  std::vector<UUID> connections;
};

Link LoopbackLink(int connections) {
  auto client = LoopbackTransportForTest::Create();
  auto server = LoopbackTransportForTest::Create();
  Link link{client, server, {}};
  for (int i = 0; i < connections; ++i) {
    link.connections.push_back(LoopbackTransportForTest::Connect(*client, *server));
  }
  return link;
}

// Both transports deliver on their notification threads, as the directory service runs its
// own. No connections when the link cannot be made.
Link NetworkLink(int connections) {
  Link link;
  const uint16_t port = test::FreeTcpPort();
  if (Failed(NetworkTransport::CreateInstance(0, port, link.server)) ||
      Failed(NetworkTransport::CreateInstance(0, 0, link.client)) ||
      Failed(link.server->Initialize(true, true)) || Failed(link.client->Initialize(true, true))) {
    return link;
  }
  for (int i = 0; i < connections; ++i) {
    UUID connection;
    if (Failed(link.client->OpenConnection(kLoopback, port, connection, 5000))) {
      link.connections.clear();
      return link;
    }
    link.connections.push_back(connection);
  }
  return link;
}

// A client and a server remote-call object on a link, with an empty-reply stub on the
// server.
class RoundTripRig {
 public:
  explicit RoundTripRig(Link link) : link_(std::move(link)) {
    CreateRpc(client_);
    CreateRpc(server_);
    client_->Initialize(link_.client.get(), 0);
    server_->Initialize(link_.server.get(), 0);
    auto stub = MakeRef<FunctionStubForTest>(
        kObject, [](const UUID&, uint16_t, IDataStream*, IDataStream*) { return S_OK; });
    server_->AddStub(&kObject, stub.get());
  }
  // The transports stop delivering before the remote-call objects go.
  ~RoundTripRig() {
    for (const RefPtr<ITransport>& transport : {link_.client, link_.server}) {
      if (transport) transport->Finalize();
    }
    client_->Finalize();
    server_->Finalize();
  }
  RoundTripRig(const RoundTripRig&) = delete;
  RoundTripRig& operator=(const RoundTripRig&) = delete;

  size_t Connections() const { return link_.connections.size(); }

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
      const Result result = client_->Execute(&link_.connections[connection], kObject, 1,
                                             arguments.get(), reply.get(), kCallTimeoutMs);
      latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      allOk = allOk && result == S_OK;
    }
    return allOk;
  }

 private:
  Link link_;
  RefPtr<IRpc> client_;
  RefPtr<IRpc> server_;
};

// Arg 0: calling threads, one connection each.
void RunRoundTrips(benchmark::State& state, Link (*makeLink)(int)) {
  const int threads = static_cast<int>(state.range(0));
  const int callsPerThread = kCallsPerIteration / threads;
  RoundTripRig rig(makeLink(threads));
  if (rig.Connections() != static_cast<size_t>(threads)) {
    state.SkipWithError("could not open the connections");
    return;
  }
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
      callers.emplace_back(
          [&, index] { ok[index] = rig.Call(index, callsPerThread, latencies[index]); });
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
  state.counters["p50_us"] = test::Percentile(all, 0.50);
  state.counters["p99_us"] = test::Percentile(all, 0.99);
}

// Over the network transport on 127.0.0.1: what a display host or client sees.
void BM_RoundTripNetwork(benchmark::State& state) { RunRoundTrips(state, NetworkLink); }
BENCHMARK(BM_RoundTripNetwork)->ArgName("threads")->Arg(1)->Arg(16)->UseManualTime()->Iterations(3);

// Over the in-process loopback transport: the remote-call layer and thread hand-offs alone.
void BM_RoundTripLoopback(benchmark::State& state) { RunRoundTrips(state, LoopbackLink); }
BENCHMARK(BM_RoundTripLoopback)->ArgName("threads")->Arg(1)->Arg(16)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace quorvel
