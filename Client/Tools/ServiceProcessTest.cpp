/*
 * Checks ServiceProcess's parsers on hand-written /proc text, its folder walks on trees laid out
 * with symlinks in a temporary folder, and Read, Exists and FindListener on this test process
 * itself. Each parser test runs a table of cases and prints the case's comment or text when an
 * expectation fails. WriteFile builds files in a fake process root, and Listener opens a real
 * loopback socket that the live /proc tables then show.
 */
#include "ServiceProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace quorvel::halvoren::tools {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  // Missing folders are created first, so a path like net/tcp can be written into a fresh root.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A socket of this process listening on a free loopback port; closed at the end of the scope.
class Listener {
 public:
  // socket_ is already opened by its member initializer before this body runs. The zeroed address
  // has port 0, so bind lets the kernel choose a free port, and getsockname then reads that port
  // back.
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 1) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // After a failure, port_ stays 0.
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    // sin_port is in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (socket_ >= 0) ::close(socket_);
  }
  uint16_t port() const { return port_; }

 private:
  int socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port_ = 0;
};

// ListeningInode always drops the first line, so every fake table starts with these titles.
constexpr char kNetTcpTitles[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST(ServiceProcessTest, StatusGivesThreadsAndResidentMemory) {
  struct Case {
    const char* comment;
    std::string text;
    bool read;
    uint32_t threads;
    uint64_t residentKiB;
  };
  for (const Case& c : std::vector<Case>{
           {"a service", "Name:\tVantrose\nVmRSS:\t   12345 kB\nThreads:\t9\n", true, 9, 12345},
           {"a kernel thread has no resident set", "Name:\tkworker\nThreads:\t1\n", true, 1, 0},
           {"VmRSSFile is not VmRSS", "VmRSSFile:\t7 kB\nVmRSS:\t8 kB\nThreads:\t2\n", true, 2, 8},
           {"no thread count", "Name:\tx\nVmRSS:\t8 kB\n", false, 0, 0},
           {"a thread count that is not a number", "Threads:\tmany\n", false, 0, 0},
           {"empty", "", false, 0, 0}}) {
    uint32_t threads = 0;
    // This starts at 99, so a case without VmRSS shows ParseStatus writing 0 instead of leaving
    // the old value.
    uint64_t residentKiB = 99;
    EXPECT_EQ(ServiceProcess::ParseStatus(c.text, threads, residentKiB), c.read) << c.comment;
    if (c.read) {
      EXPECT_EQ(threads, c.threads) << c.comment;
      EXPECT_EQ(residentKiB, c.residentKiB) << c.comment;
    }
  }
}

TEST(ServiceProcessTest, StatGivesUserPlusSystemTicksWhateverTheCommandName) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime ...
  const std::string afterName = " S 1 42 42 0 -1 4194560 900 0 3 0 250 75 0 0 20 0 9 0 100\n";
  struct Case {
    std::string text;
    bool read;
    uint64_t ticks;
  };
  // In the third text, "42 () ) ()", only the last ')' ends the name. The cut line has twelve
  // fields after the name, one short of stime. The fifth line has x as utime, and the last has no
  // ')' at all.
  for (const Case& c : std::vector<Case>{
           {"42 (VantroseDirect)" + afterName, true, 325},
           {"42 (a (b) c)" + afterName, true, 325},
           {"42 () ) (" + std::string(")") + afterName, true, 325},
           {"42 (cut) S 1 42 42 0 -1 4194560 900 0 3 0 250\n", false, 0},
           {"42 (text) S 1 42 42 0 -1 4194560 900 0 3 0 x 75\n", false, 0},
           {"42 no name" + afterName, false, 0}}) {
    uint64_t ticks = 0;
    EXPECT_EQ(ServiceProcess::ParseStatCpuTicks(c.text, ticks), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(ticks, c.ticks) << c.text;
    }
  }
}

TEST(ServiceProcessTest, ListeningInodeMatchesOnlyAListenerOnThePort) {
  // Port 53200 is CFD0.
  const std::string tcp = std::string(kNetTcpTitles) +
      "   0: 0100007F:CFD0 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 0 0 111 1\n"
      "   1: 00000000:CFD1 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 222 1\n"
      "   2: 00000000:CFD0 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 333 1\n";
  // The 32-digit address in this row still ends in :CFD0, so it matches the same port.
  const std::string tcp6 = std::string(kNetTcpTitles) +
      "   0: 00000000000000000000000000000000:CFD0 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000 0 0 444 1\n";
  struct Case {
    std::string text;
    uint16_t port;
    uint64_t inode;
  };
  // 53201 (CFD1) matches only row 1. 40000 appears only as row 0's remote port, and that row is in
  // state 01. The garbage line has fewer than ten fields.
  for (const Case& c : std::vector<Case>{{tcp, 53200, 333},
                                         {tcp, 53201, 222},
                                         {tcp, 40000, 0},  // only a connected socket's peer
                                         {tcp6, 53200, 444},
                                         {kNetTcpTitles, 53200, 0},
                                         {"garbage\n1: x y 0A\n", 53200, 0}}) {
    EXPECT_EQ(ServiceProcess::ListeningInode(c.text, c.port), c.inode) << c.text;
  }
}

TEST(ServiceProcessTest, CountsSocketsAmongDescriptors) {
  test::TempDir folder;
  const fs::path fd = fs::path(folder.path()) / "fd";
  fs::create_directories(fd);
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"0", "/dev/null"},
           {"3", "socket:[1001]"},
           {"4", "pipe:[1002]"},
           {"5", "socket:[1003]"},
           {"6", "anon_inode:[eventpoll]"}}) {
    // The targets do not exist. CountSockets reads only the link text, so two of these five links
    // count as sockets.
    fs::create_symlink(target, fd / name);
  }
  EXPECT_EQ(ServiceProcess::CountSockets(fd), 2u);
  // A folder that does not exist counts 0 instead of throwing.
  EXPECT_EQ(ServiceProcess::CountSockets(folder.path() + "/absent"), 0u);
}

TEST(ServiceProcessTest, FindsTheListenerInALaidOutProcessFolder) {
  test::TempDir root;
  const fs::path proc = root.path();
  // There is one listening row, inode 4242, on port CFD0 (53200). net/tcp6 holds only the titles.
  WriteFile(proc / "net/tcp",
            std::string(kNetTcpTitles) +
                "   0: 00000000:CFD0 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                "0 0 4242 1\n");
  WriteFile(proc / "net/tcp6", kNetTcpTitles);
  // Process 17 holds another socket and process 23 holds the listener. "self" also links to 4242
  // but is skipped because its name is not numeric, so 23 is the only answer.
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"17/fd/3", "socket:[999]"},
           {"23/fd/0", "/dev/null"},
           {"23/fd/5", "socket:[4242]"},
           {"self/fd/5", "socket:[4242]"}}) {
    fs::create_directories((proc / link).parent_path());
    fs::create_symlink(target, proc / link);
  }
  EXPECT_EQ(ServiceProcess::FindListener(53200, proc), 23);
  // 53201 has no listening row, and an absent root has no tables, so both give nullopt before any
  // folder is scanned.
  EXPECT_EQ(ServiceProcess::FindListener(53201, proc), std::nullopt);
  EXPECT_EQ(ServiceProcess::FindListener(53200, proc / "absent"), std::nullopt);
}

TEST(ServiceProcessTest, ReadsThisProcessAndFindsItsListener) {
  const ServiceProcess self(::getpid());
  ASSERT_TRUE(self.Exists());
  ServiceProcess::Sample before;
  std::string error;
  ASSERT_TRUE(self.Read(before, error)) << error;
  EXPECT_GE(before.threads, 1u);
  EXPECT_GT(before.residentKiB, 0u);

  // Opening the listener between the two reads adds one socket descriptor to this process's fd
  // folder.
  const Listener listener;
  ServiceProcess::Sample after;
  ASSERT_TRUE(self.Read(after, error)) << error;
  EXPECT_EQ(after.sockets, before.sockets + 1);
  EXPECT_GE(after.cpuTicks, before.cpuTicks);
  // The default root is /proc, so this finds the listener through the kernel's own tables.
  EXPECT_EQ(ServiceProcess::FindListener(listener.port()), ::getpid());
  EXPECT_GT(ServiceProcess::TicksPerSecond(), 0);
}

TEST(ServiceProcessTest, AProcessThatDoesNotExistIsNotReadable) {
  // Above the largest process id Linux hands out (2^22).
  const ServiceProcess absent(4194305);
  // /proc/4194305 does not exist, so its stat file cannot be read.
  EXPECT_FALSE(absent.Exists());
  ServiceProcess::Sample sample;
  std::string error;
  EXPECT_FALSE(absent.Read(sample, error));
  EXPECT_EQ(error, "process 4194305 is gone");
  // Id 0 is refused by the id check alone.
  EXPECT_FALSE(ServiceProcess(0).Exists());
}

}  // namespace
}  // namespace quorvel::halvoren::tools
