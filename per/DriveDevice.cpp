#include "per/DriveDevice.h"

#include "per/GPTData.h"
#include "per/MBRData.h"
#include "per/RAWData.h"
#include "platform/disk_api.h"
#include "platform/text.h"

#include <cstring>
#include <memory>

namespace PER {

DriveDevice::DriveDevice(std::int32_t diskNumber_) : diskNumber(diskNumber_) {
    path = platform::ToUtf8(platform::FormatBounded(32, u"\\\\.\\PhysicalDrive%d", {diskNumber}));
}

DriveDevice::~DriveDevice() {
    delete driveData; // before the handle it borrows is closed by ~File
    driveData = nullptr;
}

bool DriveDevice::Open() {
    const DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    handle = platform::Disk().CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          OPEN_EXISTING, 0);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return false;
    }
    isOpen = true;
    return CreateDriveData();
}

bool DriveDevice::CreateDriveData() {
    auto buffer = std::make_unique<std::uint8_t[]>(layout::kGeometryWithStyleBytes);
    std::memset(buffer.get(), 0, layout::kGeometryWithStyleBytes);
    DWORD returned = 0;
    if (!platform::Disk().DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer.get(),
                                          layout::kGeometryWithStyleBytes, &returned)) {
        return false;
    }
    std::int32_t style = 0;
    std::memcpy(&style, buffer.get() + layout::kGeometryStyleOffset, sizeof style);
    switch (style) {
    case PARTITION_STYLE_GPT:
        driveData = new GPTData(diskNumber, handle);
        break;
    case PARTITION_STYLE_MBR:
        driveData = new MBRData(diskNumber, handle);
        break;
    default:
        driveData = new RAWData();
        break;
    }
    return true;
}

} // namespace PER
