// drumlin-list's --capture and --replay, taken off the command line before the lister sees it:
//   --capture FILE  writes a capture of the drives (what the inventory asks of them, as answered)
//                   into FILE, a new file, then lists the drives as the capture replays them;
//   --replay FILE   lists the drives of a capture made elsewhere, exactly as they listed there.
#pragma once

#include "platform/disk_api.h"
#include "tools/list/CommandLine.h"
#include "tools/list/DriveNames.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform::capture {
class ReplayDisk;
}

namespace lister {

// The drives of a capture, known by the paths they had where it was taken, with the reasons they
// gave there when they could not be opened.
class ReplayDriveNames final : public DriveNames {
  public:
    explicit ReplayDriveNames(platform::capture::ReplayDisk& disk) : disk_(disk) {}
    std::int32_t DiskCount() override;
    std::string PathOf(std::int32_t disk) override;
    base::Result<DrivePresence> Probe(std::int32_t disk) override;
    const char* Help() const override;

  private:
    platform::capture::ReplayDisk& disk_;
};

// What a capture records of drive `disk` of `names` when it did not open: nothing when there is no
// such drive, an empty reason when it opens, else why it cannot be opened.
std::optional<std::string> OpenFailureForCapture(DriveNames& names, std::int32_t disk);

// The listing with --capture (the drives of `disk` captured into a new file, then listed as the
// capture replays them) or --replay (a capture's drives listed, `disk` never asked): ListDrives'
// status, or 1 when the capture cannot be written, 2 when the capture to replay cannot be read
// (the file named, and why, on `err`).
int ListWithCapture(const ListerOptions& options, platform::DiskApi& disk, DriveNames& names,
                    std::ostream& out, std::ostream& err);

} // namespace lister
