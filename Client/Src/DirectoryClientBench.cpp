// What idle directory clients cost the program that holds them: threads and resident memory
// per client, against the service executable started as a child process on free ports.
//
//   quorvel_client_bench --benchmark_filter=IdleClients

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DirectoryClient.h"
#include "TestSupport.h"

namespace quorvel::halvoren::client {
namespace {

DirectoryClient::Options On(uint16_t port) {
  DirectoryClient::Options options;
  options.port = port;
  return options;
}

void BM_IdleClients(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const uint16_t port = quorvel::test::FreeTcpPortTriple();
  quorvel::test::TempDir dataRoot;
  quorvel::test::TempDir output;
  quorvel::test::ChildProcess service(
      VDS_EXECUTABLE, {"-e"},
      std::map<std::string, std::string>{{"PROGRAMDATA", dataRoot.path()},
                                         {"VDS_BASE_PORT", std::to_string(port)}},
      output.path());
  // The first client starts what every client shares; it is not counted.
  DirectoryClient first;
  if (!quorvel::test::WaitUntil([&] { return first.Connect(On(port)).ok(); })) {
    state.SkipWithError("the service did not start");
    return;
  }
  for (auto _ : state) {
    const int threadsBefore = quorvel::test::ThreadCount();
    const int64_t residentBefore = quorvel::test::ResidentKiB();
    std::vector<std::unique_ptr<DirectoryClient>> clients;
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<DirectoryClient>());
      const ClientStatus status = clients.back()->Connect(On(port));
      if (!status.ok()) {
        state.SkipWithError(status.message().c_str());
        return;
      }
    }
    state.counters["threads"] = quorvel::test::ThreadCount();
    state.counters["threadsAdded"] = quorvel::test::ThreadCount() - threadsBefore;
    state.counters["KiBPerClient"] =
        static_cast<double>(quorvel::test::ResidentKiB() - residentBefore) /
        static_cast<double>(count);
    state.PauseTiming();
    clients.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdleClients)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::halvoren::client
