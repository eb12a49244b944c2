#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdminServer.h"
#include "ConsoleStore.h"
#include "DirectoryService.h"
#include "RefCount.h"
#include "Result.h"
#include "ServiceImpl.h"
#include "AdminContent.h"

namespace quorvel {

// The Vantrose Directory Service itself: names the service, configures logging when it is
// created, brings the directory up on its worker thread and lets it go on a stop.
// One instance per process, reached through GetServiceMain.
class HalvorenDirectoryServiceMain : public ServiceImpl {
 public:
  static constexpr char kServiceName[] = "Vantrose Directory Service";
  static constexpr char kDescription[] = "Provides Vantrose Display Name Resolution";

  // Logs go to DirectoryService_<date>_<nn>.log in <data folder>/RozirEri/Vantrose/
  // DirectoryService/Logs. S_OK, or E_FAILED (silently) when any step failed.
  static Result ConfigureLogger(uint32_t detailLevel);

  // The folders under the data folder that the service writes: the log files' company folder
  // and the crash log's. An installed unit has systemd make them, owned by the service's user.
  static std::vector<std::string> StateFolders() { return {"RozirEri", "Quorvel"}; }

  // The folder of the log files; made when missing and create is set.
  static std::string LogFolder(bool create);

  // Copies the log's lines of level Information and above to standard error, after a first
  // line that names the ports and the log folder: always in a foreground run, and in a run by
  // systemd when standard error is the journal (then with syslog priorities). Call once, before
  // RunAsService or RunAsExecutable.
  void EchoToStandardError(bool foreground);

  std::string GetServiceName() override { return kServiceName; }
  std::string GetDisplayName() override { return GetServiceName(); }
  std::string GetDescription() override { return kDescription; }

  // A stop releases the directory (closing both ports and ending its threads) and logs
  // "<name> Stopped". From its start the console holds back Warning and Severe lines: the
  // calls in flight that the stop cuts short each log a failure, which belongs in the log
  // files but would flood the journal.
  void OnStop() override;
  // After the run has returned: one console line that counts the lines the stop held back and
  // quotes the first, when there were any.
  void ReportStopProblems();

 protected:
  // Runs once on the worker thread: creates and initialises the directory on the base port
  // (53200, or VDS_BASE_PORT's), then opens the administration listener (VDS_ADMIN_ADDRESS).
  // A failed start of either is logged and leaves the service running without it.
  bool ThreadFunc() override;

 private:
  friend Result GetServiceMain(RefPtr<HalvorenDirectoryServiceMain>& service);

  HalvorenDirectoryServiceMain();
  ~HalvorenDirectoryServiceMain() override;

  void ReleaseDirectory();
  void StartAdminListener(uint16_t requestPort, const RefPtr<halvoren::server::HalvorenDirectoryService>& directory);
  void StopAdminListener();

  // The start-up line of the console, e.g. "... listens on ports 53200 (requests) and 53201
  // (callbacks); log files in <folder>; Ctrl-C stops it" (or "no log files: cannot write in
  // <folder>").
  std::string StartLine(uint16_t requests, uint16_t callbacks);

  // Both set before the worker thread starts, read only afterwards.
  RefPtr<ConsoleStore> console_;
  bool foreground_ = false;

  std::mutex directoryLock_;
  RefPtr<halvoren::server::HalvorenDirectoryService> directory_;  // guarded by directoryLock_
  // Made by the worker, ended by a stop; both guarded by directoryLock_.
  std::unique_ptr<halvoren::server::AdminContent> content_;
  std::unique_ptr<AdminServer> admin_;
};

// The process's one service object, with a reference for the caller. The first call
// creates it (and so configures logging) and keeps it until the process exits.
Result GetServiceMain(RefPtr<HalvorenDirectoryServiceMain>& service);

}  // namespace quorvel
