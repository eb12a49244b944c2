#pragma once

#include <string>

namespace quorvel {

// The folder under which the service keeps its files: the machine-wide application data
// folder ($PROGRAMDATA, else /var/lib), then the company folder ("Quorvel" when empty),
// optionally the user's name, the subfolder and the sub-subfolder. When the machine-wide
// folder cannot be written (nor the company folder in it, as a sandboxed service's state
// folder can be), the first of $TMPDIR, $TMP, $TEMP, the user's data folder
// ($XDG_DATA_HOME or ~/.local/share) and config folder ($XDG_CONFIG_HOME or ~/.config)
// that is set takes its place. With create, every missing folder along the path is made
// (failures are ignored).
std::string GetDataFolderPath(const std::string& companyFolder, const std::string& subFolder,
                              const std::string& subSubFolder, bool create, bool appendUserName);

}  // namespace quorvel
