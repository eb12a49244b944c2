/*
 * Holds the option texts the tools share and checks them after parsing. AddCommonOptions binds
 * --host, --port and --timeout to string members with their defaults. Parse turns help requests
 * and parse errors into an exit status. ResolveCommonOptions converts the texts into
 * DirectoryClient::Options and reports the first bad value as one usage line. Calls go in that
 * order: add, parse, then resolve.
 */
#include "CommandLine.h"

#include "OptionText.h"

namespace quorvel::halvoren::tools {
namespace {

// Longest wait the tools accept for one step, in seconds (a day).
constexpr uint32_t kLongestTimeoutSeconds = 86400;

}  // namespace

// Values stay strings here and are checked in ResolveCommonOptions. capture_default_str shows the
// default values in the help text.
void CommandLine::AddCommonOptions(CLI::App& app) {
  app.add_option("--host", host_, "host name or IPv4 address of the directory service")
      ->type_name("HOST")
      ->capture_default_str();
  app.add_option("--port", port_,
                 "request port of the directory service; callbacks use the next port")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--timeout", timeout_, "seconds to wait for the connection and for each call")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.fallthrough();
}

// app.exit prints the help on out and returns 0. Any other parse error becomes one line on err and
// exit status 2.
std::optional<int> CommandLine::Parse(CLI::App& app, int argc, const char* const* argv,
                                      std::ostream& out, std::ostream& err) const {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    return Fail(err, std::string(error.what()) + " (see " + program_ + " --help)", kExitUsage);
  }
  return std::nullopt;
}

bool CommandLine::ResolveCommonOptions(client::DirectoryClient::Options& options,
                                       std::ostream& err) const {
  std::string error;
  // The checks run in order: host, then port, then timeout; each helper runs only when everything
  // before it passed, so at most one error is reported.
  if (host_.empty()) error = "--host: the host name is empty";
  if (error.empty() && ParsePortOption("--port", port_, options.port, error) &&
      ParseSecondsOption("--timeout", timeout_, kLongestTimeoutSeconds, options.timeoutMs,
                         error)) {
    // Callbacks use port + 1, and 65535 + 1 does not fit in a 16-bit port. options.host is set
    // only once every check has passed.
    if (options.port != 65535) {
      options.host = host_;
      return true;
    }
    error = "--port: '65535' leaves no port above it for callbacks (1 to 65534)";
  }
  Fail(err, error, kExitUsage);
  return false;
}

int CommandLine::Fail(std::ostream& err, const std::string& message, int status) const {
  err << program_ << ": " << message << std::endl;
  return status;
}

}  // namespace quorvel::halvoren::tools
