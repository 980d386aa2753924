#include "per/GPTData.h"

#include "fixtures.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using fake::MiB;
using fixtures::ExpectRows;
using fixtures::Row;

class GptDataTest : public ::testing::Test {
  protected:
    // Opens disk 0 of the fake machine and builds its GPT list.
    std::unique_ptr<PER::GPTData> Build(const fake::Drive& drive) {
        machine.drives[0] = drive;
        handle = machine.CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 3, OPEN_EXISTING, 0);
        return std::make_unique<PER::GPTData>(0, handle);
    }

    fake::FakeDisk machine;
    platform::ScopedDiskApi use{machine};
    HANDLE handle = nullptr;
};

TEST_F(GptDataTest, WorkedExampleRowByRow) {
    machine.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
    auto list = Build(fixtures::WorkedGptDrive());

    ExpectRows(*list, {
                          {Primary, 1, 1000, u""}, // the lookup of a letterless volume fails
                          {EfiSystem, 2, 260, u"EFI system partition"},
                          {Reserved, 3, 128, u"Microsoft reserved partition"},
                          {Primary, 4, 400000, u"NTFS"},
                          {Unused, 0, 10, u"Entry Unused"},
                          {Primary, 5, 60000, u""},
                          {Unused, 0, 15541, u"Entry Unused"},
                      });
    const PartitionEntry* windows = list->GetEntry(3);
    EXPECT_EQ(windows->driveLetter, u"C:\\");
    EXPECT_EQ(windows->label, u"Windows");
    EXPECT_EQ(list->GetEntry(0)->driveLetter, u":\\");
    EXPECT_EQ(list->GetEntry(2)->driveLetter, u""); // reserved rows get no volume lookup

    const PartitionEntry* recovery = list->GetEntry(5);
    EXPECT_TRUE(platform::SameGuid(recovery->info.Gpt.PartitionType, PER::kMsftRecoveryGuid));
    EXPECT_EQ(recovery->info.StartingOffset.QuadPart, MiB(401399));
    const PartitionEntry* gap = list->GetEntry(4);
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&gap->info);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof gap->info, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(gap->driveLetter, u"");
    EXPECT_EQ(gap->label, u"");

    EXPECT_EQ(list->GetDiskId(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(list->QueryStyle(), 1);
}

TEST_F(GptDataTest, WithoutTheHoleTheRecoveryPartitionIsFifth) {
    fake::Drive d = fixtures::WorkedGptDrive();
    d.entries[4].start = MiB(401389) + 2097152; // exactly 2 MiB is not a gap
    auto list = Build(d);
    ASSERT_GE(list->GetEntryCount(), 5);
    EXPECT_EQ(list->GetEntry(4)->partitionNumber, 5u);
    EXPECT_EQ(list->GetEntry(4)->sizeMB, 60000);
}

TEST_F(GptDataTest, GapThresholdIsStrictlyAboveTwoMiB) {
    struct Case {
        std::int64_t hole;
        std::int32_t rows;
        std::int64_t gapMB;
    };
    for (const Case& c : {Case{2097152, 2, 0}, Case{2097153, 3, 2}, Case{0, 2, 0}, Case{-MiB(5), 2, 0}}) {
        fake::Drive d;
        d.diskSize = MiB(200);
        fake::Partition a = fake::GptPart(1, 50, 1, PER::kBasicDataGuid);
        fake::Partition b = fake::GptPart(0, 149, 2, PER::kBasicDataGuid);
        b.start = a.start + a.length + c.hole;
        b.length = MiB(200) - b.start; // b always ends at the disk's end
        d.entries = {a, b};
        auto list = Build(d);
        SCOPED_TRACE(c.hole);
        ASSERT_EQ(list->GetEntryCount(), c.rows);
        if (c.rows == 3) {
            EXPECT_EQ(list->GetEntry(1)->kind, Unused);
            EXPECT_EQ(list->GetEntry(1)->sizeMB, c.gapMB);
        }
    }
}

TEST_F(GptDataTest, SinglePartitionWithFreeSpaceBehindAndNoGapInFront) {
    fake::Drive d;
    d.diskSize = MiB(1000);
    d.entries = {fake::GptPart(300, 100, 1, PER::kBasicDataGuid)};
    auto list = Build(d);
    ExpectRows(*list, {{Primary, 1, 100, u""}, {Unused, 0, 600, u"Entry Unused"}});

    // The trailing test is against the disk size; a size of 0 gives no last row.
    d.diskSize = 0;
    list = Build(d);
    EXPECT_EQ(list->GetEntryCount(), 1);
}

TEST_F(GptDataTest, UnknownTypeKeepsItsNumberSizeLetterAndInfo) {
    const GUID linuxFs = *platform::GuidFromText("0fc63daf-8483-4772-8e79-3d69d8477de4");
    machine.Mount(0, 7, u'L', {u"home", u"ext4"});
    fake::Drive d;
    d.diskSize = MiB(100);
    d.entries = {fake::GptPart(1, 99, 7, linuxFs)};
    auto list = Build(d);
    ASSERT_EQ(list->GetEntryCount(), 1);
    const PartitionEntry* row = list->GetEntry(0);
    EXPECT_EQ(row->kind, Unused);
    EXPECT_EQ(row->typeName, u"Entry Unused");
    EXPECT_EQ(row->partitionNumber, 7u);
    EXPECT_EQ(row->sizeMB, 99);
    EXPECT_EQ(row->driveLetter, u"L"); // no volume lookup, so no ":\" either
    EXPECT_EQ(row->label, u"");
    EXPECT_TRUE(platform::SameGuid(row->info.Gpt.PartitionType, linuxFs));
}

TEST_F(GptDataTest, FixedTextOrderDecidesTheTypeNameWhenTheLookupFails) {
    fake::Drive d;
    d.diskSize = MiB(1000);
    d.entries = {fake::GptPart(1, 100, 1, PER::kEfiSystemGuid),
                 fake::GptPart(101, 100, 2, PER::kBasicDataGuid),
                 fake::GptPart(201, 100, 3, PER::kMsftRecoveryGuid)};
    machine.Mount(0, 1, u'S', {u"SYSTEM", u"FAT32"});
    machine.Mount(0, 2, u'D', {u"", u"NTFS"});
    auto list = Build(d);
    EXPECT_EQ(list->GetEntry(0)->typeName, u"EFI system partition");
    EXPECT_EQ(list->GetEntry(0)->label, u"SYSTEM");
    EXPECT_EQ(list->GetEntry(1)->typeName, u"NTFS");
    EXPECT_EQ(list->GetEntry(1)->label, u"NONAME");
    EXPECT_EQ(list->GetEntry(2)->typeName, u""); // no letter: the lookup failed and emptied it

    // Without any letters the EFI row still ends with its fixed text, the others with nothing.
    machine.links.clear();
    machine.roots.clear();
    list = Build(d);
    EXPECT_EQ(list->GetEntry(0)->typeName, u"EFI system partition");
    EXPECT_EQ(list->GetEntry(0)->label, u"");
    EXPECT_EQ(list->GetEntry(1)->typeName, u"");
}

TEST_F(GptDataTest, BufferGrowsByFourEntriesPerInsufficientAnswer) {
    fake::Drive d = fixtures::WorkedGptDrive();
    d.extraInsufficient = 2; // the fake would also refuse 624 bytes for five entries by itself
    auto list = Build(d);
    EXPECT_EQ(machine.layoutBufferSizes, (std::vector<DWORD>{624, 1200, 1776}));
    EXPECT_EQ(list->GetEntryCount(), 7);

    // Five entries do not fit 624 bytes: the fake refuses, the list asks again with 1,200.
    machine.layoutBufferSizes.clear();
    list = Build(fixtures::WorkedGptDrive());
    EXPECT_EQ(machine.layoutBufferSizes, (std::vector<DWORD>{624, 1200}));
}

TEST_F(GptDataTest, FailedLayoutLeavesAnEmptyListAndAZeroDiskId) {
    fake::Drive d = fixtures::WorkedGptDrive();
    d.layoutError = ERROR_NOT_READY;
    auto list = Build(d);
    EXPECT_EQ(list->GetEntryCount(), 0);
    EXPECT_EQ(list->GetDiskId(), u"{00000000-0000-0000-0000-000000000000}");
    EXPECT_FALSE(list->ReadLayout());
    EXPECT_EQ(machine.layoutBufferSizes.size(), 2u);
}

TEST_F(GptDataTest, NoPartitionsGiveOneGapRowForALargeEnoughDisk) {
    fake::Drive d;
    d.diskSize = MiB(1000);
    auto list = Build(d);
    ExpectRows(*list, {{Unused, 0, 1000, u"Entry Unused"}});
    EXPECT_EQ(list->GetEntry(0)->driveLetter, u"");

    d.diskSize = 2097152;
    list = Build(d);
    EXPECT_EQ(list->GetEntryCount(), 0);
}

TEST_F(GptDataTest, ACountBeyondTheBufferReadsOnlyWhatTheBufferHolds) {
    fake::Drive d;
    d.diskSize = MiB(100);
    d.entries = {fake::GptPart(1, 10, 1, PER::kBasicDataGuid)};
    d.reportedCount = 1000; // the call succeeds with 624 bytes yet claims 1,000 entries
    auto list = Build(d);
    // Entry 0, the three zero entries behind it and the free space after the last of them; never
    // an entry past the 624 bytes.
    ASSERT_EQ(list->GetEntryCount(), 5);
    EXPECT_EQ(list->GetEntry(0)->sizeMB, 10);
    EXPECT_EQ(list->GetEntry(3)->partitionNumber, 0u);
    EXPECT_EQ(list->GetEntry(4)->sizeMB, 100);
}

TEST_F(GptDataTest, WildOffsetsWrapInsteadOfOverflowing) {
    fake::Drive d;
    d.diskSize = INT64_MAX;
    fake::Partition a = fake::GptPart(0, 0, 1, PER::kBasicDataGuid);
    a.start = INT64_MAX - 10;
    a.length = INT64_MAX;
    fake::Partition b = fake::GptPart(0, 0, 2, PER::kBasicDataGuid);
    b.start = INT64_MIN;
    b.length = -1;
    d.entries = {a, b};
    auto list = Build(d); // the sanitizer build would stop on a signed overflow here
    EXPECT_GE(list->GetEntryCount(), 2);
}

} // namespace
