#pragma once

#include <ostream>

namespace quorvel::halvoren::tools {

// vdsctl: registers displays with a directory service and lists them.
//
//   vdsctl [--host H] [--port N] [--timeout S] update --id UUID --name NAME
//          [--secondary TEXT] --address A.B.C.D --port N [--tag N] [--extension TEXT]
//          [--every SECONDS]
//   vdsctl [--host H] [--port N] [--timeout S] list [--extended] [--json]
//   vdsctl [--host H] [--port N] [--timeout S] status [--admin-port N] [--json]
//
// Results go to out, one error line to err. Answers the exit status: 0 on success, 1 when
// the command could not be carried out, 2 for a wrong command line (nothing is sent then).
// update --every blocks SIGINT and SIGTERM on the calling thread and waits for them between
// refreshes, so it must run before the process starts other threads that would take them.
int RunVdsCtl(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace quorvel::halvoren::tools
