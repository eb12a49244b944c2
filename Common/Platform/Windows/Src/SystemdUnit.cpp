#include "SystemdUnit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "FileWrite.h"

extern char** environ;

namespace quorvel {
namespace {

// systemd's limit on a unit name, suffix included.
constexpr size_t kUnitNameMax = 255;

void AppendEscaped(std::string& out, unsigned char c) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", c);
  out += text;
}

bool IsPlainInUnitName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '.';
}

// A unit file line ends at a line break and continues after a trailing backslash, so a value
// holding either would write lines of its own.
bool FitsOnOneLine(const std::string& value) {
  for (const unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return value.empty() || value.back() != '\\';
}

// In a unit file, "%" starts a specifier in every value.
std::string EscapeSpecifiers(const std::string& value) {
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The binary path without the double quotes it may come in.
std::string Unquoted(const std::string& path) {
  return path.size() >= 2 && path.front() == '"' && path.back() == '"' ? path.substr(1, path.size() - 2) : path;
}

// The command for ExecStart=: one double-quoted word, so that blanks stay in the path and
// nothing in it is read as a specifier, a variable or an escape.
std::string QuotedCommand(const std::string& quotedOrNot) {
  const std::string path = Unquoted(quotedOrNot);
  std::string out = "\"";
  for (const char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c; break;
    }
  }
  return out + "\"";
}

// A folder name systemd takes in StateDirectory= as it is, below /var/lib.
bool IsPlainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (!IsPlainInUnitName(c) && c != '-') return false;
  }
  return name.find(':') == std::string::npos;
}

// The sandbox of the service, beside its home-folder protection: `systemd-analyze security`
// rates it about 1.2 ("OK"), 1.3 with an executable in a home folder. The
// service needs only its two TCP ports, the notification socket, /proc/self and /proc/stat
// (its statistics) and its state folders.
constexpr char kSandbox[] =
    "DynamicUser=yes\n"
    "UMask=0077\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "PrivateUsers=yes\n"
    "DevicePolicy=closed\n"
    "ProtectHostname=yes\n"
    "ProtectClock=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectProc=invisible\n"
    "KeyringMode=private\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

// The folders that ProtectHome= hides.
constexpr const char* kHomeRoots[] = {"/home", "/root", "/run/user"};

// The folder an executable lies in; empty for a bare name.
std::string FolderOf(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : executable.substr(0, slash);
}

bool IsUnderHomes(const std::string& folder) {
  for (const std::string root : kHomeRoots) {
    if (folder == root || folder.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

// A path as one word of BindReadOnlyPaths=: double-quoted, so that blanks and ":" stay in it,
// with "\" and "\"" escaped and "%" doubled (no specifier).
std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

// Home folders stay hidden. An executable that lies in one gets its own folder back, read-only,
// on an otherwise empty home tree (ProtectHome=tmpfs); without it the unit could never start.
std::string HomeProtection(const std::string& executable) {
  const std::string folder = FolderOf(executable);
  if (!IsUnderHomes(folder)) return "ProtectHome=yes\n";
  return "ProtectHome=tmpfs\nBindReadOnlyPaths=" + QuotedPath(folder) + "\n";
}

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

bool SystemdUnit::SystemManager::IsRunning() { return ::sd_booted() > 0; }

void SystemdUnit::SystemManager::Reload() {
  char program[] = "systemctl";
  char verb[] = "daemon-reload";
  char* arguments[] = {program, verb, nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, program, nullptr, nullptr, arguments, environ) != 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

SystemdUnit::SystemdUnit(std::string unitDirectory, IManager& manager)
    : unitDirectory_(std::move(unitDirectory)), manager_(manager) {}

std::string SystemdUnit::UnitName(const std::string& serviceName) {
  if (serviceName.empty()) return {};
  std::string name;
  for (size_t index = 0; index < serviceName.size(); ++index) {
    const unsigned char c = static_cast<unsigned char>(serviceName[index]);
    if (c == '/') {
      name += '-';
    } else if (IsPlainInUnitName(c) && !(index == 0 && c == '.')) {
      name += static_cast<char>(c);
    } else {
      AppendEscaped(name, c);  // also "-" and "\", and a leading "." (no hidden unit files)
    }
  }
  name += ".service";
  return name.size() <= kUnitNameMax ? name : std::string();
}

std::string SystemdUnit::UnitText(const std::string& binaryPath, const std::string& displayName,
                                  const std::string& description,
                                  const std::vector<std::string>& stateDirectories) {
  const std::string& shown = description.empty() ? displayName : description;
  if (!FitsOnOneLine(binaryPath) || !FitsOnOneLine(shown)) return {};
  std::string state;
  for (const std::string& folder : stateDirectories) {
    if (!IsPlainFolderName(folder)) return {};
    state += (state.empty() ? "" : " ") + folder;
  }
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(shown) + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + QuotedCommand(binaryPath) + "\n"
         "Restart=on-failure\n" +
         (state.empty() ? std::string() : "StateDirectory=" + state + "\nStateDirectoryMode=0700\n") +
         HomeProtection(Unquoted(binaryPath)) + kSandbox +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool SystemdUnit::Install(const std::string& binaryPath, const std::string& serviceName,
                          const std::string& displayName, const std::string& description,
                          const std::vector<std::string>& stateDirectories) {
  problem_.clear();
  const std::string unit = UnitName(serviceName);
  const std::string text = UnitText(binaryPath, displayName, description, stateDirectories);
  if (unit.empty()) return Fail("the service name '" + serviceName + "' cannot be a unit name");
  if (text.empty()) return Fail("the executable path or the description cannot go into a unit file");
  const std::string path = unitDirectory_ + "/" + unit;
  if (Exists(path)) return Fail("the unit " + path + " exists already (remove it with -u first)");
  if (!WriteNew(path, text)) return false;

  const std::string wants = WantsFolder();
  const std::string link = wants + "/" + unit;
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    const int error = errno;
    ::unlink(path.c_str());
    return Fail(Reason("cannot enable the unit: " + wants, error));
  }
  ::unlink(link.c_str());  // a link left over from a unit removed by hand
  if (::symlink(path.c_str(), link.c_str()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return Fail(Reason("cannot enable the unit: " + link, error));
  }
  if (manager_.IsRunning()) manager_.Reload();
  return true;
}

bool SystemdUnit::Uninstall(const std::string& serviceName) {
  problem_.clear();
  const std::string unit = UnitName(serviceName);
  if (unit.empty()) return Fail("the service name '" + serviceName + "' cannot be a unit name");
  const std::string path = unitDirectory_ + "/" + unit;
  if (!Exists(path)) return Fail("the service is not installed: there is no unit " + path);
  ::unlink((WantsFolder() + "/" + unit).c_str());
  if (::unlink(path.c_str()) != 0) return Fail(Reason("cannot remove " + path, errno));
  if (manager_.IsRunning()) manager_.Reload();
  return true;
}

// Writes the text under a temporary name first and links it to its own name only when whole,
// so no half-written unit is ever visible, and an existing one is never replaced.
bool SystemdUnit::WriteNew(const std::string& path, const std::string& text) {
  std::string temporary = unitDirectory_ + "/.unit-XXXXXX";
  const int file = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) return Fail(Reason("cannot write a unit in " + unitDirectory_, errno));
  const bool written = ::fchmod(file, 0644) == 0 && WriteWhole(file, text) && ::fsync(file) == 0;
  int error = written ? 0 : errno;
  const bool closed = ::close(file) == 0;
  if (written && !closed) error = errno;
  const bool linked = written && closed && ::link(temporary.c_str(), path.c_str()) == 0;
  if (written && closed && !linked) error = errno;
  ::unlink(temporary.c_str());
  return linked || Fail(Reason("cannot write " + path, error));
}

bool SystemdUnit::Fail(std::string problem) {
  problem_ = std::move(problem);
  return false;
}

std::string SystemdUnit::WantsFolder() const { return unitDirectory_ + "/multi-user.target.wants"; }

bool InstallService(const std::string& binaryPath, const std::string& serviceName,
                    const std::string& displayName, const std::string& description,
                    const std::string& unitDirectory,
                    const std::vector<std::string>& stateDirectories, std::string* problem) {
  SystemdUnit::SystemManager manager;
  SystemdUnit unit(unitDirectory, manager);
  const bool installed = unit.Install(binaryPath, serviceName, displayName, description, stateDirectories);
  if (problem != nullptr) *problem = unit.problem();
  return installed;
}

bool UninstallService(const std::string& serviceName, const std::string& unitDirectory,
                      std::string* problem) {
  SystemdUnit::SystemManager manager;
  SystemdUnit unit(unitDirectory, manager);
  const bool removed = unit.Uninstall(serviceName);
  if (problem != nullptr) *problem = unit.problem();
  return removed;
}

}  // namespace quorvel
