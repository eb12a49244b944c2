#pragma once

#include <ostream>
#include <string>

namespace quorvel::halvoren::tools {

// vdsbench: load on a directory service, through the client library.
//
//   vdsbench [--host H] [--port N] [--timeout S] [--json] updates --connections C --seconds S
//   vdsbench [--host H] [--port N] [--timeout S] [--json] enumerate --displays N [--runs R]
//            [--connections C] [--extended] [--enumeration-timeout S]
//            [--service-pid PID | --admin-port N]
//   vdsbench [--host H] [--port N] [--timeout S] [--json] idle --connections C [--seconds S]
//            [--keepalive INTERVAL/TIMEOUT] [--service-pid PID]
//
// Results go to out (a summary, or one JSON document with --json). A progress line goes to
// err while it runs when errIsTerminal. Answers the exit status: 0 when every call
// succeeded (and, for enumerate, every display arrived; for idle, every connection stayed
// open), 1 otherwise, 2 for a wrong command line. procRoot is the kernel's process folder,
// where the enumerate command reads the machine's available memory (meminfo) and finds the
// service's process; tests lay out one of their own.
int RunVdsBench(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                bool errIsTerminal, const std::string& procRoot = "/proc");

}  // namespace quorvel::halvoren::tools
