/*
 * Builds the folder path for the service's files. It picks a writable machine-wide base, or else
 * the first set fallback from the environment, then appends the company, the optional user name
 * and the subfolders one segment at a time. Each appended segment has its backslashes turned into
 * slashes, so a subfolder given as "a\b" nests two levels. Creation runs last and walks the
 * finished path from its root, making each prefix in turn.
 */
#include "DataFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace quorvel {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to the empty text both give empty, and callers treat the two
  // alike.
  return value == nullptr ? std::string() : std::string(value);
}

std::string HomeFolder(const char* relative) {
  const std::string home = Environment("HOME");
  return home.empty() ? std::string() : home + relative;
}

bool Writable(const std::string& folder) {
  // Creating files inside a folder needs search permission (X_OK) as well as write permission.
  return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// A sandboxed service (systemd's StateDirectory=) may write only the company folder made for
// it, under a machine-wide folder it cannot write itself; that counts as writable too.
std::string MachineWideFolder(const std::string& companyFolder) {
  const std::string programData = Environment("PROGRAMDATA");
  const std::string machineWide = programData.empty() ? std::string("/var/lib") : programData;
  if (Writable(machineWide) || Writable(machineWide + "/" + companyFolder)) return machineWide;
  // The fallbacks are chosen only on being set; none of them is checked for being writable.
  for (const std::string& candidate :
       {Environment("TMPDIR"), Environment("TMP"), Environment("TEMP"),
        Environment("XDG_DATA_HOME").empty() ? HomeFolder("/.local/share") : Environment("XDG_DATA_HOME"),
        Environment("XDG_CONFIG_HOME").empty() ? HomeFolder("/.config") : Environment("XDG_CONFIG_HOME")}) {
    if (!candidate.empty()) return candidate;
  }
  return {};
}

std::string UserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return Environment("USER");
}

void AppendFolder(std::string& path, const std::string& name) {
  path += '/';
  const size_t start = path.size();
  path += name;
  // Only the just-appended part is rewritten; the base path keeps any backslash it already holds.
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(start), path.end(), '\\', '/');
}

void CreateFolders(const std::string& path) {
  // The search starts at index 1 so that a leading "/" gives no empty prefix. For "/var/lib/Q" the
  // prefixes made are "/var", then "/var/lib", then the whole "/var/lib/Q" at npos. mkdir fails on
  // a folder that already exists, and that failure is ignored.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

std::string GetDataFolderPath(const std::string& companyFolder, const std::string& subFolder,
                              const std::string& subSubFolder, bool create, bool appendUserName) {
  const std::string company = companyFolder.empty() ? std::string("Quorvel") : companyFolder;
  std::string path = MachineWideFolder(company);
  // Without any base the result is empty and nothing is created.
  if (path.empty()) return path;
  AppendFolder(path, company);
  if (appendUserName) AppendFolder(path, UserName());
  if (!subFolder.empty()) AppendFolder(path, subFolder);
  if (!subSubFolder.empty()) AppendFolder(path, subSubFolder);
  if (create) CreateFolders(path);
  return path;
}

}  // namespace quorvel
