#include "app/DriveSectors.h"

#include "platform/disk_api.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace app {
namespace {
std::uint64_t bytesRead = 0;
} // namespace

const char* const kDriveNotOpen = "the drive cannot be opened or gives no geometry";

std::uint64_t DriveSectors::BytesRead() {
    return bytesRead;
}

void DriveSectors::ResetBytesRead() {
    bytesRead = 0;
}

DriveSectors::DriveSectors(int disk) {
    auto& api = platform::Disk();
    char path[32] = {};
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", disk);
    HANDLE h = api.CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        return;
    }
    handle_ = h;
    std::uint8_t geometry[sizeof(DISK_GEOMETRY_EX)] = {};
    DWORD returned = 0;
    if (!api.DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry, sizeof geometry,
                             &returned) ||
        returned < offsetof(DISK_GEOMETRY_EX, Data)) {
        return;
    }
    DISK_GEOMETRY_EX g;
    std::memcpy(&g, geometry, sizeof g);
    const DWORD ss = g.Geometry.BytesPerSector;
    if (ss < 512 || ss > 4096 || (ss & (ss - 1)) != 0 || g.DiskSize.QuadPart <= 0) {
        return;
    }
    sectorSize_ = ss;
    sectors_ = static_cast<std::uint64_t>(g.DiskSize.QuadPart) / ss;
}

DriveSectors::~DriveSectors() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        platform::Disk().CloseHandle(handle_);
    }
}

base::Result<std::vector<std::uint8_t>> DriveSectors::Read(std::uint64_t lba, std::uint32_t count) {
    if (!IsOpen()) {
        return base::Fail(kDriveNotOpen);
    }
    // A read of more than 4 MiB is never needed: a table or a boot sector is far smaller.
    if (count == 0 || count > (4u << 20) / sectorSize_ || lba >= sectors_ || count > sectors_ - lba) {
        return base::Fail(std::to_string(count) + " sectors from sector " + std::to_string(lba) +
                          " are not a read of the drive's " + std::to_string(sectors_) + " sectors");
    }
    auto& api = platform::Disk();
    const DWORD bytes = count * sectorSize_;
    std::vector<std::uint8_t> out(bytes, 0);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(lba * sectorSize_);
    if (!api.SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        return base::Fail("the drive cannot be read at sector " + std::to_string(lba) + " (error " +
                          std::to_string(api.GetLastError()) + ")");
    }
    DWORD got = 0;
    const BOOL read = api.ReadFile(handle_, out.data(), bytes, &got);
    bytesRead += read ? std::min(got, bytes) : 0;
    if (!read) {
        return base::Fail("sector " + std::to_string(lba) + " cannot be read (error " +
                          std::to_string(api.GetLastError()) + ")");
    }
    if (got != bytes) {
        return base::Fail("the read from sector " + std::to_string(lba) + " gave " + std::to_string(got) +
                          " of " + std::to_string(bytes) + " bytes");
    }
    return out;
}

base::Result<format::gpt::Copies> ReadGptCopies(DriveSectors& drive) {
    if (!drive.IsOpen()) {
        return base::Fail(kDriveNotOpen);
    }
    const std::uint32_t ss = drive.SectorSize();
    const format::ReadAt read = [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (offset % ss != 0 || length % ss != 0 || length / ss > UINT32_MAX) {
            return false;
        }
        const base::Result<std::vector<std::uint8_t>> sectors =
            drive.Read(offset / ss, static_cast<std::uint32_t>(length / ss));
        if (!sectors) {
            return false;
        }
        std::memcpy(buffer, sectors->data(), length);
        return true;
    };
    return format::gpt::ReadCopies(read, ss, drive.Sectors() * ss);
}

} // namespace app
