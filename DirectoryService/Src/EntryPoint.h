#pragma once

#include <string>
#include <vector>

namespace quorvel {

// What the executable does for its command line; only the first argument counts:
//   (none)        run as a systemd service in the foreground
//   -i            install the service with the current directory as the executable's folder
//   -i:<folder>   install the service with that folder
//   -u            remove the service
//   -e            run as an ordinary process until SIGINT or SIGTERM
//   anything else print the usage text
// Always 0, whatever the outcome. A failed install or removal, and an install for a folder
// without the executable, add one line on standard error that says why. The unit directory
// is /etc/systemd/system unless the environment variable VDS_SYSTEMD_UNIT_DIR names another
// (for tests and staging). A run echoes its log to standard error: always with -e, and with
// no argument when standard error is systemd's journal.
int RunEntryPoint(const std::vector<std::string>& arguments);

// The quoted executable path for a folder: "<folder>/VantroseDirectoryService", with no
// doubled "/" when the folder already ends with one.
std::string BinaryPathFor(const std::string& folder);

}  // namespace quorvel
