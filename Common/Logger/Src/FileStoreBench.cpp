#include <benchmark/benchmark.h>

#include <string>

#include "FileStore.h"
#include "TestSupport.h"

namespace quorvel {
namespace {

// One typical line (about 150 bytes) through the store to disk, rotation at the service's 10 MiB.
void BM_FileStoreWrite(benchmark::State& state) {
  test::TempDir dir;
  RefPtr<FileStore> store = MakeRef<FileStore>("Bench", dir.path(), 0xA00000, 0);
  const std::string text = "RETURN Result: 0x0 - connection 7a49fb65-09ab-11de-8c30-0800200c9a66 ready";
  for (auto _ : state) {
    store->Write(LevelSpew, "Common/Transport/Src/NetworkTransportImpl",
                 "quorvel::NetworkTransportImpl::Connection::Open", 0, 1234, 321, text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileStoreWrite);
BENCHMARK(BM_FileStoreWrite)->Threads(2);

}  // namespace
}  // namespace quorvel
