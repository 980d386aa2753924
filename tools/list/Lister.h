// The work of drumlin-list, callable in-process: the lister's main hands it the command line, and
// tests and fuzzers run it on disk images of their choice with their own output streams. The run
// reads its command line (CommandLine), collects the listing (Listing) and lays it out as a table
// (TextListing) or as JSON (JsonListing).
#pragma once

#include "platform/disk_api.h"
#include "tools/list/CommandLine.h"
#include "tools/list/DriveNames.h"

#include <ostream>
#include <string>
#include <vector>

namespace lister {

// drumlin-list for the arguments `args` (without the program name), on the drives that `disk` sees
// (or a capture's, with --replay): the listing or the help and version texts go to `out`, messages
// about drives that could not be listed and usage errors to `err`. `disk` is installed as the disk
// backend for the run; `names` gives the drives' paths and accounts for those the inventory did not
// list. --help and --version touch neither. Returns the program's exit status: 0 when every named
// drive was listed, 1 when one could not be or the listing or the capture could not be written, 2 on
// bad usage or a capture that cannot be read.
int RunLister(const std::vector<std::string>& args, platform::DiskApi& disk, DriveNames& names,
              std::ostream& out, std::ostream& err);

// The listing alone, for options whose action is to list, on `disk`'s drives (captures are the
// caller's): 0, or 1 when a drive could not be listed or the listing could not be written.
int ListDrives(const ListerOptions& options, platform::DiskApi& disk, DriveNames& names, std::ostream& out,
               std::ostream& err);

} // namespace lister
