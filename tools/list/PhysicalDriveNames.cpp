#include "platform/disk_api.h"
#include "platform/disk_facts.h"
#include "tools/list/DriveNames.h"

namespace lister {

std::int32_t PhysicalDriveNames::DiskCount() {
    return platform::kPhysicalDriveCount;
}

std::string PhysicalDriveNames::PathOf(std::int32_t disk) {
    if (disk < 0 || disk >= platform::kPhysicalDriveCount) {
        return {};
    }
    return "\\\\.\\PhysicalDrive" + std::to_string(disk);
}

base::Result<DrivePresence> PhysicalDriveNames::Probe(std::int32_t disk) {
    const std::string path = PathOf(disk);
    if (path.empty()) {
        return DrivePresence::kAbsent;
    }
    const HANDLE handle =
        disk_.CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        disk_.CloseHandle(handle);
        return DrivePresence::kOpens;
    }
    const DWORD error = disk_.GetLastError();
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return DrivePresence::kAbsent;
    case ERROR_ACCESS_DENIED:
        return base::Fail("access denied (listing drives needs administrator rights)");
    default:
        return base::Fail("it cannot be opened (error " + std::to_string(error) + ")");
    }
}

const char* PhysicalDriveNames::Help() const {
    return "Drives: \\\\.\\PhysicalDrive0 to 31, every one opened read-only; numbers that name no drive\n"
           "are left out, drives that exist but cannot be opened are reported (listing needs\n"
           "administrator rights).\n";
}

} // namespace lister
