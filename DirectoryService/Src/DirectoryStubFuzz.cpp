// The directory's stub driven through the remote-call layer into a real, running directory:
// pairings, dissolutions, enumerations, seven- and five-field updates, calls of unknown
// methods or with arguments cut short, and connections opening and closing. Each call's
// response must carry its result, and an update that arrived whole must be in the table as sent.
// Input: one operation byte each, followed by that operation's arguments.

#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "DirectoryIds.h"
#include "DirectoryService.h"
#include "DirectoryServiceStub.h"
#include "FuzzInput.h"
#include "Rpc.h"
#include "SynchronousTransportForFuzz.h"
#include "TestSupport.h"

namespace quorvel::test {
namespace {

using halvoren::server::DirectoryObjectId;
using halvoren::server::DirectoryServiceStubImpl;
using halvoren::server::DirectoryTiming;
using halvoren::server::DisplayEntry;
using halvoren::server::HalvorenDirectoryService;
namespace method = halvoren::server;

constexpr size_t kRequestCallIdOffset = 1 + 16 + 2;  // kind, object, method
constexpr size_t kResultOffset = 1 + 16;              // kind, call id
constexpr int kStartAttempts = 10;
// Entries not refreshed for this long are purged by the directory's own thread.
constexpr uint64_t kMaxAgeMs = 1000;

// A few connections of each channel, so that pairings meet each other.
UUID RequestConnection(uint8_t choice) { return UUID(0x1000u + choice % 4, 0, 0, 0); }
UUID CallbackConnection(uint8_t choice) { return UUID(0x2000u + choice % 4, 0, 0, 0); }

struct Update {
  UUID id;
  std::string primaryName;
  std::string secondaryName;
  uint32_t address = 0;
  uint16_t port = 0;
  uint32_t tag = 1;
  std::string extension;
};

// The arguments of an update, written as a display host writes them.
std::string UpdateArguments(const Update& update, bool sevenFields) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  update.id.Serialize(stream.get());
  stream->WriteString(update.primaryName);
  stream->WriteString(update.secondaryName);
  stream->WriteUInt32(update.address);
  stream->WriteUInt16(update.port);
  if (sevenFields) {
    stream->WriteUInt32(update.tag);
    stream->WriteString(update.extension);
  }
  return StreamBytes(*stream);
}

std::string IdArgument(const UUID& id) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  id.Serialize(stream.get());
  return StreamBytes(*stream);
}

// The directory answers each call under the identifier it came with and keeps none, so a
// count serves as well as a generated one, without a clock read and a system call per call.
UUID NextCallId() {
  static uint64_t calls = 0;
  return UUID(0x3000u, 0, 0, ++calls);
}

std::string RequestMessage(uint16_t methodId, const UUID& callId, const std::string& arguments) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteUInt8(0);
  DirectoryObjectId().Serialize(stream.get());
  stream->WriteUInt16(methodId);
  callId.Serialize(stream.get());
  stream->WriteBytes(arguments.data(), static_cast<uint32_t>(arguments.size()));
  return StreamBytes(*stream);
}

// One directory for the whole run: starting one per input would cost two listeners and
// their threads each time. Entries older than a second are purged, so the table (and the
// cost of each enumeration) stays small however long the run.
class DirectoryUnderTest {
 public:
  DirectoryUnderTest() : transport_(new SynchronousTransportForFuzz()) {
    DirectoryTiming timing;
    timing.iterationsPerPurge = 0;
    timing.iterationSleepMs = 50;
    timing.maxAgeMs = kMaxAgeMs;
    // Another program may take a port between the probe and the directory's bind.
    for (int attempt = 0; !directory_ && attempt < kStartAttempts; ++attempt) {
      directory_ = MakeRef<HalvorenDirectoryService>(FreeTcpPortPair(), timing);
      if (Failed(directory_->Initialize())) {
        directory_->Shutdown();
        directory_.reset();
      }
    }
    if (!directory_) {
      std::fprintf(stderr, "the directory did not start\n");
      std::abort();
    }
    CreateRpc(rpc_);
    rpc_->Initialize(transport_.get(), 0);
    RefPtr<DirectoryServiceStubImpl> stub = MakeRef<DirectoryServiceStubImpl>(directory_.get());
    rpc_->AddStub(&DirectoryObjectId(), stub.get());
  }

  void Run(FuzzInput& input) {
    switch (input.Byte() % 8) {
      case 0: {
        const UUID request = RequestConnection(input.Byte());
        const uint8_t choice = input.Byte();
        // Now and then an identifier from the input, possibly cut short.
        const std::string argument =
            choice >= 0xc0 ? input.Bytes(16) : IdArgument(CallbackConnection(choice));
        FUZZ_CHECK(Call(request, method::MethodAddNotify, argument) == S_OK);
        break;
      }
      case 1:
        FUZZ_CHECK(Call(RequestConnection(input.Byte()), method::MethodRemoveNotify,
                        input.ShortBytes(8)) == S_OK);
        break;
      case 2: {
        const Result result = Call(RequestConnection(input.Byte()),
                                   method::MethodRequestEnumeration, input.ShortBytes(3));
        FUZZ_CHECK(result == S_OK || result == E_FAILED);
        break;
      }
      case 3: UpdateDisplay(input, true); break;
      case 4: UpdateDisplay(input, false); break;
      case 5: {
        const uint16_t methodId = input.UInt16();
        const Result result = Call(RequestConnection(input.Byte()), methodId, input.ShortBytes(96));
        const bool known = methodId == method::MethodAddNotify ||
                           methodId == method::MethodRemoveNotify ||
                           methodId == method::MethodRequestEnumeration ||
                           methodId == method::MethodUpdateDisplay;
        if (!known) FUZZ_CHECK(result == S_OK);
        break;
      }
      case 6: {
        const uint8_t choice = input.Byte();
        const UUID connection = choice & 0x80 ? CallbackConnection(choice) : RequestConnection(choice);
        FUZZ_CHECK(directory_->OnEvent(connection, ConnectionClosed) == S_OK);
        break;
      }
      default: {
        const uint8_t choice = input.Byte();
        const uint32_t event = choice & 0x80 ? ConnectionClosed : ConnectionOpened;
        FUZZ_CHECK(directory_->OnCallbackChannelEvent(CallbackConnection(choice), event) == S_OK);
        break;
      }
    }
  }

 private:
  // Delivers one request and answers the result its response carries.
  Result Call(const UUID& connection, uint16_t methodId, const std::string& arguments) {
    ITransport::ITransportNotify& sink = *static_cast<RpcImpl*>(rpc_.get());
    const std::string request = RequestMessage(methodId, NextCallId(), arguments);
    FUZZ_CHECK(sink.OnDataReady(connection, RpcMessageType(), StreamOf(request).get()) == S_OK);
    const auto written = transport_->TakeWritten();
    FUZZ_CHECK(written.size() == 1 && written[0].connectionId == connection);
    const std::string& response = written[0].bytes;
    // Kind, call id, result, a reply length of 0: the directory answers with its result only.
    FUZZ_CHECK(response.size() == kResultOffset + 8 && response[0] == '\2');
    FUZZ_CHECK(response.compare(1, 16, request, kRequestCallIdOffset, 16) == 0);
    FUZZ_CHECK(response.compare(kResultOffset + 4, 4, std::string(4, '\0')) == 0);
    uint32_t result = 0;
    for (size_t i = 0; i < 4; ++i) {
      result |= static_cast<uint32_t>(static_cast<uint8_t>(response[kResultOffset + i])) << (8 * i);
    }
    return static_cast<Result>(result);
  }

  void UpdateDisplay(FuzzInput& input, bool sevenFields) {
    Update update;
    std::string id = input.Bytes(16);
    id.resize(16, '\0');
    RefPtr<IDataStream> idStream = StreamOf(id);
    update.id.Deserialize(idStream.get());
    update.primaryName = input.ShortBytes(48);
    update.secondaryName = input.ShortBytes(48);
    update.address = input.UInt32();
    update.port = input.UInt16();
    if (sevenFields) {
      update.tag = input.UInt32();
      update.extension = input.ShortBytes(48);
    }
    const uint8_t cut = input.Byte();
    std::string arguments = UpdateArguments(update, sevenFields);
    // Now and then the arguments are cut short.
    if (cut >= 0xe0) arguments.resize(arguments.size() * (cut - 0xe0) / 32);
    const uint64_t sentMs = NowUtcMs();
    const Result result = Call(RequestConnection(0), method::MethodUpdateDisplay, arguments);
    if (cut >= 0xe0) return;

    FUZZ_CHECK(result == S_OK);
    DisplayEntry entry;
    if (!directory_->FindDisplay(update.id, entry)) {
      // Purged already, which takes this thread standing still for longer than the purge age
      // since it sent the update (a loaded machine, or the process stopped from outside).
      FUZZ_CHECK(NowUtcMs() - sentMs > kMaxAgeMs);
      return;
    }
    FUZZ_CHECK(entry.primaryName == update.primaryName && entry.secondaryName == update.secondaryName);
    FUZZ_CHECK(entry.address == update.address && entry.port == update.port);
    FUZZ_CHECK(entry.tag == update.tag && entry.extension == update.extension);
  }

  RefPtr<SynchronousTransportForFuzz> transport_;
  RefPtr<IRpc> rpc_;
  RefPtr<HalvorenDirectoryService> directory_;
};

// The directory keeps what an input leaves (entries, pairings, queued enumerations) for the
// inputs after it, so libFuzzer's leak check after each input would take most inputs for
// leaking: each time it scans the whole heap, and it gives up after a thousand, which costs
// the first minutes of every run. LeakSanitizer still checks the whole process when the run
// ends, and a leak there fails the run. Put first, so that a -detect_leaks given on the
// command line still wins.
void TurnOffPerInputLeakCheck(int& argc, char**& argv) {
  static char flag[] = "-detect_leaks=0";
  static std::vector<char*> arguments;
  arguments.assign(argv, argv + argc);
  arguments.insert(arguments.begin() + 1, flag);
  arguments.push_back(nullptr);
  argc = static_cast<int>(arguments.size()) - 1;
  argv = arguments.data();
}

FuzzSeeds Seeds() {
  std::string sevenField;
  sevenField += '\3';
  sevenField += std::string(16, '\x42');
  sevenField += std::string("\x07Lobby 1\x08Screen 2", 17);
  sevenField += std::string("\x0a\0\0\x7f\x50\x1f", 6);  // address, port
  sevenField += std::string("\x2a\0\0\0\x02" "4k\0", 8);    // tag, extension, not cut
  std::string fiveField;
  fiveField += '\4';
  fiveField += std::string(16, '\x43');
  fiveField += std::string("\x04Hall\0", 6);
  fiveField += std::string("\x0a\0\0\x7f\x50\x1f\0", 7);
  const std::string pairAndEnumerate = std::string("\0\1\1", 3) + "\7\1" + std::string("\2\1\1\1", 4);
  return {
      {"seven-field-update", sevenField},
      {"five-field-update", fiveField},
      {"pair-and-enumerate", sevenField + pairAndEnumerate},
      {"close-both-sides", pairAndEnumerate + std::string("\6\1\6\x81", 4)},
  };
}

}  // namespace
}  // namespace quorvel::test

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorvel::test::WriteFuzzSeedsIfAsked(quorvel::test::Seeds());
  quorvel::test::TurnOffPerInputLeakCheck(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept for the whole run, on purpose never destroyed: its threads outlive every input.
  static auto* directory = new quorvel::test::DirectoryUnderTest();
  quorvel::test::FuzzInput input(data, size);
  while (!input.Empty()) directory->Run(input);
  return 0;
}
