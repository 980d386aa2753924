#include "per/DriveData.h"
#include "per/RAWData.h"
#include "platform/fake/FakeDisk.h"

#include <gtest/gtest.h>

namespace {

// The style-independent half of a partition list, on a drive of the fake machine.
class PlainList : public PER::DriveData {
  public:
    using DriveData::DriveData;
    bool ReadLayout() override { return true; }
    std::u16string GetDiskId() override { return {}; }
    std::int32_t GetStyle() override { return 0; }
    void Add(PartitionEntry* row) { AppendRow(row); }
};

class DriveDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        machine.drives[2] = fake::Drive{};
        machine.drives[2].diskSize = fake::MiB(1000);
    }

    HANDLE OpenDrive(int n) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(n);
        return machine.CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, 0);
    }

    fake::FakeDisk machine;
    platform::ScopedDiskApi use{machine};
};

TEST_F(DriveDataTest, VolumeInfoAppendsRootInPlaceAndNamesEmptyLabels) {
    machine.volumes[u'C'] = {u"Windows", u"NTFS"};
    machine.volumes[u'D'] = {u"", u"FAT32"};
    PlainList list(2, OpenDrive(2));

    PartitionEntry c;
    c.driveLetter = u"C";
    EXPECT_TRUE(list.GetVolumeInfo(c, c.typeName, c.label));
    EXPECT_EQ(c.driveLetter, u"C:\\");
    EXPECT_EQ(c.typeName, u"NTFS");
    EXPECT_EQ(c.label, u"Windows");

    PartitionEntry d;
    d.driveLetter = u"D";
    EXPECT_TRUE(list.GetVolumeInfo(d, d.typeName, d.label));
    EXPECT_EQ(d.label, u"NONAME");
    EXPECT_EQ(d.typeName, u"FAT32");

    // No letter: the root becomes ":\", the lookup fails and empties both outputs.
    PartitionEntry none;
    none.typeName = u"BASIC data partition";
    none.label = u"old";
    EXPECT_FALSE(list.GetVolumeInfo(none, none.typeName, none.label));
    EXPECT_EQ(none.driveLetter, u":\\");
    EXPECT_EQ(none.typeName, u"");
    EXPECT_EQ(none.label, u"");

    // A second lookup on the same row appends once more and so fails.
    EXPECT_FALSE(list.GetVolumeInfo(c, c.typeName, c.label));
    EXPECT_EQ(c.driveLetter, u"C:\\:\\");
    EXPECT_EQ(c.typeName, u"");
    EXPECT_EQ(machine.volumeRoots.back(), u"C:\\:\\");
}

TEST_F(DriveDataTest, DriveLetterWalksRootsInOrderAndMatchesTargetsExactly) {
    PlainList list(2, OpenDrive(2));
    machine.links[u"\\Device\\Harddisk2\\Partition3"] = u"\\Device\\HarddiskVolume7";
    // A root whose DOS device fails, one that differs only in case, one that extends the target and
    // one that stops short of it, then the match, then a later root with the same target that must
    // not win.
    machine.roots = {{u'E', u"", true},
                     {u'F', u"\\device\\harddiskvolume7", false},
                     {u'G', u"\\Device\\HarddiskVolume70", false},
                     {u'H', u"\\Device\\HarddiskVolume", false},
                     {u'I', u"\\Device\\HarddiskVolume7", false},
                     {u'J', u"\\Device\\HarddiskVolume7", false}};
    char16_t letter = u'?';
    EXPECT_TRUE(list.GetDriveLetter(3, letter));
    EXPECT_EQ(letter, u'I');
    EXPECT_EQ(machine.linkNames.back(), u"\\Device\\Harddisk2\\Partition3");
    EXPECT_EQ(machine.lastLinkObjectLength, 48u);
    EXPECT_EQ(machine.lastLinkAttributes, 0x40u);
    EXPECT_EQ(machine.lastLinkAccess, 1u);

    machine.roots.erase(machine.roots.begin() + 4, machine.roots.end());
    EXPECT_FALSE(list.GetDriveLetter(3, letter));
    EXPECT_EQ(letter, 0);
    EXPECT_FALSE(list.GetDriveLetter(9, letter)); // no such link
    EXPECT_EQ(letter, 0);
    // Every link handle that was opened was closed again.
    std::size_t driveHandles = 1;
    EXPECT_EQ(machine.openHandles.size(), driveHandles);
}

TEST_F(DriveDataTest, DriveLetterTriesAllTwentySixRoots) {
    PlainList list(2, OpenDrive(2));
    machine.links[u"\\Device\\Harddisk2\\Partition1"] = u"\\Device\\HarddiskVolume26";
    for (int i = 0; i < 26; ++i) {
        machine.roots.push_back({static_cast<char16_t>(u'A' + i),
                                 u"\\Device\\HarddiskVolume" + std::u16string(1, char16_t(u'a' + i)), false});
    }
    machine.roots.back().dosTarget = u"\\Device\\HarddiskVolume26";
    char16_t roots[105];
    EXPECT_EQ(machine.GetLogicalDriveStringsW(105, roots), 104u);
    char16_t letter = 0;
    EXPECT_TRUE(list.GetDriveLetter(1, letter));
    EXPECT_EQ(letter, u'Z');
}

TEST_F(DriveDataTest, DriveLetterFailsQuietlyWithoutNtdll) {
    PlainList list(2, OpenDrive(2));
    machine.Mount(2, 1, u'C', {u"Windows", u"NTFS"});
    char16_t letter = 1;

    machine.ntdllMissing = true;
    EXPECT_FALSE(list.GetDriveLetter(1, letter));
    EXPECT_EQ(letter, 0);
    // The module is loaded once it is there and then kept.
    machine.ntdllMissing = false;
    EXPECT_TRUE(list.GetDriveLetter(1, letter));
    EXPECT_TRUE(list.GetDriveLetter(1, letter));
    EXPECT_EQ(machine.loadLibraryCalls, 2);

    machine.missingEntryPoints = {"NtQuerySymbolicLinkObject"};
    EXPECT_FALSE(list.GetDriveLetter(1, letter));
    EXPECT_EQ(letter, 0);
}

TEST_F(DriveDataTest, DeviceTypeMapsDriveTypesAndTheUsbBus) {
    struct Case {
        UINT driveType;
        STORAGE_BUS_TYPE bus;
        bool busFails;
        std::int32_t expected;
    };
    const Case cases[] = {
        {0, BusTypeSata, false, 0}, {1, BusTypeSata, false, 1}, {2, BusTypeUsb, false, 2},
        {3, BusTypeSata, false, 3}, {3, BusTypeNvme, false, 3}, {3, BusTypeUsb, false, 7},
        {3, BusTypeUsb, true, 3},   {4, BusTypeSata, false, 4}, {5, BusTypeSata, false, 5},
        {6, BusTypeSata, false, 6}, {7, BusTypeSata, false, 0}, {0xFFFFFFFF, BusTypeUsb, false, 0},
    };
    HANDLE h = OpenDrive(2);
    PlainList list(2, h);
    for (const Case& c : cases) {
        machine.drives[2].driveType = c.driveType;
        machine.drives[2].busType = c.bus;
        machine.drives[2].failBusQuery = c.busFails;
        EXPECT_EQ(list.GetDeviceType(), c.expected) << "drive type " << c.driveType << " bus " << c.bus;
    }
    EXPECT_EQ(machine.driveTypePaths.back(), u"\\\\.\\PHYSICALDRIVE2\\");
    ASSERT_FALSE(machine.storageQueries.empty());
    const auto& query = machine.storageQueries.back();
    EXPECT_EQ(query.inSize, 12u);
    EXPECT_EQ(query.outSize, 40u);
    EXPECT_EQ(query.sizeField, 40u);
    EXPECT_EQ(query.propertyId, StorageDeviceProperty);
    EXPECT_EQ(query.queryType, PropertyStandardQuery);
}

TEST_F(DriveDataTest, DiskSizeIsZeroWhenTheDriveRefusesTheQuery) {
    PlainList list(2, OpenDrive(2));
    EXPECT_EQ(list.GetDiskSize(), fake::MiB(1000));
    EXPECT_EQ(machine.geometryBufferSizes.back(), 40u);
    machine.drives[2].failGeometry = true;
    EXPECT_EQ(list.GetDiskSize(), 0);
}

TEST_F(DriveDataTest, RawListIsEmptyAndAddressesDriveZero) {
    PER::RAWData raw;
    EXPECT_EQ(raw.GetEntryCount(), 0);
    EXPECT_EQ(raw.QueryStyle(), 2);
    EXPECT_EQ(raw.GetDiskId(), u"");
    EXPECT_TRUE(raw.ReadLayout());
    EXPECT_EQ(raw.GetEntryCount(), 0);
    EXPECT_EQ(raw.GetDiskSize(), 0);
    EXPECT_EQ(raw.GetEntry(0), nullptr);
    // Built without a disk number, a raw list speaks of physical drive 0.
    machine.drives[0].driveType = DRIVE_REMOVABLE;
    EXPECT_EQ(raw.GetDeviceType(), 2);
    EXPECT_EQ(machine.driveTypePaths.back(), u"\\\\.\\PHYSICALDRIVE0\\");
    machine.Mount(0, 1, u'E', {u"stick", u"FAT32"});
    char16_t letter = 0;
    EXPECT_TRUE(raw.GetDriveLetter(1, letter));
    EXPECT_EQ(letter, u'E');
}

TEST_F(DriveDataTest, DestructionDeletesRowsAndLeavesTheHandleOpen) {
    HANDLE h = OpenDrive(2);
    {
        PlainList list(2, h);
        for (int i = 0; i < 3; ++i) {
            list.Add(new PartitionEntry);
        }
        ASSERT_EQ(list.GetEntryCount(), 3);
        EXPECT_EQ(list.GetEntry(2)->index, 2);
        EXPECT_EQ(list.GetEntry(3), nullptr);
    } // a leaked or doubly deleted row shows in the sanitizer build
    EXPECT_TRUE(machine.openHandles.count(h));
    EXPECT_EQ(machine.closeCounts.count(h), 0u);
}

} // namespace
