#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "DirectoryClient.h"

namespace quorvel::halvoren::tools {

// Exit statuses of vdsctl and vdsbench.
enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // the command could not be carried out (service not running, ...)
  kExitUsage = 2,    // the command line is wrong; nothing was sent
};

// What the tools share on their command lines: where the directory is (--host, --port) and
// how long to wait (--timeout), and the handling of parse errors and --help.
// Not thread-safe; one per command line.
class CommandLine {
 public:
  explicit CommandLine(std::string program) : program_(std::move(program)) {}

  // Adds --host, --port and --timeout to the main command. Subcommands that do not have an
  // option of the same name pass these on (CLI11's fallthrough).
  void AddCommonOptions(CLI::App& app);

  // Parses argv. Nothing when the program is to go on; otherwise the exit status to end
  // with: 0 after --help printed the help on out, 2 after one error line on err.
  std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                           std::ostream& err) const;

  // Checks --host, --port and --timeout. False with one error line on err when one is wrong.
  bool ResolveCommonOptions(client::DirectoryClient::Options& options, std::ostream& err) const;

  // Writes "<program>: <message>" as one line on err and answers status.
  int Fail(std::ostream& err, const std::string& message, int status) const;

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::string host_ = "127.0.0.1";
  std::string port_ = "53200";
  std::string timeout_ = "5";
};

}  // namespace quorvel::halvoren::tools
