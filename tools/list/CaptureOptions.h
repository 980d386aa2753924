// drumlin-list's --capture and --replay, taken off the command line before the lister sees it:
//   --capture FILE  writes a capture of the drives (what the inventory asks of them, as answered)
//                   into FILE, a new file, then lists the drives as the capture replays them;
//   --replay FILE   lists the drives of a capture made elsewhere, exactly as they listed there.
#pragma once

#include "platform/disk_api.h"
#include "tools/list/DriveNames.h"

#include <ostream>
#include <string>
#include <vector>

namespace lister {

// The lister's exit status: RunLister's, or 1 when a capture cannot be read or written (the reason
// on `err`), 2 on bad usage of the two options.
int RunListerWithCaptures(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
                          std::ostream& out, std::ostream& err);

} // namespace lister
