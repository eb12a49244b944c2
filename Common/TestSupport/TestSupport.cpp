#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::test {
namespace {

// Binds a listening socket to the port (0: any) and answers the bound port, or 0. With
// SO_REUSEADDR, as the transport's listeners have it: a port whose only users are closed
// connections waiting out TIME_WAIT counts as free.
uint16_t BindLoopback(uint16_t port, int& descriptor) {
  descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  if (descriptor < 0) return 0;
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Both ports can be bound, now.
bool PairIsFree(uint16_t port) {
  int first = -1;
  int second = -1;
  const bool free = BindLoopback(port, first) == port && BindLoopback(port + 1, second) == port + 1;
  if (first >= 0) ::close(first);
  if (second >= 0) ::close(second);
  return free;
}

// The first port of the kernel's range for outgoing connections and bind(0).
int EphemeralPortsStart() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  file >> low;
  return low;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* previous = std::getenv(name);
  hadValue_ = previous != nullptr;
  if (hadValue_) previous_ = previous;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

uint16_t FreeTcpPort() {
  int descriptor = -1;
  const uint16_t port = BindLoopback(0, descriptor);
  if (descriptor >= 0) ::close(descriptor);
  return port;
}

uint16_t FreeTcpPortPair() {
  // Taken below the range the kernel hands to outgoing connections: inside it, the port after
  // one bind(0) picks is an even one, the kind connect() takes, and while another program holds
  // thousands of connections nearly all of those are in use.
  const int low = EphemeralPortsStart();
  constexpr uint16_t kLowest = 10000;
  if (low > kLowest + 1) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, low - 2);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(random));
      if (PairIsFree(port)) return port;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    int descriptor = -1;
    const uint16_t port = BindLoopback(0, descriptor);
    if (descriptor >= 0) ::close(descriptor);
    if (port != 0 && port < 65535 && PairIsFree(port)) return port;
  }
  throw std::runtime_error("no two consecutive free ports");
}

uint16_t FreeTcpPortTriple() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint16_t port = FreeTcpPortPair();
    if (port < 65534 && PairIsFree(static_cast<uint16_t>(port + 1))) return port;
  }
  throw std::runtime_error("no three consecutive free ports");
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
  return values[index];
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

namespace {

// The number after "<name>:" in /proc/self/status; -1 when the line is missing.
int64_t StatusNumber(const std::string& name) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = name + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace

int ThreadCount() { return static_cast<int>(StatusNumber("Threads")); }

int ListeningTcpSocketCount() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Lines of /proc/net/tcp*: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...";
  // state 0A is LISTEN.
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) ++count;
    }
  }
  return count;
}

int64_t ResidentKiB() { return StatusNumber("VmRSS"); }

}  // namespace quorvel::test
