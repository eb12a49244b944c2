// The remote-call layer's receiving side: requests (whole, cut short, one-way, to unknown
// objects) into a stub, responses to pending calls, to calls already answered and to calls
// abandoned after their time-out, and messages of other types. Every answer and every
// response written is checked against the message layout.
// Input: one operation byte each, followed by that operation's arguments.

#include <chrono>
#include <string>

#include "FunctionStubForTest.h"
#include "FuzzInput.h"
#include "Rpc.h"
#include "SynchronousTransportForFuzz.h"

namespace quorvel::test {
namespace {

constexpr size_t kRequestHeaderSize = 1 + 16 + 2 + 16;  // kind, object, method, call
constexpr size_t kCallIdOffset = 19;
constexpr size_t kResponseFieldsSize = 4 + 4;  // result, reply length
// An abandoned call waits this long for its response: nothing answers it, and a wait of a
// millisecond would cost more than the rest of an input. Even so a timed wait lasts some
// tens of microseconds (the kernel's timer slack), so there is one such call per input.
constexpr std::chrono::microseconds kAbandonedWait(1);
constexpr int kAbandonedCallsPerInput = 1;
// Calls answered during their own write; a longer wait means a lost answer.
constexpr uint32_t kAnsweredWaitMs = 20000;

const UUID kConnection(0x11111111u, 0x2222u, 0x3333u, 0x4444555566667777ull);
const UUID kStubObject(0xa0a14dd0u, 0xdaadu, 0x11e3u, 0x9c1a0800200c9a66ull);

std::string LittleEndian32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

uint32_t ReadLittleEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

std::string IdBytes(const UUID& id) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  id.Serialize(stream.get());
  return StreamBytes(*stream);
}

const std::string& StubObjectBytes() {
  static const std::string bytes = IdBytes(kStubObject);
  return bytes;
}

// The test stub: reads a count n and up to n bytes, answers them back; an odd n fails.
Result EchoStub(const UUID&, uint16_t, IDataStream* request, IDataStream* reply) {
  uint8_t count = 0;
  if (Failed(request->ReadUInt8(count))) return E_FAILED;
  std::string bytes(count, '\0');
  uint32_t got = 0;
  request->ReadBytes(bytes.data(), count, got);
  reply->WriteBytes(bytes.data(), got);
  return count % 2 == 1 ? E_FAILED : S_OK;
}

// The response a whole request of kind 0 must get.
std::string ExpectedResponse(const std::string& request) {
  Result result = E_NOSTUB;
  std::string reply;
  if (request.compare(1, 16, StubObjectBytes()) == 0) {
    const std::string arguments = request.substr(kRequestHeaderSize);
    result = E_FAILED;
    if (!arguments.empty()) {
      const auto count = static_cast<uint8_t>(arguments[0]);
      result = count % 2 == 1 ? E_FAILED : S_OK;
      if (result == S_OK) reply = arguments.substr(1, count);
    }
  }
  return '\x02' + request.substr(kCallIdOffset, 16) + LittleEndian32(static_cast<uint32_t>(result)) +
         LittleEndian32(static_cast<uint32_t>(reply.size())) + reply;
}

class Session {
 public:
  Session() : transport_(new SynchronousTransportForFuzz()), rpc_(new RpcImpl()) {
    rpc_->Initialize(transport_.get(), 0);
    RefPtr<FunctionStubForTest> stub(new FunctionStubForTest(kStubObject, EchoStub));
    rpc_->AddStub(&kStubObject, stub.get());
  }
  ~Session() { rpc_->Finalize(); }

  void Run(FuzzInput& input) {
    switch (input.Byte() % 5) {
      case 0: Request(input.ShortBytes(256)); break;
      case 1: OtherType(input.ShortBytes(64)); break;
      case 2: AnsweredCall(input); break;
      case 3: AbandonedCall(input.ShortBytes(64)); break;
      default:
        FUZZ_CHECK(Sink().OnEvent(kConnection, input.Byte()) == S_OK);
        break;
    }
  }

 private:
  ITransport::ITransportNotify& Sink() { return *rpc_; }

  Result Deliver(const std::string& bytes, const UUID& type = RpcMessageType()) {
    return Sink().OnDataReady(kConnection, type, StreamOf(bytes).get());
  }

  void Request(const std::string& message) {
    const Result result = Deliver(message);
    const auto written = transport_->TakeWritten();
    if (message.empty()) {
      FUZZ_CHECK(result == E_FAILED && written.empty());
      return;
    }
    const auto kind = static_cast<uint8_t>(message[0]);
    if (kind == 2) {  // a response to no call of ours
      FUZZ_CHECK(result == E_FAILED && written.empty());
      return;
    }
    FUZZ_CHECK(result == S_OK);
    if (kind != 0 || message.size() < kRequestHeaderSize) {
      FUZZ_CHECK(written.empty());
      return;
    }
    FUZZ_CHECK(written.size() == 1);
    FUZZ_CHECK(written[0].connectionId == kConnection);
    FUZZ_CHECK(written[0].bytes == ExpectedResponse(message));
  }

  void OtherType(const std::string& message) {
    const UUID otherType(0x2783ffd1u, 0x7ec7u, 0x11e2u, 0x9e960800200c9a66ull);
    FUZZ_CHECK(Deliver(message, otherType) == S_OK);
    FUZZ_CHECK(transport_->TakeWritten().empty());
  }

  // A call answered while its request is written. A response that does not name the call
  // or is cut short must be dropped; a well-formed one then ends the call, so that no input
  // waits for a time-out here.
  void AnsweredCall(FuzzInput& input) {
    const uint8_t flags = input.Byte();
    const bool namesTheCall = (flags & 1) == 0;
    const bool twice = (flags & 2) != 0;
    const std::string fields = input.ShortBytes(64);
    const std::string arguments = input.ShortBytes(32);
    const bool completes = namesTheCall && fields.size() >= kResponseFieldsSize;
    const std::string emptySuccess(kResponseFieldsSize, '\0');

    transport_->SetWriteHook([&](const SynchronousTransportForFuzz::Written& request) {
      const std::string callId = request.bytes.substr(kCallIdOffset, 16);
      std::string named = callId;
      if (!namesTheCall) named[15] = static_cast<char>(named[15] ^ 0x5a);
      const std::string response = '\x02' + named + fields;
      FUZZ_CHECK(Deliver(response) == (completes ? S_OK : E_FAILED));
      if (twice) FUZZ_CHECK(Deliver(response) == E_FAILED);
      if (!completes) FUZZ_CHECK(Deliver('\x02' + callId + emptySuccess) == S_OK);
    });
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(reply);
    const Result result = rpc_->Execute(&kConnection, kStubObject, 7, StreamOf(arguments).get(),
                                        reply.get(), kAnsweredWaitMs);
    transport_->SetWriteHook(nullptr);
    CheckRequestWritten(arguments);
    const std::string& answer = completes ? fields : emptySuccess;
    const auto remote = static_cast<Result>(ReadLittleEndian32(answer, 0));
    const uint32_t claimed = ReadLittleEndian32(answer, 4);
    FUZZ_CHECK(result == remote);
    FUZZ_CHECK(StreamBytes(*reply) == answer.substr(kResponseFieldsSize, claimed));
  }

  // A call that times out; its response comes later and must leave the reply alone.
  void AbandonedCall(const std::string& fields) {
    if (abandoned_ == kAbandonedCallsPerInput) return;
    ++abandoned_;
    RefPtr<IDataStream> reply;
    CreateNetworkDataStream(reply);
    const Result result = rpc_->ExecuteWithin(&kConnection, kStubObject, 7, StreamOf("").get(),
                                              reply.get(), kAbandonedWait);
    FUZZ_CHECK(result == E_TIMEOUT);
    const auto written = transport_->TakeWritten();
    FUZZ_CHECK(written.size() == 1);
    const std::string callId = written[0].bytes.substr(kCallIdOffset, 16);
    FUZZ_CHECK(Deliver('\x02' + callId + fields) == E_FAILED);
    FUZZ_CHECK(StreamBytes(*reply).empty());
  }

  void CheckRequestWritten(const std::string& arguments) {
    const auto written = transport_->TakeWritten();
    FUZZ_CHECK(written.size() == 1 && written[0].connectionId == kConnection);
    const std::string& request = written[0].bytes;
    FUZZ_CHECK(request.size() == kRequestHeaderSize + arguments.size());
    FUZZ_CHECK(request[0] == '\0' && request.compare(1, 16, StubObjectBytes()) == 0);
    FUZZ_CHECK(request.substr(kRequestHeaderSize) == arguments);
  }

  RefPtr<SynchronousTransportForFuzz> transport_;
  RefPtr<RpcImpl> rpc_;
  int abandoned_ = 0;
};

std::string Request(uint8_t kind, const UUID& object, uint16_t method, const std::string& arguments) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteUInt8(kind);
  object.Serialize(stream.get());
  stream->WriteUInt16(method);
  UUID::Generate().Serialize(stream.get());
  stream->WriteBytes(arguments.data(), static_cast<uint32_t>(arguments.size()));
  return StreamBytes(*stream);
}

// Operation 0 with its length byte, then the message.
std::string RequestOperation(const std::string& message) {
  return std::string(1, '\0') + static_cast<char>(message.size()) + message;
}

FuzzSeeds Seeds() {
  const std::string echo = std::string("\4", 1) + "ping";
  std::string response;
  response += '\2';                            // operation: answered call
  response += '\0';                            // flags: names the call, once
  response += '\x0c';                          // 12 bytes of response fields
  response += std::string("\0\0\0\0\4\0\0\0pong", 12);
  response += '\0';                            // no arguments
  return {
      {"request", RequestOperation(Request(0, kStubObject, 3, echo))},
      {"one-way-request", RequestOperation(Request(1, kStubObject, 3, echo))},
      {"request-to-unknown-object", RequestOperation(Request(0, UUID::Generate(), 1, ""))},
      {"answered-call", response},
      {"abandoned-call", std::string("\3\x0c", 2) + std::string("\0\0\0\0\4\0\0\0late", 12)},
  };
}

}  // namespace
}  // namespace quorvel::test

QUORVEL_FUZZ_SEEDS(quorvel::test::Seeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvel::test::FuzzInput input(data, size);
  quorvel::test::Session session;
  while (!input.Empty()) session.Run(input);
  return 0;
}
