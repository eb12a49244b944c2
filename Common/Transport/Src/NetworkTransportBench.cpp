// What a server transport costs: how fast its listener admits connections, and what open
// connections cost while they are idle.

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NetworkTransportImpl.h"
#include "TestCertificate.h"
#include "TestSockets.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace quorvel {
namespace {

// One client's whole visit: connect, receive the handshake, run TLS when announced, leave.
bool Visit(uint16_t port, SSL_CTX* clientContext) {
  test::ScopedSocket socket = test::ConnectToLoopback(port);
  if (!socket) return false;
  const std::string handshake = test::ReceiveBytes(socket.get(), wire::kHandshakeSize);
  if (handshake.size() != wire::kHandshakeSize) return false;
  if (handshake[48] == 0) return true;
  SSL* session = SSL_new(clientContext);
  SSL_set_fd(session, socket.get());
  const bool secured = SSL_connect(session) == 1;
  if (secured) SSL_shutdown(session);
  SSL_free(session);
  return secured;
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& value) { return value.tv_sec + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Shared by the client threads of one run; made by thread 0 before the timed loop.
RefPtr<NetworkTransportImpl> acceptServer;
test::SslContextPtr acceptClientContext;
std::atomic<uint16_t> acceptPort{0};

// Connections admitted per second while 4 clients connect, take the handshake (and the TLS
// handshake for tls:1) and leave, one after another.
void BM_AcceptConnections(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  if (state.thread_index() == 0) {
    const test::TestCertificate& certificate = test::SharedTestCertificate();
    const TlsSettings settings{true, "", certificate.certificatePem, certificate.privateKeyPem};
    acceptServer.reset(new NetworkTransportImpl(0, test::FreeTcpPort(), true, true, &settings));
    acceptServer->Initialize(true, true);
    acceptServer->SetEncryptionEnabled(tls);
    acceptClientContext = test::MakeTls12ClientContext();
    acceptPort.store(acceptServer->Port());
  }
  int64_t failures = 0;
  for (auto _ : state) {
    if (!Visit(acceptPort.load(), acceptClientContext.get())) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
  if (state.thread_index() == 0) {
    acceptServer.reset();
    acceptClientContext.reset();
  }
}
BENCHMARK(BM_AcceptConnections)->ArgName("tls")->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

// The idle cost of 1000 open connections on a server transport: threads, resident memory and
// processor time while nothing is sent (the clients are plain sockets of this process).
void BM_IdleConnections(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  RefPtr<NetworkTransportImpl> server(
      new NetworkTransportImpl(0, test::FreeTcpPort(), true, true, nullptr));
  server->Initialize(true, true);
  const int threadsBefore = test::ThreadCount();
  const int64_t residentBefore = test::ResidentKiB();

  std::vector<test::ScopedSocket> clients;
  clients.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    clients.push_back(test::ConnectToLoopback(server->Port()));
    test::ReceiveBytes(clients.back().get(), wire::kHandshakeSize);
  }
  uint32_t open = 0;
  test::WaitUntil([&] { return server->GetStatistics(open) == S_OK && open == count; },
                  std::chrono::seconds(60));
  const int threadsAdded = test::ThreadCount() - threadsBefore;
  const int64_t residentAdded = test::ResidentKiB() - residentBefore;

  double cpuPercent = 0;
  for (auto _ : state) {
    // The measurement is the idle interval itself.
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpuPercent = 100.0 * (ProcessCpuSeconds() - cpuBefore) / elapsed.count();
  }
  state.counters["open"] = open;
  state.counters["threads_added"] = threadsAdded;
  state.counters["resident_KiB_added"] = static_cast<double>(residentAdded);
  state.counters["resident_KiB_per_connection"] =
      static_cast<double>(residentAdded) / static_cast<double>(count);
  state.counters["idle_cpu_percent"] = cpuPercent;
  clients.clear();
  server->Finalize();
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// TLS clients that connect and say nothing (range(0) of them, holding their handshakes open)
// in front of one that visits: the time of each whole visit (connect, handshake bytes, TLS
// handshake, leave) and the threads the silent ones added to the server.
void BM_VisitBehindSilentTlsClients(benchmark::State& state) {
  const auto silentCount = static_cast<size_t>(state.range(0));
  const test::TestCertificate& certificate = test::SharedTestCertificate();
  const TlsSettings settings{true, "", certificate.certificatePem, certificate.privateKeyPem};
  RefPtr<NetworkTransportImpl> server(
      new NetworkTransportImpl(0, test::FreeTcpPort(), true, true, &settings));
  server->Initialize(true, true);
  server->SetEncryptionEnabled(true);
  const test::SslContextPtr clientContext = test::MakeTls12ClientContext();
  // The loops and the first session exist before the count is taken.
  Visit(server->Port(), clientContext.get());
  const int threadsBefore = test::ThreadCount();

  std::vector<test::ScopedSocket> silent;
  silent.reserve(silentCount);
  for (size_t index = 0; index < silentCount; ++index) {
    silent.push_back(test::ConnectToLoopback(server->Port()));
    test::ReceiveBytes(silent.back().get(), wire::kHandshakeSize);
  }
  const int threadsAdded = test::ThreadCount() - threadsBefore;

  int64_t failures = 0;
  double slowestMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Visit(server->Port(), clientContext.get())) ++failures;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    slowestMs = std::max(slowestMs, took.count());
  }
  state.counters["silent_threads_added"] = threadsAdded;
  state.counters["slowest_visit_ms"] = slowestMs;
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
  silent.clear();
  server->Finalize();
}
BENCHMARK(BM_VisitBehindSilentTlsClients)->Arg(500)->Iterations(200)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
