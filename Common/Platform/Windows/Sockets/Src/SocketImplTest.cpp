/*
 * Tests the POSIX socket wrapper through ISocket against real loopback sockets, and its
 * wireless-address choice against fake sysfs trees and hand-built interface lists. Most connection
 * tests derive from ConnectedPair, whose SetUp leaves one established TCP connection between a
 * client and an accepted server end. Receive tests pre-fill buffers with '#' and out counts with
 * 99, so any write beyond the reported byte count shows up. Lookups start from kUntouched to prove
 * that a failure, or finding nothing, leaves the out value alone. The wireless tests pass their
 * own sysfs root, or call FindWifiAddress directly, so the outcome does not depend on this
 * machine's adapters.
 */
#include "SocketImpl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace quorvel {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// A value no lookup answers, to see that an out value was left alone.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Failure is only an EXPECT because gtest's ASSERT macros need a void function; the caller still
// gets whatever object CreateSocket handed out.
RefPtr<ISocket> NewSocket(int32_t type, int32_t protocol) {
  RefPtr<ISocket> socket;
  EXPECT_EQ(S_OK, CreateSocket(socket, SocketFamilyIpv4, type, protocol));
  return socket;
}

RefPtr<ISocket> NewTcp() { return NewSocket(SocketTypeStream, SocketProtocolTcp); }
RefPtr<ISocket> NewUdp() { return NewSocket(SocketTypeDatagram, SocketProtocolUdp); }

// A TCP connection on loopback made through the wrapper itself: client talks to server.
class ConnectedPair : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, read back into listening. Connect completes against
  // the listen backlog before Accept is called, so all three steps run on one thread without
  // blocking. A backlog of 4 leaves room for the extra connections some tests add.
  void SetUp() override {
    listener = NewTcp();
    ASSERT_EQ(S_OK, listener->Bind(IPEndPoint(kLoopback, 0)));
    ASSERT_EQ(S_OK, listener->Listen(4));
    ASSERT_EQ(S_OK, listener->GetLocalEndPoint(listening));
    client = NewTcp();
    ASSERT_EQ(S_OK, client->Connect(listening));
    ASSERT_EQ(S_OK, listener->Accept(server));
    ASSERT_TRUE(server);
  }

  // A fatal failure here returns from this helper only, not from the calling test, which goes on
  // to its next check.
  static void Send(ISocket& socket, const std::string& text) {
    ASSERT_EQ(S_OK, socket.Send(text.data(), static_cast<uint32_t>(text.size())));
  }

  RefPtr<ISocket> listener;
  RefPtr<ISocket> client;
  RefPtr<ISocket> server;
  IPEndPoint listening;
};

TEST(SocketCreation, SelectorsPickTheSocketOrFailToOpen) {
  struct Case {
    int32_t family, type, protocol;
    Result expected;
    const char* what;
  };
  // Raw selector values: the rows that succeed show 0 as IPv4, 1 as stream with 0 as TCP, and 0 as
  // datagram with 1 as UDP.
  const Case cases[] = {
      {0, 1, 0, S_OK, "IPv4 stream TCP"},
      {0, 0, 1, S_OK, "IPv4 datagram UDP"},
      {0, 1, 9, S_OK, "unknown protocol selector: the type's own protocol"},
      {1, 1, 0, E_FAILED, "family selector 1 names no family"},
      {7, 1, 0, E_FAILED, "unknown family selector"},
      {0, 5, 0, E_FAILED, "unknown type selector"},
      {0, 1, 2, E_FAILED, "protocol selector 2 names no protocol"},
      {0, 0, 0, E_FAILED, "datagram socket with TCP"},
  };
  // Each row expects GetLocalEndPoint to fail exactly when creation failed, since a socket that
  // could not open has no descriptor to ask.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    RefPtr<ISocket> socket;
    EXPECT_EQ(row.expected, CreateSocket(socket, row.family, row.type, row.protocol));
    // The object is handed out even when it could not open.
    ASSERT_TRUE(socket);
    IPEndPoint local;
    EXPECT_EQ(row.expected, socket->GetLocalEndPoint(local));
  }
  // Any CreateSocket call above starts the socket layer, so this holds whatever the rows returned.
  EXPECT_TRUE(SocketImpl::SocketsStarted());
}

// The second UDP socket binds the very address and port the first still holds and must succeed;
// the TCP half expects the opposite for a port held by another socket.
TEST(SocketCreation, UdpSocketsReuseAddressesAndTcpSocketsDoNot) {
  RefPtr<ISocket> firstUdp = NewUdp();
  ASSERT_EQ(S_OK, firstUdp->Bind(IPEndPoint(kLoopback, 0)));
  IPEndPoint udpBound;
  ASSERT_EQ(S_OK, firstUdp->GetLocalEndPoint(udpBound));
  EXPECT_EQ(S_OK, NewUdp()->Bind(udpBound));

  RefPtr<ISocket> firstTcp = NewTcp();
  ASSERT_EQ(S_OK, firstTcp->BindAny());
  IPEndPoint tcpBound;
  ASSERT_EQ(S_OK, firstTcp->GetLocalEndPoint(tcpBound));
  // BindAny binds the wildcard address, read back as 0, on a port the kernel chose.
  EXPECT_EQ(0u, tcpBound.address);
  EXPECT_NE(0, tcpBound.port);
  EXPECT_EQ(E_FAILED, NewTcp()->Bind(IPEndPoint(kLoopback, tcpBound.port)));
}

TEST(SocketCreation, ConnectWithoutListenerFails) {
  EXPECT_EQ(E_FAILED, NewTcp()->Connect(IPEndPoint(kLoopback, test::FreeTcpPort())));
}

// Five Opens leave exactly one extra descriptor, so each Open closes the one before; dropping the
// only reference brings the count back to where it started.
TEST(SocketCreation, OpenAgainReplacesTheDescriptor) {
  const int before = test::OpenDescriptorCount();
  RefPtr<ISocket> socket = NewTcp();
  for (int round = 0; round < 5; ++round) ASSERT_EQ(S_OK, socket->Open());
  EXPECT_EQ(before + 1, test::OpenDescriptorCount());
  socket.reset();
  EXPECT_EQ(before, test::OpenDescriptorCount());
}

TEST_F(ConnectedPair, EndPointsMatchAcrossTheConnection) {
  IPEndPoint clientLocal, clientRemote, serverLocal, serverRemote;
  ASSERT_EQ(S_OK, client->GetLocalEndPoint(clientLocal));
  ASSERT_EQ(S_OK, client->GetRemoteEndPoint(clientRemote));
  ASSERT_EQ(S_OK, server->GetLocalEndPoint(serverLocal));
  ASSERT_EQ(S_OK, server->GetRemoteEndPoint(serverRemote));
  EXPECT_EQ(listening, clientRemote);
  EXPECT_EQ(listening, serverLocal);
  EXPECT_EQ(clientLocal, serverRemote);
  EXPECT_EQ(kLoopback, clientLocal.address);
  IPEndPoint none;
  // A listening socket has no peer, so asking for its remote end fails.
  EXPECT_EQ(E_FAILED, listener->GetRemoteEndPoint(none));
}

TEST_F(ConnectedPair, ReceiveTerminatesOnlyAShortRead) {
  struct Case {
    std::string sent;
    uint32_t size;
    const char* what;
  };
  const Case cases[] = {
      {"abc", 8, "fewer bytes than the buffer: a zero follows them"},
      {"abcd", 4, "exactly the buffer: nothing is written past it"},
      {"abcdef", 4, "more than the buffer: the rest waits for the next call"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    Send(*client, row.sent);
    ASSERT_EQ(kSocketReadable, server->WaitForRead(10, 0));
    std::array<char, 16> buffer;
    buffer.fill('#');
    uint32_t received = 99;
    ASSERT_EQ(S_OK, server->Receive(buffer.data(), row.size, received));
    // Worked values: "abc" into 8 gives 3, "abcd" into 4 gives 4, "abcdef" into 4 gives 4.
    const uint32_t expected = std::min<uint32_t>(row.size, static_cast<uint32_t>(row.sent.size()));
    ASSERT_EQ(expected, received);
    EXPECT_EQ(row.sent.substr(0, expected), std::string(buffer.data(), received));
    // A zero follows the data only when the buffer had room: "abc" into 8 puts '\0' at index 3,
    // while "abcd" into 4 leaves index 4 as '#'.
    EXPECT_EQ(received < row.size ? '\0' : '#', buffer[received]);
    // One past the terminator slot must still be '#'; the largest size, 8, reads index 9, inside
    // the 16-byte buffer.
    EXPECT_EQ('#', buffer[row.size + 1]);
    // Drain what the buffer could not take, so each row starts empty.
    while (received == row.size && server->WaitForRead(0, 0) == kSocketReadable) {
      ASSERT_EQ(S_OK, server->Receive(buffer.data(), row.size, received));
    }
  }
}

// The client's Shutdown reaches the server as end of stream: Receive succeeds with 0 bytes and
// writes a terminator into the first byte only.
TEST_F(ConnectedPair, OrderlyCloseReceivesZeroBytesAndATerminator) {
  ASSERT_EQ(S_OK, client->Shutdown());
  ASSERT_EQ(kSocketReadable, server->WaitForRead(10, 0));
  char buffer[4] = {'#', '#', '#', '#'};
  uint32_t received = 99;
  EXPECT_EQ(S_OK, server->Receive(buffer, sizeof buffer, received));
  EXPECT_EQ(0u, received);
  EXPECT_EQ('\0', buffer[0]);
  EXPECT_EQ('#', buffer[1]);
}

// The second call waits 20000 microseconds, that is 20 ms. A negative second count is expected to
// come back not readable, as a timeout does.
TEST_F(ConnectedPair, WaitForReadAnswersOneUntilSomethingArrives) {
  EXPECT_EQ(kSocketNotReadable, server->WaitForRead(0, 0));
  EXPECT_EQ(kSocketNotReadable, server->WaitForRead(0, 20000));
  EXPECT_EQ(kSocketNotReadable, server->WaitForRead(-1, 0));
  EXPECT_EQ(kSocketNotReadable, listener->WaitForRead(0, 0));

  Send(*client, "x");
  EXPECT_EQ(kSocketReadable, server->WaitForRead(10, 0));
  // A pending connection makes a listener readable.
  RefPtr<ISocket> second = NewTcp();
  ASSERT_EQ(S_OK, second->Connect(listening));
  EXPECT_EQ(kSocketReadable, listener->WaitForRead(10, 0));

  // After Close, WaitForRead answers not readable rather than failing.
  server->Close();
  EXPECT_EQ(kSocketNotReadable, server->WaitForRead(0, 0));
}

// Shutdown may run before the other thread enters Receive or while it blocks there; the test
// expects S_OK with 0 bytes in either order.
TEST_F(ConnectedPair, ShutdownFromAnotherThreadWakesABlockedReceive) {
  auto receiving = std::async(std::launch::async, [&] {
    char buffer[8];
    uint32_t received = 99;
    const Result result = server->Receive(buffer, sizeof buffer, received);
    return std::make_pair(result, received);
  });
  ASSERT_EQ(S_OK, server->Shutdown());
  ASSERT_EQ(std::future_status::ready, receiving.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(std::make_pair(S_OK, 0u), receiving.get());
}

// A 4096-byte send buffer and non-blocking mode make the kernel take only part of the 16 MiB
// (16777216 bytes). Send reports E_FAILED, yet the server becomes readable because some bytes
// went.
TEST_F(ConnectedPair, PartialSendIsAFailureThoughBytesWent) {
  ASSERT_EQ(S_OK, client->SetSendBufferSize(4096));
  ASSERT_EQ(S_OK, client->SetBlocking(false));
  const std::vector<char> large(16 * 1024 * 1024, 'a');
  EXPECT_EQ(E_FAILED, client->Send(large.data(), static_cast<uint32_t>(large.size())));
  EXPECT_EQ(kSocketReadable, server->WaitForRead(10, 0));
}

TEST_F(ConnectedPair, SendingToAVanishedPeerFailsWithoutKillingTheProcess) {
  server->Close();
  // The first write may still be accepted; the peer's reset makes a later one fail, which
  // must come back as a result rather than as SIGPIPE.
  EXPECT_TRUE(test::WaitUntil([&] { return client->Send("ping", 4) == E_FAILED; }));
}

// A second Close still succeeds. After it every call fails, Receive sets the count to 0 without
// touching the buffer, and Accept leaves its out reference empty.
TEST_F(ConnectedPair, EveryCallOnAClosedSocketFails) {
  EXPECT_EQ(S_OK, client->Close());
  EXPECT_EQ(S_OK, client->Close());
  char buffer[4] = {'#', '#', '#', '#'};
  uint32_t received = 99;
  uint32_t value = 0;
  IPEndPoint endPoint;
  RefPtr<ISocket> accepted;
  EXPECT_EQ(E_FAILED, client->Send("x", 1));
  EXPECT_EQ(E_FAILED, client->SendTo("x", 1, listening));
  EXPECT_EQ(E_FAILED, client->Receive(buffer, sizeof buffer, received));
  EXPECT_EQ(0u, received);
  EXPECT_EQ('#', buffer[0]);
  EXPECT_EQ(E_FAILED, client->ReceiveFrom(buffer, sizeof buffer, received, endPoint));
  EXPECT_EQ(E_FAILED, client->Accept(accepted));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(E_FAILED, client->Shutdown());
  EXPECT_EQ(E_FAILED, client->Listen(1));
  EXPECT_EQ(E_FAILED, client->BindAny());
  EXPECT_EQ(E_FAILED, client->Connect(listening));
  EXPECT_EQ(E_FAILED, client->EnableBroadcast());
  EXPECT_EQ(E_FAILED, client->GetLocalEndPoint(endPoint));
  EXPECT_EQ(E_FAILED, client->SetBlocking(false));
  EXPECT_EQ(E_FAILED, client->SetReceiveTimeout(10));
  EXPECT_EQ(E_FAILED, client->GetSendBufferSize(value));
}

// A 50 ms receive timeout ends an idle Receive with E_FAILED. A timeout of 0 turns it off again
// before non-blocking mode is tried, so the final blocking Receive can wait for "ok" and get 2
// bytes.
TEST_F(ConnectedPair, ReceiveTimeoutAndNonBlockingModeEndAnIdleReceive) {
  char buffer[4];
  uint32_t received = 99;
  ASSERT_EQ(S_OK, server->SetReceiveTimeout(50));
  EXPECT_EQ(E_FAILED, server->Receive(buffer, sizeof buffer, received));
  ASSERT_EQ(S_OK, server->SetReceiveTimeout(0));
  ASSERT_EQ(S_OK, server->SetBlocking(false));
  EXPECT_EQ(E_FAILED, server->Receive(buffer, sizeof buffer, received));
  ASSERT_EQ(S_OK, server->SetBlocking(true));
  EXPECT_EQ(S_OK, server->SetSendTimeout(1000));
  Send(*client, "ok");
  EXPECT_EQ(S_OK, server->Receive(buffer, sizeof buffer, received));
  EXPECT_EQ(2u, received);
}

// Once the listener is non-blocking, the test expects a socket it accepts to be non-blocking as
// well, so its idle Receive fails at once instead of waiting.
TEST_F(ConnectedPair, AcceptedSocketsKeepTheListenersNonBlockingMode) {
  ASSERT_EQ(S_OK, listener->SetBlocking(false));
  RefPtr<ISocket> accepted;
  EXPECT_EQ(E_FAILED, listener->Accept(accepted));  // nothing pending: no wait
  RefPtr<ISocket> second = NewTcp();
  ASSERT_EQ(S_OK, second->Connect(listening));
  ASSERT_EQ(kSocketReadable, listener->WaitForRead(10, 0));
  ASSERT_EQ(S_OK, listener->Accept(accepted));
  auto receiving = std::async(std::launch::async, [&] {
    char buffer[4];
    uint32_t received = 0;
    return accepted->Receive(buffer, sizeof buffer, received);
  });
  const bool answered = receiving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Shutdown wakes a Receive that did block, so that get() and the future's destruction cannot
  // hang the test.
  if (!answered) accepted->Shutdown();
  EXPECT_TRUE(answered) << "the accepted socket blocked";
  EXPECT_EQ(E_FAILED, receiving.get());
}

// The kernel may keep a larger send buffer than asked for, hence GE. The send low-water mark reads
// 1, and setting it is expected to fail.
TEST_F(ConnectedPair, BufferOptionsReadBack) {
  ASSERT_EQ(S_OK, client->SetSendBufferSize(65536));
  uint32_t size = 0;
  ASSERT_EQ(S_OK, client->GetSendBufferSize(size));
  EXPECT_GE(size, 65536u);
  uint32_t lowWater = 0;
  ASSERT_EQ(S_OK, client->GetSendLowWater(lowWater));
  EXPECT_EQ(1u, lowWater);
  EXPECT_EQ(E_FAILED, client->SetSendLowWater(2048));
}

TEST(Datagrams, ReceiveFromNamesTheSenderAndTerminatesShortReads) {
  RefPtr<ISocket> receiver = NewUdp();
  RefPtr<ISocket> sender = NewUdp();
  ASSERT_EQ(S_OK, receiver->Bind(IPEndPoint(kLoopback, 0)));
  ASSERT_EQ(S_OK, sender->Bind(IPEndPoint(kLoopback, 0)));
  ASSERT_EQ(S_OK, receiver->EnableBroadcast());
  IPEndPoint target, origin;
  ASSERT_EQ(S_OK, receiver->GetLocalEndPoint(target));
  ASSERT_EQ(S_OK, sender->GetLocalEndPoint(origin));

  ASSERT_EQ(S_OK, sender->SendTo("hello", 5, target));
  ASSERT_EQ(kSocketReadable, receiver->WaitForRead(10, 0));
  std::array<char, 16> buffer;
  buffer.fill('#');
  uint32_t received = 0;
  IPEndPoint from;
  // With 8 bytes of room, "hello" gets a terminator at index 5, which EXPECT_STREQ relies on.
  ASSERT_EQ(S_OK, receiver->ReceiveFrom(buffer.data(), 8, received, from));
  EXPECT_EQ(5u, received);
  EXPECT_STREQ("hello", buffer.data());
  EXPECT_EQ(origin, from);

  // A datagram longer than the buffer fills it and gets no terminator.
  buffer.fill('#');
  ASSERT_EQ(S_OK, sender->SendTo("0123456789", 10, target));
  ASSERT_EQ(kSocketReadable, receiver->WaitForRead(10, 0));
  // Only the first 4 bytes arrive; the rest of that datagram does not wait for a later call.
  ASSERT_EQ(S_OK, receiver->ReceiveFrom(buffer.data(), 4, received, from));
  EXPECT_EQ(4u, received);
  EXPECT_EQ("0123#", std::string(buffer.data(), 5));
}

TEST(HostResolution, NamesGiveTheirFirstIpv4Address) {
  struct Case {
    std::string name;
    uint32_t expected;
  };
  const Case cases[] = {
      {"localhost", kLoopback},
      {"127.0.0.1", kLoopback},
      {"10.1.2.3", 0x0A010203},
      // The longest name taken: the last part of the address written with leading zeros.
      {"127.0.0." + std::string(245, '0') + "1", kLoopback},
  };
  RefPtr<ISocket> socket = NewTcp();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    uint32_t address = kUntouched;
    EXPECT_EQ(S_OK, socket->ResolveHostIpv4(row.name, address));
    EXPECT_EQ(row.expected, address);
  }
}

TEST(HostResolution, EmptyNameMeansThisMachine) {
  char hostName[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(0, gethostname(hostName, sizeof hostName));
  RefPtr<ISocket> socket = NewTcp();
  uint32_t byName = kUntouched;
  uint32_t local = kUntouched;
  ASSERT_EQ(S_OK, socket->ResolveHostIpv4(hostName, byName));
  // An empty name must give the same address as the machine's own host name.
  ASSERT_EQ(S_OK, socket->ResolveHostIpv4("", local));
  EXPECT_EQ(byName, local);
}

TEST(HostResolution, RefusesNamesItWouldHaveToCutOrCannotFind) {
  // The first name is 8 + 246 + 1 = 255 characters, one more than the longest accepted. The second
  // is 18 characters with a NUL after "localhost", which must be refused rather than looked up as
  // "localhost". The third is in the .invalid domain, which does not resolve.
  const std::string cases[] = {
      // Cut to 254 characters this would still read as 127.0.0.0.
      "127.0.0." + std::string(246, '0') + "1",
      std::string("localhost\0.example", 18),
      "no-such-host.invalid",
  };
  RefPtr<ISocket> socket = NewTcp();
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    uint32_t address = kUntouched;
    EXPECT_EQ(E_FAILED, socket->ResolveHostIpv4(name, address));
    EXPECT_EQ(kUntouched, address);
  }
}

TEST(LocalAddresses, ListsTheAddressesThisMachineSendsFrom) {
  RefPtr<ISocket> socket = NewTcp();
  // Seeded with values that cannot be bound, so the loop below also proves the list is replaced,
  // not appended to.
  std::vector<uint32_t> addresses = {1, 2, 3};
  ASSERT_EQ(S_OK, socket->GetLocalIpv4Addresses(addresses));
  for (const uint32_t address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_NE(0x7Fu, address >> 24) << "loopback listed";
    // Binding succeeds only for an address assigned to this machine.
    EXPECT_EQ(S_OK, NewUdp()->Bind(IPEndPoint(address, 0))) << "not an address of this machine";
  }
  // The kernel's choice of source address towards a routed destination must be listed.
  // Connecting a datagram socket sends nothing.
  RefPtr<ISocket> probe = NewUdp();
  if (probe->Connect(IPEndPoint(0xC6336401, 9)) != S_OK) {  // 198.51.100.1
    GTEST_SKIP() << "no route off this machine";
  }
  IPEndPoint source;
  ASSERT_EQ(S_OK, probe->GetLocalEndPoint(source));
  EXPECT_NE(addresses.end(), std::find(addresses.begin(), addresses.end(), source.address));
}

// The wireless test reads sysfs, so a fake sysfs tree decides which real interfaces count
// as wireless.
class WifiAddress : public ::testing::Test {
 protected:
  // Only the existence of root/interface/entry matters to the lookup; create_directories also
  // makes any missing parents.
  static void Mark(const test::TempDir& root, const std::string& interfaceName,
                   const std::string& entry) {
    std::filesystem::create_directories(std::filesystem::path(root.path()) / interfaceName /
                                        entry);
  }

  // Finding nothing still counts as success, so an empty result shows up as kUntouched.
  uint32_t Lookup(const std::string& root) {
    uint32_t address = kUntouched;
    EXPECT_EQ(S_OK, socket->GetLocalIpv4WifiAddress(address, root));
    return address;
  }

  // sysfs gives an interface's flags as hexadecimal text, hence base 16.
  static bool LoopbackIsUp() {
    constexpr unsigned long kUpFlag = 0x1;
    return (std::stoul(test::ReadFile("/sys/class/net/lo/flags"), nullptr, 16) & kUpFlag) != 0;
  }

  // Held as SocketImpl rather than ISocket so the tests can call the overload that takes a root,
  // which is declared on SocketImpl without override.
  RefPtr<SocketImpl> socket = MakeRef<SocketImpl>(SocketFamilyIpv4, SocketTypeStream,
                                                  SocketProtocolTcp);
};

// Only meaningful where no real interface has a wireless or phy80211 entry; there the default root
// must yield nothing and leave the value alone.
TEST_F(WifiAddress, ThisMachineWithoutWirelessAdapterLeavesTheValue) {
  for (const auto& entry : std::filesystem::directory_iterator(SocketImpl::kSysfsNetRoot)) {
    if (std::filesystem::exists(entry.path() / "wireless") ||
        std::filesystem::exists(entry.path() / "phy80211")) {
      GTEST_SKIP() << "this machine has a wireless interface";
    }
  }
  uint32_t address = kUntouched;
  EXPECT_EQ(S_OK, socket->GetLocalIpv4WifiAddress(address));
  EXPECT_EQ(kUntouched, address);
}

// Each entry name is tried on its own fresh tree, so each of the two is shown to be enough to mark
// lo as wireless.
TEST_F(WifiAddress, AnUpInterfaceMarkedWirelessGivesItsAddress) {
  if (!LoopbackIsUp()) GTEST_SKIP() << "loopback interface is down";
  for (const char* entry : {"wireless", "phy80211"}) {
    SCOPED_TRACE(entry);
    test::TempDir root;
    Mark(root, "lo", entry);
    EXPECT_EQ(kLoopback, Lookup(root.path()));
  }
}

// An empty tree and a root that does not exist both yield nothing. lo carries only a non-wireless
// entry, wlan-absent0 names no real interface, and every interface whose operstate is down is
// marked, yet none may qualify.
TEST_F(WifiAddress, InterfacesNotWirelessOrNotUpAreSkipped) {
  test::TempDir sysfs;
  EXPECT_EQ(kUntouched, Lookup(sysfs.path()));
  EXPECT_EQ(kUntouched, Lookup(sysfs.path() + "/missing"));
  Mark(sysfs, "lo", "statistics");
  Mark(sysfs, "wlan-absent0", "wireless");
  // Any interface that is down (none need exist) is marked too.
  for (const auto& entry : std::filesystem::directory_iterator(SocketImpl::kSysfsNetRoot)) {
    if (test::ReadFile((entry.path() / "operstate").string()) == "down\n") {
      Mark(sysfs, entry.path().filename().string(), "wireless");
    }
  }
  EXPECT_EQ(kUntouched, Lookup(sysfs.path()));
}

// A hand-made interface list in getifaddrs form, for states this machine cannot show.
class InterfaceList {
 public:
  // Both flags must be set for an interface to qualify, as wlan0 and wlan1 below show.
  static constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;

  void AddIpv4(const char* name, unsigned flags, uint32_t address) {
    // A std::list keeps earlier elements in place as more are added, so the address pointers held
    // by entries_ stay valid. sockaddr_storage fits either address family, and emplace_back()
    // value-initialises it, so unset fields are zero.
    sockaddr_in& ipv4 = *reinterpret_cast<sockaddr_in*>(&addresses_.emplace_back());
    ipv4.sin_family = AF_INET;
    // getifaddrs gives addresses in network order, so the test values stay in host order, as the
    // lookup returns them.
    ipv4.sin_addr.s_addr = htonl(address);
    Add(name, flags, reinterpret_cast<sockaddr*>(&ipv4));
  }
  void AddIpv6(const char* name, unsigned flags) {
    sockaddr_in6& ipv6 = *reinterpret_cast<sockaddr_in6*>(&addresses_.emplace_back());
    ipv6.sin6_family = AF_INET6;
    Add(name, flags, reinterpret_cast<sockaddr*>(&ipv6));
  }
  // Links the previous entry to the new one; the new entry's ifa_next stays null from
  // value-initialisation, which ends the chain. name is not copied, so it must outlive the list.
  void Add(const char* name, unsigned flags, sockaddr* address) {
    ifaddrs& entry = entries_.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    entry.ifa_flags = flags;
    entry.ifa_addr = address;
    if (entries_.size() > 1) std::prev(entries_.end(), 2)->ifa_next = &entry;
  }
  // An empty list gives a null head, which FindWifiAddress must accept.
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  std::list<ifaddrs> entries_;
  std::list<sockaddr_storage> addresses_;
};

// In list order, wlan0 through wlan3 each fail one condition and eth0 has no wireless entry.
// wlan5, marked only by phy80211, is the first to qualify, and its first address 0x0A000005 wins
// over its second address and over wlan4 further on.
TEST_F(WifiAddress, TakesTheFirstIpv4AddressOfTheFirstRunningWirelessInterface) {
  test::TempDir sysfs;
  for (const char* name : {"wlan0", "wlan1", "wlan2", "wlan3", "wlan4"}) {
    Mark(sysfs, name, "wireless");
  }
  Mark(sysfs, "wlan5", "phy80211");
  InterfaceList interfaces;
  interfaces.AddIpv4("wlan0", IFF_UP, 0x0A000001);                   // link not running
  interfaces.AddIpv4("wlan1", IFF_RUNNING, 0x0A000002);              // switched off
  interfaces.AddIpv6("wlan2", InterfaceList::kUpAndRunning);         // no IPv4 address
  interfaces.Add("wlan3", InterfaceList::kUpAndRunning, nullptr);    // no address at all
  interfaces.AddIpv4("eth0", InterfaceList::kUpAndRunning, 0x0A000003);  // wired
  interfaces.AddIpv4("wlan5", InterfaceList::kUpAndRunning, 0x0A000005);
  interfaces.AddIpv4("wlan5", InterfaceList::kUpAndRunning, 0x0A000015);
  interfaces.AddIpv4("wlan4", InterfaceList::kUpAndRunning, 0x0A000004);

  uint32_t address = kUntouched;
  // A null list, or a root with no entries, gives false; the address is checked only after both
  // calls, to show neither wrote it.
  EXPECT_FALSE(SocketImpl::FindWifiAddress(nullptr, sysfs.path(), address));
  EXPECT_FALSE(SocketImpl::FindWifiAddress(interfaces.head(), sysfs.path() + "/none", address));
  EXPECT_EQ(kUntouched, address);
  EXPECT_TRUE(SocketImpl::FindWifiAddress(interfaces.head(), sysfs.path(), address));
  EXPECT_EQ(0x0A000005u, address);
}

}  // namespace
}  // namespace quorvel
