#include "platform/posix/DriveReader.h"

#include "platform/posix/Io.h"
#include "platform/posix/errors.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform::posix {

namespace {

// Windows reports drives backed by a file (VHDs) on this bus.
constexpr auto kBusTypeFileBackedVirtual = static_cast<STORAGE_BUS_TYPE>(15);

DWORD WindowsError(int error) {
    return Win32Error(error, ERROR_NOT_READY);
}

// Reads a small sysfs attribute; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return {};
    }
    char text[64] = {};
    const ssize_t n = read(file.Get(), text, sizeof text - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

void Refuse(OpenedDrive& drive, DWORD error, std::string problem) {
    drive.fd.Reset();
    drive.model.openError = error;
    drive.model.driveType = DRIVE_NO_ROOT_DIR; // no device to speak of
    drive.problem = std::move(problem);
}

// The bus of a block device, from where sysfs places it.
STORAGE_BUS_TYPE BusOf(const std::string& device) {
    if (device.find("/usb") != std::string::npos) {
        return BusTypeUsb;
    }
    if (device.find("/nvme") != std::string::npos) {
        return BusTypeNvme;
    }
    if (device.find("/ata") != std::string::npos) {
        return BusTypeSata;
    }
    if (device.find("/host") != std::string::npos) {
        return BusTypeScsi;
    }
    return BusTypeUnknown;
}

} // namespace

void OpenDrive(const std::string& path, OpenedDrive& drive) {
    model::DriveModel& m = drive.model;
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) {
        Refuse(drive, WindowsError(errno), ErrnoText(errno));
        return;
    }
    if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode)) {
        Refuse(drive, ERROR_ACCESS_DENIED, "not a disk image file or block device");
        return;
    }
    drive.fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!drive.fd) {
        Refuse(drive, WindowsError(errno), ErrnoText(errno));
        return;
    }
    struct stat st {};
    // The path may have been swapped between the two looks; trust only what was opened.
    if (fstat(drive.fd.Get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
        Refuse(drive, ERROR_ACCESS_DENIED, "not a disk image file or block device");
        return;
    }
    fcntl(drive.fd.Get(), F_SETFL, fcntl(drive.fd.Get(), F_GETFL) & ~O_NONBLOCK);

    if (S_ISREG(st.st_mode)) {
        m.size = st.st_size;
        drive.isFile = true;
        m.bus = kBusTypeFileBackedVirtual; // an image is a fixed disk, as a mounted VHD is
    } else {
        std::uint64_t bytes = 0;
        if (ioctl(drive.fd.Get(), BLKGETSIZE64, &bytes) != 0) {
            Refuse(drive, WindowsError(errno), ErrnoText(errno));
            return;
        }
        m.size = bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
        int sectorBytes = 0;
        if (ioctl(drive.fd.Get(), BLKSSZGET, &sectorBytes) == 0 && sectorBytes > 0) {
            m.bytesPerSector = static_cast<DWORD>(sectorBytes);
        }
        hd_geometry geometry{};
        if (ioctl(drive.fd.Get(), HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 &&
            geometry.sectors != 0) {
            m.tracksPerCylinder = geometry.heads;
            m.sectorsPerTrack = geometry.sectors;
        }
        const std::string sys =
            "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        m.removable = ReadAttribute(sys + "/removable").rfind('1', 0) == 0;
        char resolved[PATH_MAX] = {};
        m.bus = BusOf(realpath(sys.c_str(), resolved) ? resolved : "");
    }
    m.driveType = m.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    m.openError = ERROR_SUCCESS;
}

} // namespace platform::posix
