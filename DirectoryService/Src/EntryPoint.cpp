/*
 * Maps the first command-line argument to one act: install or remove the systemd unit, run the
 * service under systemd or as a plain process, or print usage. Install and removal print a fixed
 * console line on standard output, then any problem text on standard error through Explain.
 */
#include "EntryPoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "DirectoryServiceMain.h"
#include "SystemdUnit.h"

namespace quorvel {
namespace {

constexpr char kExecutableName[] = "VantroseDirectoryService";
constexpr char kInstallWithFolder[] = "-i:";

std::string UnitDirectory() {
  const char* overridden = std::getenv("VDS_SYSTEMD_UNIT_DIR");
  // A variable that is set but empty counts as unset.
  return overridden != nullptr && overridden[0] != '\0' ? std::string(overridden)
                                                        : std::string(SystemdUnit::kSystemUnitDirectory);
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (4096, 8192,
  // ...). Any other error gives an empty folder, and BinaryPathFor then yields
  // "\"/VantroseDirectoryService\"".
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// Why an act failed, or what will go wrong later, as one line on standard error; the
// console texts on standard output stay as they are.
void Explain(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", kExecutableName, problem.c_str());
}

void Install(const std::string& folder) {
  const std::string binaryPath = BinaryPathFor(folder);
  std::string problem;
  const bool installed =
      InstallService(binaryPath, HalvorenDirectoryServiceMain::kServiceName,
                     HalvorenDirectoryServiceMain::kServiceName,
                     HalvorenDirectoryServiceMain::kDescription, UnitDirectory(),
                     HalvorenDirectoryServiceMain::StateFolders(), &problem);
  std::printf(installed ? "\n\nService Installed Successfully\n" : "\n\nError Installing Service\n");
  std::fflush(stdout);
  // The unit may be installed ahead of its executable (staging), but say so.
  const std::string executable = binaryPath.substr(1, binaryPath.size() - 2);
  // The executable is checked only after a successful install, and the warning then becomes the
  // problem line.
  if (installed && ::access(executable.c_str(), X_OK) != 0) {
    problem = "warning: " + executable + " is missing or not executable; the service cannot start until it is there";
  }
  Explain(problem);
}

void Uninstall() {
  std::string problem;
  const bool removed =
      UninstallService(HalvorenDirectoryServiceMain::kServiceName, UnitDirectory(), &problem);
  std::printf(removed ? "\n\nService UnInstalled Successfully\n" : "\n\nError UnInstalling Service\n");
  std::fflush(stdout);
  Explain(problem);
}

void PrintUsage() {
  std::printf("\n\nUsage:\n");
  std::printf("    -i     To install this as a service\n");
  std::printf("    -u     To uninstall this as a service\n");
  std::printf("    -e     To run this as an executable\n");
}

void Run(bool asService) {
  RefPtr<HalvorenDirectoryServiceMain> service;
  GetServiceMain(service);
  // Echo is forced on in the foreground; as a service, the service main decides.
  service->EchoToStandardError(/*foreground=*/!asService);
  if (asService) {
    service->RunAsService();
  } else {
    service->RunAsExecutable();
  }
  service->ReportStopProblems();
}

}  // namespace

std::string BinaryPathFor(const std::string& folder) {
  const bool endsWithSeparator = !folder.empty() && folder.back() == '/';
  // For example, "/srv/ds/" and "/srv/ds" both give "\"/srv/ds/VantroseDirectoryService\"".
  return "\"" + folder + (endsWithSeparator ? "" : "/") + kExecutableName + "\"";
}

int RunEntryPoint(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    Run(/*asService=*/true);
  } else if (const std::string& first = arguments.front(); first.rfind(kInstallWithFolder, 0) == 0) {
    // sizeof counts the terminating NUL, so 3 characters are dropped: "-i:/srv/ds" installs for
    // "/srv/ds", and a bare "-i:" installs for "".
    Install(first.substr(sizeof kInstallWithFolder - 1));
  } else if (first == "-i") {
    Install(CurrentDirectory());
  } else if (first == "-u") {
    Uninstall();
  } else if (first == "-e") {
    Run(/*asService=*/false);
  } else {
    PrintUsage();
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace quorvel
