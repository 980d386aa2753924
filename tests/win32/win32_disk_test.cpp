// The Windows backend of the disk queries, run on Windows itself (or Wine), alone and under the
// inventory.
#include "per/DriveData.h"
#include "per/DriveManager.h"
#include "platform/win32/Win32Disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using platform::win32::Win32Disk;

bool UnderWine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class Win32DiskTest : public ::testing::Test {
  protected:
    void TearDown() override { PER::DriveManager::Release(); }

    Win32Disk disk;
    platform::ScopedDiskApi useDisk{disk};
};

TEST_F(Win32DiskTest, AnAbsentDriveFailsWithFileNotFound) {
    HANDLE h = disk.CreateFileA("\\\\.\\PhysicalDrive31", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                OPEN_EXISTING, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(disk.GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The inventory finds a drive letter by comparing the NT link of a partition with the DOS device
// of each root; both ways must name the same device for every root.
TEST_F(Win32DiskTest, EachRootResolvesAlikeThroughItsDosDeviceAndItsNtLink) {
    char16_t roots[105] = {};
    const DWORD n = disk.GetLogicalDriveStringsW(105, roots);
    ASSERT_GE(n, 4u);
    ASSERT_LT(n, 105u);
    int fileSystems = 0;
    for (DWORD i = 0; i < n; i += 4) {
        const char16_t device[3] = {roots[i], u':', 0};
        SCOPED_TRACE(std::string(1, static_cast<char>(roots[i])));
        EXPECT_EQ(roots[i + 1], u':');
        EXPECT_EQ(roots[i + 2], u'\\');
        EXPECT_EQ(roots[i + 3], 0);

        char16_t dosTarget[1024] = {};
        ASSERT_GT(disk.QueryDosDeviceW(device, dosTarget, 1024), 0u);
        const std::u16string link = std::u16string(u"\\??\\") + device;
        char16_t linkTarget[513] = {};
        ASSERT_TRUE(PER::QuerySymbolicLinkTarget(link.c_str(), linkTarget, 1024));
        EXPECT_EQ(std::u16string(linkTarget), std::u16string(dosTarget));

        char16_t label[261] = {};
        char16_t fileSystem[261] = {};
        DWORD maxComponent = 0, flags = 0;
        if (disk.GetDriveTypeW(&roots[i]) == DRIVE_FIXED &&
            disk.GetVolumeInformationW(&roots[i], label, 261, nullptr, &maxComponent, &flags, fileSystem,
                                       261)) {
            EXPECT_NE(fileSystem[0], 0);
            ++fileSystems;
        }
    }
    EXPECT_GE(fileSystems, 1); // the system drive at least
}

// Wine has one physical drive, \\.\PhysicalDrive0, a stand-in that answers the geometry query but
// not the layout query. This is the path the tool's end-to-end run under Wine takes.
TEST_F(Win32DiskTest, WinesDriveListsAsOneMbrDriveWithoutRows) {
    if (!UnderWine()) {
        GTEST_SKIP() << "describes the drive that Wine provides";
    }
    HANDLE h = disk.CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    unsigned char buffer[layout::kGeometryWithStyleBytes] = {};
    DWORD returned = 0;
    ASSERT_TRUE(disk.DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer, sizeof buffer,
                                     &returned));
    EXPECT_GE(returned, 32u); // the geometry and the disk size at least
    DISK_GEOMETRY_EX geometry;
    std::memcpy(&geometry, buffer, sizeof geometry);
    EXPECT_EQ(geometry.DiskSize.QuadPart,
              geometry.Geometry.Cylinders.QuadPart * geometry.Geometry.TracksPerCylinder *
                  geometry.Geometry.SectorsPerTrack * geometry.Geometry.BytesPerSector);
    EXPECT_GT(geometry.DiskSize.QuadPart, 0);

    STORAGE_PROPERTY_QUERY query{};
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    descriptor.Size = sizeof descriptor;
    EXPECT_TRUE(disk.DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &descriptor,
                                     sizeof descriptor, &returned));
    EXPECT_NE(descriptor.BusType, BusTypeUsb);
    EXPECT_TRUE(disk.CloseHandle(h));

    PER::DriveManager* manager = PER::DriveManager::Instance();
    ASSERT_EQ(manager->GetDeviceCount(), 1u);
    PER::DriveData* data = manager->GetDriveData(0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetStyle(), PARTITION_STYLE_MBR);
    EXPECT_EQ(data->GetEntryCount(), 0);
    EXPECT_EQ(data->GetDeviceType(), 0); // GetDriveTypeW calls the drive's root DRIVE_UNKNOWN
    EXPECT_EQ(data->GetDiskSize(), geometry.DiskSize.QuadPart);
}

} // namespace
