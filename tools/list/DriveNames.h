// What the lister needs to know about drives beyond the disk queries: which disk numbers to account
// for, the path a user knows each by, and why one that the inventory did not list is missing.
#pragma once

#include "base/Result.h"
#include "platform/disk_facts.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class DiskApi;
}

namespace lister {

// What opening a drive that the inventory did not list tells of it: there is no such drive, which
// is nothing to report, or it opens (so it could not be read as a disk).
enum class DrivePresence { kAbsent, kOpens };

class DriveNames {
  public:
    virtual ~DriveNames() = default;
    // How many disk numbers there are to account for, from 0, absent ones included.
    virtual std::int32_t DiskCount() = 0;
    // The path of drive `disk` for a user to read; empty when the number names no drive.
    virtual std::string PathOf(std::int32_t disk) = 0;
    // Whether drive `disk`, which has a path but was not listed, is there; why it cannot be
    // opened, for a user to read, when it is there but refuses.
    virtual base::Result<DrivePresence> Probe(std::int32_t disk) = 0;
    // The --help paragraph on where the drives come from, lines ending in '\n'.
    virtual const char* Help() const = 0;
};

// A probe of a drive that is named by its path, from the reason it gives: opens when there is none.
inline base::Result<DrivePresence> ProbeFromReason(std::string reason) {
    if (reason.empty()) {
        return DrivePresence::kOpens;
    }
    return base::Fail(std::move(reason));
}

// Why drive n, which has a path but the inventory did not list, is missing, for a user to read after
// "drive N (path): "; nothing when there is no such drive.
inline std::optional<std::string> WhyNotListed(DriveNames& names, std::int32_t n) {
    constexpr char kNotADisk[] = "it cannot be read as a disk";
    if (n >= platform::kPhysicalDriveCount) {
        return std::string("only drives 0 to 31 are listed");
    }
    const base::Result<DrivePresence> presence = names.Probe(n);
    if (!presence) {
        return presence.Message().empty() ? std::string(kNotADisk) : presence.Message();
    }
    if (*presence == DrivePresence::kAbsent) {
        return std::nullopt;
    }
    return std::string(kNotADisk);
}

// Windows' names: disk numbers 0 to 31, the ones the inventory tries, as \\.\PhysicalDriveN. Which
// of them exist is learnt by opening them through `disk` for reading, as the inventory does: one
// that is not found (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) is simply absent, as most of the 32
// are on any machine, and is not reported; one that exists but cannot be opened is, so that a run
// without administrator rights does not pass for a machine without drives.
class PhysicalDriveNames final : public DriveNames {
  public:
    explicit PhysicalDriveNames(platform::DiskApi& disk) : disk_(disk) {}
    std::int32_t DiskCount() override;
    std::string PathOf(std::int32_t disk) override;
    base::Result<DrivePresence> Probe(std::int32_t disk) override;
    const char* Help() const override;

  private:
    platform::DiskApi& disk_;
};

} // namespace lister
