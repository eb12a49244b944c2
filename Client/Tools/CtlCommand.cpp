/*
 * Implements vdsctl. Run adds the common options and three subcommands, parses, resolves the
 * common options, and then dispatches on the subcommand that was parsed. update checks its texts
 * into a Registration, then registers once or keeps refreshing until SIGINT or SIGTERM. list
 * enumerates the displays and prints them as a table or JSON. status reads /status.json from the
 * administration port and exits according to its "healthy" field. Option texts are collected as
 * strings in Ctl's members during parsing and checked only afterwards.
 */
#include "CtlCommand.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "AdminClient.h"
#include "CommandLine.h"
#include "DirectoryClient.h"
#include "DisplayListing.h"
#include "OptionText.h"
#include "StatusSummary.h"

namespace quorvel::halvoren::tools {
namespace {

using client::ClientStatus;
using client::DirectoryClient;

// Longest refresh period, in seconds (a day).
constexpr uint32_t kLongestPeriodSeconds = 86400;
// Keep-alive for a client that stays connected: the directory drops connections that
// carry nothing for five minutes, and the callback connection carries nothing here.
constexpr uint32_t kKeepAliveIntervalMs = 5000;

// The texts of update's options, as given.
struct UpdateTexts {
  std::string id;
  std::string name;
  std::string secondary;
  std::string address;
  std::string port;
  std::string tag;
  std::string extension;
  // Read only when --every was given; otherwise the registration is sent once.
  std::string every;
};

// A display's registration, checked.
struct Registration {
  UUID id;
  std::string name;
  std::string secondary;
  uint32_t address = 0;
  uint16_t port = 0;
  // Without --tag and --extension the five-field form goes out, as an older display host
  // sends it.
  bool sevenFields = false;
  // Sent only in the seven-field form.
  uint32_t tag = 1;
  std::string extension;
  uint32_t periodMs = 0;  // 0: once
};

// Stops at the first option that fails, leaving that option's message in error. The tag is parsed
// into 64 bits with a range of 0 to UINT32_MAX, so the narrowing below loses nothing; when --tag
// is absent it stays 1. The names and the extension are taken as given, without checks.
bool CheckRegistration(const UpdateTexts& texts, bool tagGiven, bool extensionGiven,
                       bool everyGiven, Registration& registration, std::string& error) {
  uint64_t tag = 1;
  if (!ParseUuidOption("--id", texts.id, registration.id, error) ||
      !ParseIpv4Option("--address", texts.address, registration.address, error) ||
      !ParsePortOption("--port", texts.port, registration.port, error) ||
      (tagGiven && !ParseWholeOption("--tag", texts.tag, "a tag", 0, UINT32_MAX, tag, error)) ||
      (everyGiven && !ParseSecondsOption("--every", texts.every, kLongestPeriodSeconds,
                                         registration.periodMs, error))) {
    return false;
  }
  registration.name = texts.name;
  registration.secondary = texts.secondary;
  // True whenever either option was given, even with a default value, such as "--tag 1".
  registration.sevenFields = tagGiven || extensionGiven;
  registration.tag = static_cast<uint32_t>(tag);
  registration.extension = texts.extension;
  return true;
}

// Both calls share the first five fields; only the seven-field form adds the tag and the
// extension.
ClientStatus Send(DirectoryClient& client, const Registration& registration) {
  if (!registration.sevenFields) {
    return client.UpdateDisplay(registration.id, registration.name, registration.secondary,
                                registration.address, registration.port);
  }
  return client.UpdateDisplay(registration.id, registration.name, registration.secondary,
                              registration.address, registration.port, registration.tag,
                              registration.extension);
}

// Waits up to periodMs for SIGINT or SIGTERM (blocked by the caller). True when one came.
bool StopRequested(const sigset_t& stops, uint32_t periodMs) {
  // Splits milliseconds into a timespec; 2500 becomes 2 s and 500000000 ns.
  timespec wait{static_cast<time_t>(periodMs / 1000), static_cast<long>(periodMs % 1000) * 1000000};
  for (;;) {
    // Returns the signal's number when SIGINT or SIGTERM is pending. On timeout it returns -1 with
    // EAGAIN; when another signal interrupts it, it returns -1 with EINTR and the loop waits the
    // full period again.
    const int signal = ::sigtimedwait(&stops, nullptr, &wait);
    if (signal > 0) return true;
    if (errno != EINTR) return false;  // the period is over
  }
}

class Ctl {
 public:
  Ctl(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  int Run(int argc, const char* const* argv) {
    CLI::App app{"Registers displays with a Vantrose Directory Service, lists them and shows its status.", "vdsctl"};
    // CLI11 refuses a command line without exactly one subcommand, and Parse below reports that as
    // a usage error.
    app.require_subcommand(1);
    line_.AddCommonOptions(app);
    CLI::App* update = AddUpdate(app);
    CLI::App* list = AddList(app);
    CLI::App* statusCommand = AddStatus(app);
    // A status means help was printed or the command line was wrong; either way nothing is sent.
    if (const auto status = line_.Parse(app, argc, argv, out_, err_)) return *status;
    DirectoryClient::Options options;
    // The common options are checked before any subcommand runs, so a bad --host or --port stops
    // even status.
    if (!line_.ResolveCommonOptions(options, err_)) return kExitUsage;
    if (update->parsed()) return Update(*update, options);
    if (list->parsed()) return List(options);
    if (statusCommand->parsed()) return Status(options);
    return line_.Fail(err_, "no command given (see vdsctl --help)", kExitUsage);
  }

 private:
  CLI::App* AddUpdate(CLI::App& app) {
    CLI::App* update = app.add_subcommand("update", "Registers a display or refreshes it.");
    update->footer(
        "--port here is the display's port: give the service's port before the command\n"
        "(vdsctl --port 53300 update ...). Without --tag and --extension the update goes out\n"
        "in its five-field form, as an older display host sends it.");
    // Required options make CLI11 refuse the command line before anything is sent.
    update->add_option("--id", texts_.id, "the display's identifier")->type_name("UUID")->required();
    update->add_option("--name", texts_.name, "primary name")->type_name("NAME")->required();
    update->add_option("--secondary", texts_.secondary, "secondary name (default empty)")
        ->type_name("TEXT");
    update->add_option("--address", texts_.address, "the display's IPv4 address")
        ->type_name("A.B.C.D")
        ->required();
    // This --port belongs to update, so fallthrough does not pass it to the main command; that is
    // why the service's port must come before "update".
    update->add_option("--port", texts_.port, "the display's port, 1 to 65535")
        ->type_name("N")
        ->required();
    update->add_option("--tag", texts_.tag, "a number from 0 to 4294967295 (default 1)")
        ->type_name("N");
    update->add_option("--extension", texts_.extension, "extension text (default empty)")
        ->type_name("TEXT");
    update->add_option("--every", texts_.every,
                       "refresh every SECONDS until Ctrl-C, as a display host does")
        ->type_name("SECONDS");
    return update;
  }

  CLI::App* AddList(CLI::App& app) {
    CLI::App* list = app.add_subcommand("list", "Lists the registered displays.");
    list->add_flag("--extended", extended_, "ask for extended entries, with their extension");
    list->add_flag("--json", json_, "print JSON for scripts instead of a table");
    return list;
  }

  CLI::App* AddStatus(CLI::App& app) {
    CLI::App* status = app.add_subcommand(
        "status", "Shows the service's health and main figures, from its administration port.");
    status->add_option("--admin-port", adminPort_,
                       "the administration port (default: the request port + 2)")
        ->type_name("N");
    status->add_flag("--json", json_, "print the figures as JSON for scripts");
    status->footer(
        "Exits with 0 when the directory serves, 1 when it does not or cannot be reached.");
    return status;
  }

  // The administration port defaults to the request port + 2. After ResolveCommonOptions the
  // request port is at most 65534, and 65534 + 2 does not fit in 16 bits, so that case needs
  // --admin-port.
  int Status(const DirectoryClient::Options& options) {
    uint16_t port = 0;
    std::string error;
    if (!adminPort_.empty()) {
      if (!ParsePortOption("--admin-port", adminPort_, port, error)) {
        return line_.Fail(err_, error, kExitUsage);
      }
    } else if (options.port > 65533) {
      return line_.Fail(err_, "--port: no administration port above " +
                                  std::to_string(options.port) + " + 1; give --admin-port",
                        kExitUsage);
    } else {
      port = static_cast<uint16_t>(options.port + 2);
    }
    const AdminClient::Answer answer =
        AdminClient::Get(options.host, port, "/status.json", options.timeoutMs);
    if (!answer.error.empty()) return line_.Fail(err_, answer.error, kExitFailure);
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing, so
    // it fails the is_object check below.
    const nlohmann::json status = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !status.is_object()) {
      return line_.Fail(err_, options.host + ":" + std::to_string(port) +
                                  " did not answer with the service's figures (HTTP " +
                                  std::to_string(answer.status) + ")",
                        kExitFailure);
    }
    if (json_) {
      out_ << status.dump(2) << std::endl;
    } else {
      StatusSummary::Write(out_, status, options.host + ":" + std::to_string(port));
      out_.flush();
    }
    // A missing "healthy" field counts as unhealthy and gives exit status 1.
    return status.value("healthy", false) ? kExitSuccess : kExitFailure;
  }

  // options is taken by value because the refresh path sets a keep-alive on this copy only.
  int Update(CLI::App& update, DirectoryClient::Options options) {
    Registration registration;
    std::string error;
    // count tells an option that was given apart from one left at its default, which decides
    // sevenFields and whether --every applies.
    if (!CheckRegistration(texts_, update.count("--tag") > 0, update.count("--extension") > 0,
                           update.count("--every") > 0, registration, error)) {
      return line_.Fail(err_, error, kExitUsage);
    }
    if (registration.periodMs == 0) {
      DirectoryClient client;
      ClientStatus status = client.Connect(options);
      if (status.ok()) status = Send(client, registration);
      if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
      out_ << "registered display " << registration.id.ToString() << " with " << client.Endpoint()
           << std::endl;
      return kExitSuccess;
    }
    // Set only for refreshing, where the client stays connected between periods.
    options.keepAliveIntervalMs = kKeepAliveIntervalMs;
    return Refresh(options, registration);
  }

  // Registers, then refreshes every period until SIGINT or SIGTERM. A refresh that fails is
  // reported and tried again next period on a new connection, as a display host does when
  // the service restarts; only the first registration must succeed.
  int Refresh(const DirectoryClient::Options& options, const Registration& registration) {
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before the client starts its threads, which inherit the mask, so the signal
    // waits for sigtimedwait below instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int status = RefreshLoop(options, registration, stops);
    // Restores the mask the process had before, whether the loop ended by a signal or by a
    // failure.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
  }

  // Only the first connection and registration can end the command with status 1. Later failures
  // are printed, the client is closed, and the next period connects again.
  int RefreshLoop(const DirectoryClient::Options& options, const Registration& registration,
                  const sigset_t& stops) {
    DirectoryClient client;
    ClientStatus status = client.Connect(options);
    if (status.ok()) status = Send(client, registration);
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    out_ << "registered display " << registration.id.ToString() << " with " << client.Endpoint()
         << "; refreshing every " << registration.periodMs / 1000.0 << " s until Ctrl-C"
         << std::endl;
    while (!StopRequested(stops, registration.periodMs)) {
      // A new connection is made only when the previous one is gone or was closed after a failure.
      status = client.Connected() ? ClientStatus() : client.Connect(options);
      if (status.ok()) status = Send(client, registration);
      if (!status.ok()) {
        // Fail is used only to print the line here; the status it returns is ignored and the loop
        // goes on.
        line_.Fail(err_, "refresh failed: " + status.message() + "; trying again next period", 0);
        client.Close();
      }
    }
    out_ << "stopped refreshing display " << registration.id.ToString() << std::endl;
    return kExitSuccess;
  }

  // The enumeration waits at most the --timeout value, the same limit as the connection.
  int List(const DirectoryClient::Options& options) {
    DirectoryClient client;
    std::vector<DisplayEntry> entries;
    ClientStatus status = client.Connect(options);
    if (status.ok()) status = client.Enumerate(extended_, options.timeoutMs, entries);
    if (!status.ok()) return line_.Fail(err_, status.message(), kExitFailure);
    if (json_) {
      out_ << DisplayListing::Dump(DisplayListing::ToJson(entries, extended_));
    } else {
      DisplayListing::WriteTable(out_, entries, extended_);
    }
    out_.flush();
    // The output is flushed so the whole listing is written before the process exits with status
    // 0.
    return kExitSuccess;
  }

  std::ostream& out_;
  std::ostream& err_;
  CommandLine line_{"vdsctl"};
  UpdateTexts texts_;
  bool extended_ = false;
  bool json_ = false;
  std::string adminPort_;
};

}  // namespace

// Each call builds its own Ctl, so no option values carry over from one run to the next.
int RunVdsCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  return Ctl(out, err).Run(argc, argv);
}

}  // namespace quorvel::halvoren::tools
