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

// The command for ExecStart=: one double-quoted word, so that blanks stay in the path and
// nothing in it is read as a specifier, a variable or an escape.
std::string QuotedCommand(std::string path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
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
                                  const std::string& description) {
  const std::string& shown = description.empty() ? displayName : description;
  if (!FitsOnOneLine(binaryPath) || !FitsOnOneLine(shown)) return {};
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(shown) + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + QuotedCommand(binaryPath) + "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool SystemdUnit::Install(const std::string& binaryPath, const std::string& serviceName,
                          const std::string& displayName, const std::string& description) {
  const std::string unit = UnitName(serviceName);
  const std::string text = UnitText(binaryPath, displayName, description);
  if (unit.empty() || text.empty()) return false;
  const std::string path = unitDirectory_ + "/" + unit;
  if (Exists(path) || !WriteNew(path, text)) return false;

  const std::string wants = WantsFolder();
  const std::string link = wants + "/" + unit;
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    ::unlink(path.c_str());
    return false;
  }
  ::unlink(link.c_str());  // a link left over from a unit removed by hand
  if (::symlink(path.c_str(), link.c_str()) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  if (manager_.IsRunning()) manager_.Reload();
  return true;
}

bool SystemdUnit::Uninstall(const std::string& serviceName) {
  const std::string unit = UnitName(serviceName);
  if (unit.empty()) return false;
  const std::string path = unitDirectory_ + "/" + unit;
  if (!Exists(path)) return false;
  ::unlink((WantsFolder() + "/" + unit).c_str());
  if (::unlink(path.c_str()) != 0) return false;
  if (manager_.IsRunning()) manager_.Reload();
  return true;
}

// Writes the text under a temporary name first and links it to its own name only when whole,
// so no half-written unit is ever visible, and an existing one is never replaced.
bool SystemdUnit::WriteNew(const std::string& path, const std::string& text) const {
  std::string temporary = unitDirectory_ + "/.unit-XXXXXX";
  const int file = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) return false;
  const bool written = ::fchmod(file, 0644) == 0 && WriteWhole(file, text) && ::fsync(file) == 0;
  const bool closed = ::close(file) == 0;
  const bool linked = written && closed && ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  return linked;
}

std::string SystemdUnit::WantsFolder() const { return unitDirectory_ + "/multi-user.target.wants"; }

bool InstallService(const std::string& binaryPath, const std::string& serviceName,
                    const std::string& displayName, const std::string& description,
                    const std::string& unitDirectory) {
  SystemdUnit::SystemManager manager;
  return SystemdUnit(unitDirectory, manager).Install(binaryPath, serviceName, displayName, description);
}

bool UninstallService(const std::string& serviceName, const std::string& unitDirectory) {
  SystemdUnit::SystemManager manager;
  return SystemdUnit(unitDirectory, manager).Uninstall(serviceName);
}

}  // namespace quorvel
