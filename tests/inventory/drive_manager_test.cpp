#include "per/DriveManager.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fake::MiB;

// Notes whether every handle of an earlier enumeration was closed when a new one starts.
class WatchingDisk : public fake::FakeDisk {
  public:
    HANDLE CreateFileA(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
        if (std::string(path) == "\\\\.\\PhysicalDrive0") {
            enumerations.push_back(openHandles.size());
        }
        return FakeDisk::CreateFileA(path, access, share, disposition, flags);
    }
    std::vector<std::size_t> enumerations; // handles still open at the start of each enumeration
};

fake::Drive SmallGpt(std::int64_t sizeMiB) {
    fake::Drive d;
    d.diskSize = MiB(sizeMiB);
    d.entries = {fake::GptPart(1, sizeMiB - 2, 1, PER::kBasicDataGuid)};
    return d;
}

class DriveManagerTest : public ::testing::Test {
  protected:
    void TearDown() override { PER::DriveManager::Release(); }

    void ExpectAllHandlesClosedOnce() {
        EXPECT_TRUE(machine.openHandles.empty());
        EXPECT_EQ(machine.badCloses, 0);
        for (const auto& [handle, count] : machine.closeCounts) {
            EXPECT_EQ(count, 1) << handle;
        }
    }

    WatchingDisk machine;
    platform::ScopedDiskApi use{machine};
};

TEST_F(DriveManagerTest, ListsOpenedDrivesByPositionInAscendingDiskNumber) {
    machine.drives[0] = SmallGpt(100);
    machine.drives[1] = SmallGpt(200);
    machine.drives[3] = SmallGpt(300);
    PER::DriveManager* manager = PER::DriveManager::Instance();

    ASSERT_EQ(manager->GetDeviceCount(), 3u);
    EXPECT_EQ(manager->GetDevice(2)->DiskNumber(), 3);
    EXPECT_EQ(manager->GetDevice(2)->Path(), "\\\\.\\PhysicalDrive3");
    EXPECT_EQ(manager->GetDriveData(2)->GetDiskSize(), MiB(300));
    EXPECT_EQ(manager->GetDriveData(2)->DiskNumber(), 3);
    EXPECT_EQ(manager->GetDriveData(3), nullptr);
    EXPECT_EQ(manager->GetDevice(3), nullptr);

    // Every number 0 to 31 was tried once, in order, read-only.
    ASSERT_EQ(machine.opens.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(machine.opens[i].path, "\\\\.\\PhysicalDrive" + std::to_string(i));
        EXPECT_EQ(machine.opens[i].access, GENERIC_READ);
        EXPECT_EQ(machine.opens[i].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(machine.opens[i].disposition, OPEN_EXISTING);
        EXPECT_EQ(machine.opens[i].flags, 0u);
    }
    EXPECT_EQ(machine.geometryBufferSizes.front(), 56u);
}

TEST_F(DriveManagerTest, ListsDriveThirtyOneLastAndNeverThirtyTwo) {
    machine.drives[12] = SmallGpt(100);
    machine.drives[31] = SmallGpt(100);
    machine.drives[32] = SmallGpt(100);
    PER::DriveManager* manager = PER::DriveManager::Instance();
    ASSERT_EQ(manager->GetDeviceCount(), 2u);
    EXPECT_EQ(manager->GetDevice(0)->Path(), "\\\\.\\PhysicalDrive12");
    EXPECT_EQ(manager->GetDevice(1)->DiskNumber(), 31);
    for (const auto& open : machine.opens) {
        EXPECT_NE(open.path, "\\\\.\\PhysicalDrive32");
    }
    PER::DriveManager::Release();
    ExpectAllHandlesClosedOnce();
}

TEST_F(DriveManagerTest, DropsDrivesThatDoNotOpenOrAnswerTheGeometry) {
    machine.drives[0] = SmallGpt(100);
    machine.drives[0].failGeometry = true;
    machine.drives[1] = SmallGpt(100);
    machine.drives[1].refuseOpen = true;
    machine.drives[2] = SmallGpt(100);
    PER::DriveManager* manager = PER::DriveManager::Instance();
    ASSERT_EQ(manager->GetDeviceCount(), 1u);
    EXPECT_EQ(manager->GetDevice(0)->DiskNumber(), 2);
    // The drive that opened but gave no geometry was closed at once; only drive 2 is open.
    EXPECT_EQ(machine.openHandles.size(), 1u);
    EXPECT_EQ(machine.closeCounts.size(), 1u);
}

TEST_F(DriveManagerTest, PicksTheListByTheReportedStyle) {
    const std::int32_t styles[] = {PARTITION_STYLE_GPT, PARTITION_STYLE_MBR, PARTITION_STYLE_RAW, 7};
    for (int i = 0; i < 4; ++i) {
        fake::Drive d;
        d.style = styles[i];
        d.diskSize = MiB(100);
        d.tracksPerCylinder = 64;
        d.sectorsPerTrack = 32;
        machine.drives[i] = d;
    }
    PER::DriveManager* manager = PER::DriveManager::Instance();
    ASSERT_EQ(manager->GetDeviceCount(), 4u);
    EXPECT_EQ(manager->GetDriveData(0)->QueryStyle(), 1);
    EXPECT_EQ(manager->GetDriveData(1)->QueryStyle(), 0);
    EXPECT_EQ(manager->GetDriveData(2)->QueryStyle(), 2);
    EXPECT_EQ(manager->GetDriveData(3)->QueryStyle(), 2);
    EXPECT_EQ(manager->GetDriveData(3)->GetEntryCount(), 0);
    // A raw list has no handle of its own, so it asks nothing of the drive.
    EXPECT_EQ(manager->GetDriveData(3)->GetDiskSize(), 0);
}

TEST_F(DriveManagerTest, RefreshReleasesTheFirstEnumerationBeforeBuildingTheSecond) {
    machine.drives[0] = fixtures::WorkedGptDrive();
    machine.drives[5] = SmallGpt(100);
    PER::DriveManager* manager = PER::DriveManager::Instance();
    ASSERT_EQ(manager->GetDriveData(0)->GetEntryCount(), 7);
    EXPECT_TRUE(manager->Refresh());
    EXPECT_EQ(PER::DriveManager::Instance(), manager);
    ASSERT_EQ(machine.enumerations, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(manager->GetDeviceCount(), 2u);
    EXPECT_EQ(machine.opens.size(), 64u);

    PER::DriveManager::Release();
    ExpectAllHandlesClosedOnce();
    EXPECT_EQ(machine.closeCounts.size(), 4u);
}

TEST_F(DriveManagerTest, ReleaseAndInstanceAgain) {
    PER::DriveManager::Release(); // nothing to release: no effect
    EXPECT_TRUE(machine.opens.empty());

    PER::DriveManager* first = PER::DriveManager::Instance();
    EXPECT_EQ(first->GetDeviceCount(), 0u);
    EXPECT_EQ(first->GetDriveData(0), nullptr);
    PER::DriveManager::Release();
    PER::DriveManager::Release();

    machine.drives[4] = SmallGpt(100);
    PER::DriveManager* second = PER::DriveManager::Instance();
    EXPECT_EQ(machine.opens.size(), 64u);
    ASSERT_EQ(second->GetDeviceCount(), 1u);
    EXPECT_EQ(second->GetDevice(0)->DiskNumber(), 4);
    PER::DriveManager::Release();
    ExpectAllHandlesClosedOnce();
}

} // namespace
