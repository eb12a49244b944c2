/*
 * Holds the process's one service object: it sets up file logging when it is constructed, can echo
 * the log to standard error, and brings the directory up on the service's worker thread.
 * ThreadFunc reads the base port from the environment, creates and initialises the directory, then
 * opens the administration listener over it. A stop tears down in the reverse order: listener
 * first, then the directory. directory_, content_ and admin_ are shared between the worker and the
 * stopping thread, so each is only read or replaced under directoryLock_. console_ and foreground_
 * are written before the worker starts and only read afterwards. OnStop takes RunMutex so that it
 * cannot release the directory while ThreadFunc is still building it.
 */
#include "DirectoryServiceMain.h"

#include <unistd.h>

#include <csignal>

#include "AdminAddress.h"
#include "BasePort.h"
#include "DataFolder.h"
#include "FileStore.h"
#include "LogSite.h"
#include "Logger.h"
#include "MethodGuard.h"

namespace quorvel {
namespace {
constexpr char kLogSource[] = "DirectoryService/Src/DirectoryServiceMain";
// Passed to CreateFileStore as the store's size limit.
constexpr uint32_t kLogFileMaxSize = 0xA00000;
}  // namespace

// The Result is not checked, so construction goes ahead even when the log folder or file store
// cannot be made; the service then runs without file logs.
HalvorenDirectoryServiceMain::HalvorenDirectoryServiceMain() { ConfigureLogger(0); }

// ReleaseDirectory moves each member out before acting on it. If OnStop has already released
// everything, this call finds null pointers and neither stops a listener nor shuts down a
// directory.
HalvorenDirectoryServiceMain::~HalvorenDirectoryServiceMain() {
  EndService();
  ThreadStop();
  ReleaseDirectory();
}

std::string HalvorenDirectoryServiceMain::LogFolder(bool create) {
  return GetDataFolderPath("RozirEri", "Vantrose", "DirectoryService/Logs", create, false);
}

Result HalvorenDirectoryServiceMain::ConfigureLogger(uint32_t detailLevel) {
  QUORVEL_METHOD("ConfigureLogger");
  const std::string folder = LogFolder(/*create=*/true);
  RefPtr<ILogStore> store;
  // The logger is left as it was when the store cannot be created or comes back null.
  if (Failed(CreateFileStore("DirectoryService", folder, kLogFileMaxSize, 0, store)) || !store) {
    return E_FAILED;
  }
  RefPtr<ILogger> logger = GetLogger();
  if (Failed(logger->AddStore(store.get())) || Failed(logger->SetDetailLevel(detailLevel))) {
    return E_FAILED;
  }
  return QRESULT_ONLY(S_OK);
}

void HalvorenDirectoryServiceMain::EchoToStandardError(bool foreground) {
  const ConsoleStore::Form form = ConsoleStore::FormFor(STDERR_FILENO);
  // A run under systemd whose standard error is not the journal gets no console echo. console_
  // stays null, so ThreadFunc announces nothing and stop problems are neither held nor reported.
  if (!foreground && form != ConsoleStore::Form::Journal) return;
  // A console that went away (a closed pipe) must cost the line, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  RefPtr<ConsoleStore> console(new ConsoleStore(STDERR_FILENO, form));
  // On failure console_ keeps its null value, and every later console step is skipped.
  if (Failed(GetLogger()->AddStore(console.get()))) return;
  console_ = std::move(console);
  foreground_ = foreground;
}

std::string HalvorenDirectoryServiceMain::StartLine(uint16_t requests, uint16_t callbacks) {
  const std::string folder = LogFolder(/*create=*/false);
  // Checks write and search permission on the folder. create=false means a folder that does not
  // exist yet reads as not writable, and the line says "no log files".
  const bool writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
  return GetServiceName() + " listens on ports " + std::to_string(requests) + " (requests) and " +
         std::to_string(callbacks) + " (callbacks); " +
         (writable ? "log files in " : "no log files: cannot write in ") + folder +
         (foreground_ ? "; Ctrl-C stops it" : "");
}

// Neither failure stops the service. A null directory, or one whose Initialize failed, is still
// handed to the administration listener and stored in directory_. The listener can then report the
// state instead of the service exiting.
bool HalvorenDirectoryServiceMain::ThreadFunc() {
  QUORVEL_METHOD("quorvel::HalvorenDirectoryServiceMain::ThreadFunc");
  const std::string name = GetServiceName();
  const BasePort port = BasePort::FromEnvironment();
  if (console_) console_->Announce(StartLine(port.requests(), port.callbacks()));
  // The problem text is only logged. The ports that port reports are still used.
  if (!port.problem().empty()) QLOG_WARNING("%s", port.problem().c_str());
  RefPtr<halvoren::server::HalvorenDirectoryService> directory(
      new (std::nothrow) halvoren::server::HalvorenDirectoryService(port.requests()));
  if (!directory) {
    QLOG_SEVERE("Unable to instantiate %s", name.c_str());
  } else if (Failed(directory->Initialize())) {
    QLOG_SEVERE("Unable to initialize %s Service", name.c_str());
  }
  // The listener is started before directory_ is set, so it receives the directory through the
  // parameter rather than reading the member.
  StartAdminListener(port.requests(), directory);
  {
    // OnStop and the destructor read directory_ from another thread, so the handover happens under
    // the lock.
    std::lock_guard<std::mutex> guard(directoryLock_);
    directory_ = std::move(directory);
  }
  QLOG_INFO("%s Started", name.c_str());
  return false;
}

void HalvorenDirectoryServiceMain::OnStop() {
  QUORVEL_METHOD("quorvel::HalvorenDirectoryServiceMain::OnStop");
  // Holding starts before the release, so the failures logged by calls the release cuts short are
  // held back rather than echoed.
  if (console_) console_->HoldProblems();
  // A stop may arrive while the worker is still bringing the directory up: wait for that
  // loop body to finish, so the directory it creates is the one released here.
  {
    std::lock_guard<std::recursive_mutex> running(RunMutex());
    ReleaseDirectory();
  }
  QLOG_INFO("%s Stopped", GetServiceName().c_str());
}

void HalvorenDirectoryServiceMain::ReportStopProblems() {
  // Called after the run returns, so every line held since OnStop is counted.
  if (console_) console_->ReleaseProblems("Stopping cut short what was in flight");
}

void HalvorenDirectoryServiceMain::StartAdminListener(
    uint16_t requestPort, const RefPtr<halvoren::server::HalvorenDirectoryService>& directory) {
  QUORVEL_METHOD("quorvel::HalvorenDirectoryServiceMain::ThreadFunc");
  const AdminAddress address = AdminAddress::FromEnvironment(requestPort);
  if (!address.problem().empty()) QLOG_WARNING("%s", address.problem().c_str());
  // With the listener disabled, content_ and admin_ stay null and StopAdminListener has nothing to
  // end.
  if (!address.enabled()) return;
  auto content = std::make_unique<halvoren::server::AdminContent>(requestPort, address.ToString());
  // Only a null directory gets a reason. A directory whose Initialize failed is passed with an
  // empty reason.
  content->SetDirectory(directory, directory ? std::string() : "the directory could not be made");
  auto admin = std::make_unique<AdminServer>(
      [view = content.get()](std::string_view path, const AdminServer::Arguments& arguments) {
        return view->Answer(path, arguments);
      });
  std::string problem;
  // On this early return the locals are destroyed in reverse order of declaration, so admin goes
  // before content.
  if (!admin->Start(address, problem)) {
    QLOG_SEVERE("Unable to open the administration port (status page, metrics, health): %s",
                problem.c_str());
    return;
  }
  QLOG_INFO("Status page, metrics and health check on http://%s/", address.ToString().c_str());
  std::lock_guard<std::mutex> guard(directoryLock_);
  content_ = std::move(content);
  admin_ = std::move(admin);
}

void HalvorenDirectoryServiceMain::StopAdminListener() {
  // Declared admin then content, so on leaving scope content would be destroyed first. The
  // explicit reset below ends admin before that happens.
  std::unique_ptr<AdminServer> admin;
  std::unique_ptr<halvoren::server::AdminContent> content;
  {
    // The pointers are only moved out under the lock; destroying them happens after the lock is
    // released.
    std::lock_guard<std::mutex> guard(directoryLock_);
    admin = std::move(admin_);
    content = std::move(content_);
  }
  // Ends the listener's thread before what it reads goes.
  admin.reset();
}

void HalvorenDirectoryServiceMain::ReleaseDirectory() {
  // The listener goes first because its content holds the directory and answers requests from it.
  StopAdminListener();
  RefPtr<halvoren::server::HalvorenDirectoryService> directory;
  {
    std::lock_guard<std::mutex> guard(directoryLock_);
    directory = std::move(directory_);
  }
  // The directory's stub holds it too; Shutdown ends that cycle so this is the last
  // reference and both ports close now.
  if (directory) directory->Shutdown();
}

Result GetServiceMain(RefPtr<HalvorenDirectoryServiceMain>& service) {
  // A function-local static: it is constructed once, on the first call, even when calls race. It
  // is never released before exit, so the destructor runs only at process exit.
  static RefPtr<HalvorenDirectoryServiceMain> instance(new HalvorenDirectoryServiceMain());
  service = instance;
  return S_OK;
}

}  // namespace quorvel
