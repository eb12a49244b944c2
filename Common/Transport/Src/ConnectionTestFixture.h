#pragma once

// Shared by the Connection tests: a sink and an owner that record what a connection does,
// raw frames, and a fixture that builds connections on loopback sockets.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingLogStore.h"
#include "Connection.h"
#include "DataStream.h"
#include "ITransport.h"
#include "TestCertificate.h"
#include "TestSockets.h"
#include "TestSupport.h"
#include "WireFormat.h"

namespace quorvel::test {

// Keeps everything a connection hands up. Deliveries can be held at a gate, which makes
// the delivering connection's loop a slow reader.
class RecordingSink : public INotificationSink, public IRefCountImpl {
 public:
  struct Message {
    UUID connectionId;
    UUID type;
    RefPtr<IDataStream> payload;

    std::string Bytes() const {
      std::string bytes;
      uint32_t length = 0;
      payload->GetRemaining(bytes, length);
      return bytes;
    }
  };
  struct Event {
    UUID connectionId;
    uint32_t event;
  };

  Result OnDataReady(const UUID& connectionId, const UUID& messageType,
                     IDataStream* payload) override {
    std::unique_lock<std::mutex> guard(lock_);
    messages_.push_back({connectionId, messageType, RefPtr<IDataStream>::Share(payload)});
    gateChanged_.wait(guard, [&] { return gateOpen_; });
    return S_OK;
  }
  Result OnEvent(const UUID& connectionId, uint32_t event) override {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back({connectionId, event});
    return S_OK;
  }

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  size_t MessageCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_.size();
  }
  size_t ClosedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (const Event& event : events_) count += event.event == ConnectionClosed ? 1 : 0;
    return count;
  }
  bool WaitForMessages(size_t count) {
    return WaitUntil([&] { return MessageCount() >= count; });
  }
  bool WaitForClosed() {
    return WaitUntil([&] { return ClosedCount() >= 1; });
  }
  void SetGate(bool open) {
    std::lock_guard<std::mutex> guard(lock_);
    gateOpen_ = open;
    gateChanged_.notify_all();
  }

 private:
  ~RecordingSink() override = default;

  mutable std::mutex lock_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = true;
  std::vector<Message> messages_;
  std::vector<Event> events_;
};

// Records the owner calls of connections.
class TestOwner : public IConnectionOwner {
 public:
  virtual ~TestOwner() = default;

  Result AddConnection(Connection* connection) override {
    std::lock_guard<std::mutex> guard(lock_);
    added_.push_back(connection->ConnectionId());
    return S_OK;
  }
  Result DeleteConnection(const UUID& connectionId) override {
    std::lock_guard<std::mutex> guard(lock_);
    deleted_.push_back(connectionId);
    return S_OK;
  }
  std::vector<UUID> Added() const {
    std::lock_guard<std::mutex> guard(lock_);
    return added_;
  }
  std::vector<UUID> Deleted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deleted_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<UUID> added_;
  std::vector<UUID> deleted_;
};

// The message type of remote calls, used here as an ordinary type.
inline const UUID kCallType(0x7a49fb65, 0x09ab, 0x11de, 0x8c300800200c9a66ull);

inline std::string LittleEndian32(uint32_t value) {
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

inline std::string TypeBytes(const UUID& type) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  type.Serialize(stream.get());
  std::string bytes;
  uint32_t length = 0;
  stream->GetRemaining(bytes, length);
  return bytes;
}

inline std::string FrameHeaderBytes(const UUID& type, uint32_t length) {
  return std::string("QRVMSG\0", 7) + LittleEndian32(length) + TypeBytes(type);
}

inline std::string FrameBytes(const UUID& type, const std::string& body) {
  return FrameHeaderBytes(type, static_cast<uint32_t>(body.size())) + body;
}

inline std::string HandshakeBytes(const std::string& version, const UUID& id,
                                  const std::string& options) {
  return "QRVTRPT" + version + id.ToString() + options;
}

inline RefPtr<IDataStream> StreamOf(const std::string& bytes) {
  RefPtr<IDataStream> stream;
  CreateNetworkDataStream(stream);
  stream->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return stream;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A connection on the accepted end of a loopback pair, and its peer's socket. With the
  // transport header on, the peer has read the handshake already.
  struct Accepted {
    RefPtr<Connection> connection;
    ScopedSocket peer;
    // The connection's own socket, for looking at its queues.
    int socket = -1;
    std::string handshake;
  };

  // sink: where the connection delivers (sink_ when null).
  Accepted Accept(bool framing = true, bool header = true, uint32_t readWaitMs = 0,
                  INotificationSink* sink = nullptr) {
    SocketPair pair = ConnectedLoopbackPair();
    Accepted accepted;
    accepted.connection = RefPtr<Connection>(
        new Connection(&owner_, sink != nullptr ? sink : sink_.get(), framing, header));
    if (readWaitMs != 0) accepted.connection->SetReadWaitForTesting(readWaitMs);
    accepted.socket = pair.accepted.get();
    EXPECT_EQ(accepted.connection->Initialize(pair.accepted.release(), nullptr, false), S_OK);
    accepted.peer = std::move(pair.connecting);
    if (header) accepted.handshake = ReceiveBytes(accepted.peer.get(), wire::kHandshakeSize);
    return accepted;
  }

  // The connecting side against a listener that answers with the given bytes.
  struct Connected {
    Result result = E_FAILED;
    RefPtr<Connection> connection;
    ScopedSocket server;
  };

  Connected Connect(const std::string& answer, uint32_t timeoutMs = 5000,
                    SSL_CTX* tlsContext = nullptr) {
    LoopbackListener listener;
    auto serving = std::async(std::launch::async, [&] {
      ScopedSocket server = listener.Accept();
      if (server) SendAllBytes(server.get(), answer);
      return server;
    });
    Connected connected;
    connected.connection = RefPtr<Connection>(new Connection(&owner_, sink_.get(), true, true));
    UUID unused;
    connected.result = connected.connection->Initialize(0x7f000001, listener.port(), unused,
                                                         timeoutMs, tlsContext);
    connected.server = serving.get();
    return connected;
  }

  // Two connections of this class joined on loopback: `accepting` built by the accepting
  // side (delivering to sink_), `connecting` by the connecting side (to peerSink_).
  struct Joined {
    RefPtr<Connection> accepting;
    RefPtr<Connection> connecting;
    int acceptingSocket = -1;
  };

  Joined Join(SSL_CTX* serverTls = nullptr, SSL_CTX* clientTls = nullptr) {
    LoopbackListener listener;
    Joined joined;
    joined.accepting = RefPtr<Connection>(new Connection(&owner_, sink_.get(), true, true));
    auto accepting = std::async(std::launch::async, [&] {
      ScopedSocket socket = listener.Accept();
      joined.acceptingSocket = socket.get();
      return joined.accepting->Initialize(socket.release(), serverTls, serverTls != nullptr);
    });
    joined.connecting = RefPtr<Connection>(new Connection(&owner_, peerSink_.get(), true, true));
    UUID unused;
    EXPECT_EQ(joined.connecting->Initialize(0x7f000001, listener.port(), unused, 5000, clientTls),
              S_OK);
    EXPECT_EQ(accepting.get(), S_OK);
    return joined;
  }

  TestOwner owner_;
  RefPtr<RecordingSink> sink_{new RecordingSink()};
  RefPtr<RecordingSink> peerSink_{new RecordingSink()};
};

}  // namespace quorvel::test
