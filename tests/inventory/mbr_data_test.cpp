/*
 * Checks the row list that MBRData builds from an MBR disk layout: primaries, containers with
 * their logicals, and rows for free space. A test describes a drive, hands it to Build, and
 * compares the finished rows with ExpectRows or reads them through GetEntry. The fake machine
 * answers the disk calls and also records them, so the order of letter lookups and the layout
 * buffer sizes can be checked too. Those records outlive a Build, so a test that builds more than
 * once must clear a record before comparing it. Sizes in the expected rows are whole MiB, rounded
 * down.
 */
#include "per/MBRData.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace {

using fake::MiB;
using fixtures::ExpectRows;
using fixtures::Row;

// GoogleTest makes a new fixture object for every test, so mounts and recorded calls start out
// empty in each one. Within a test they accumulate from one Build to the next.
class MbrDataTest : public ::testing::Test {
  protected:
    // Opens disk 0 of the fake machine and builds its MBR list.
    std::unique_ptr<PER::MBRData> Build(const fake::Drive& drive) {
        // Replaces only the drive description, so a test may change its drive and build again.
        // Mounts belong to the machine rather than to the drive: the first test sets them before
        // this assignment and still finds its letters afterwards.
        machine.drives[0] = drive;
        handle = machine.CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 3, OPEN_EXISTING, 0);
        return std::make_unique<PER::MBRData>(0, handle);
    }

    // Must stay declared before `use`, which is initialised from it: members are constructed in
    // this order and destroyed in reverse, so the machine outlives the object that refers to it.
    fake::FakeDisk machine;
    platform::ScopedDiskApi use{machine};
    HANDLE handle = nullptr;
};

// Looks at the raw bytes, union members and padding included, so it holds only for a structure
// that was zeroed as a whole, not for one whose visible fields merely happen to be 0.
bool AllZero(const PARTITION_INFORMATION_EX& info) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
    return std::all_of(bytes, bytes + sizeof info, [](std::uint8_t b) { return b == 0; });
}

// A drive with 1 MiB cylinders and the given entries.
fake::Drive MiBCylinderDrive(std::int64_t diskMiB, std::vector<fake::Partition> entries) {
    fake::Drive d;
    d.style = PARTITION_STYLE_MBR;
    d.diskSize = MiB(diskMiB);
    // 64 x 32 x 512 is 1,048,576 bytes, so the cylinder index of an offset equals its whole MiB,
    // and a gap's cylinder count can be read straight off the MiB figures in a test.
    d.tracksPerCylinder = 64;
    d.sectorsPerTrack = 32;
    d.bytesPerSector = 512;
    d.entries = std::move(entries);
    return d;
}

// Stands in the file system column of gap rows and also of the logical placeholder, so this text
// alone does not tell a gap row; the row's kind does.
const char16_t* const kUnused = u"Entry Unused";

TEST_F(MbrDataTest, WorkedExampleRowByRow) {
    // Only partitions 1 and 6 get a volume. Partitions 2 and 5 are still asked for a letter, as
    // the link names below show, but end up with an empty file system.
    machine.Mount(0, 1, u'C', {u"Windows", u"NTFS"});
    machine.Mount(0, 6, u'E', {u"", u"FAT32"});
    auto list = Build(fixtures::WorkedMbrDrive());

    // Logical 5 starts at 301 MiB, one cylinder after the container's 300, which is too little for
    // a gap row. It ends at 500, the 151 MiB gap leads to logical 6 at 651, which ends at 800, and
    // 100 MiB remain up to the container's end at 900.
    ExpectRows(*list, {
                          {Primary, 1, 99, u"NTFS"},
                          {Primary, 2, 149, u""}, // no letter: the volume lookup fails and empties it
                          {Extended, 0, 600, u""},
                          {Unused, 0, 50, kUnused}, // the space in front of the container, after its row
                          {Logical, 5, 199, u""},
                          {Unused, 0, 151, kUnused},
                          {Logical, 6, 149, u"FAT32"},
                          {Unused, 0, 100, kUnused}, // inside the container, up to its end
                          {Unused, 0, 100, kUnused}, // behind the container, up to the disk's end
                      });
    EXPECT_EQ(list->GetEntry(0)->driveLetter, u"C:\\");
    EXPECT_EQ(list->GetEntry(0)->label, u"Windows");
    EXPECT_EQ(list->GetEntry(6)->driveLetter, u"E:\\");
    // The volume was mounted with an empty label; the list replaces it by this text. A row without
    // a volume lookup keeps an empty label instead, as the placeholder in the next test shows.
    EXPECT_EQ(list->GetEntry(6)->label, u"NONAME");
    EXPECT_EQ(list->GetEntry(2)->driveLetter, u":\\"); // volume lookup, yet no letter lookup

    // Letters are asked for primaries and logicals, in row order, never for the container.
    EXPECT_EQ(machine.linkNames, (std::vector<std::u16string>{u"\\Device\\Harddisk0\\Partition1",
                                                              u"\\Device\\Harddisk0\\Partition2",
                                                              u"\\Device\\Harddisk0\\Partition5",
                                                              u"\\Device\\Harddisk0\\Partition6"}));

    EXPECT_EQ(list->GetEntry(2)->info.Mbr.PartitionType, 0x0F);
    EXPECT_EQ(list->GetEntry(2)->info.StartingOffset.QuadPart, MiB(300));
    EXPECT_EQ(list->GetEntry(4)->info.StartingOffset.QuadPart, MiB(301));
    EXPECT_EQ(list->GetEntry(4)->info.PartitionNumber, 5u);
    // Gap rows have no partition behind them, so their whole info is zero, starting offset
    // included. Code that wants a gap's position has to take it from the neighbouring rows.
    for (std::uint32_t gap : {3u, 5u, 7u, 8u}) {
        EXPECT_TRUE(AllZero(list->GetEntry(gap)->info)) << gap;
        EXPECT_EQ(list->GetEntry(gap)->driveLetter, u"") << gap;
    }

    // On 64-bit Windows the layout header takes 48 bytes and an entry 144, so the attempts have
    // room for 4, 8 and 12 entries: 48 + 4 x 144 = 624, and each retry adds 576. The twelve
    // entries fit at the third attempt.
    EXPECT_EQ(machine.layoutBufferSizes, (std::vector<DWORD>{624, 1200, 1776}));
    EXPECT_EQ(list->GetDiskId(), u"305419896");
    EXPECT_EQ(list->QueryStyle(), 0);
}

TEST_F(MbrDataTest, WorkedExampleWithCountFourHasThePlaceholder) {
    fake::Drive d = fixtures::WorkedMbrDrive();
    // A count of 4 covers the primary slots alone, so nothing is known about the logicals. The
    // container then gets one placeholder of kind Logical with number 0 and the container's full
    // 600 MiB, and no gap rows inside it.
    d.reportedCount = 4;
    auto list = Build(d);

    ExpectRows(*list, {
                          {Primary, 1, 99, u""},
                          {Primary, 2, 149, u""},
                          {Extended, 0, 600, u""},
                          {Unused, 0, 50, kUnused},
                          {Logical, 0, 600, kUnused},
                          {Unused, 0, 100, kUnused},
                      });
    const PartitionEntry* placeholder = list->GetEntry(4);
    EXPECT_TRUE(AllZero(placeholder->info));
    EXPECT_EQ(placeholder->driveLetter, u""); // neither letter nor volume lookup
    EXPECT_EQ(placeholder->label, u"");
    // The two primaries are the only rows asked for a letter; neither the container nor the
    // placeholder causes a lookup.
    EXPECT_EQ(machine.linkNames.size(), 2u);
}

// A gap row appears when the cylinder index of the next start is at least 2 above that of the
// previous end, both rounded down. The row's size still comes from the exact bytes: an end at 11
// MiB - 1 has index 10 and a start at 12 MiB has index 12, so there is a row, although only 1 MiB
// and one byte lie between them.
TEST_F(MbrDataTest, GapRowsNeedTwoCylinderBoundaries) {
    constexpr std::int64_t kTrackCylinder = 255 * 63 * 512; // 8,225,280 bytes, not a whole MiB
    struct Case {
        const char* what;
        DWORD tracks;
        DWORD sectors;
        DWORD bytes;
        std::int64_t end;   // first byte after partition A
        std::int64_t start; // start of partition B
        std::int64_t gapMB; // -1: no gap row
    };
    // With track cylinders, two of them are 16,450,560 bytes, which shows as 15 MiB. In the
    // wrapped case two cylinders are just 131,072 bytes, so the row exists with a size of 0.
    const Case cases[] = {
        {"same cylinder", 64, 32, 512, MiB(10) + 100, MiB(10) + 5000, -1},
        {"adjacent cylinders", 64, 32, 512, MiB(10) + 100, MiB(11) + 5000, -1},
        {"one whole free cylinder", 64, 32, 512, MiB(10), MiB(11), -1},
        {"two whole free cylinders", 64, 32, 512, MiB(10), MiB(12), 2},
        {"exact bytes, not whole cylinders", 64, 32, 512, MiB(11) - 1, MiB(12), 1},
        {"two track cylinders", 255, 63, 512, 10 * kTrackCylinder, 12 * kTrackCylinder, 15},
        {"one byte short of two", 255, 63, 512, 10 * kTrackCylinder, 12 * kTrackCylinder - 1, -1},
        // 65,536 x 65,537 x 1 is 2^32 + 65,536: the 32-bit product keeps 65,536 bytes per cylinder.
        {"product taken modulo 2^32", 65536, 65537, 1, 65536 * 10, 65536 * 12, 0},
        {"product modulo 2^32 below two", 65536, 65537, 1, 65536 * 10, 65536 * 12 - 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Drive d = MiBCylinderDrive(0, {});
        d.tracksPerCylinder = c.tracks;
        d.sectorsPerTrack = c.sectors;
        d.bytesPerSector = c.bytes;
        // Partition A starts at byte 0, so its length is also its end and no gap can arise in
        // front of it.
        fake::Partition a = fake::MbrPart(0, 0, 1, 0x07);
        a.length = c.end;
        fake::Partition b = fake::MbrPart(0, 0, 2, 0x07);
        b.start = c.start;
        b.length = MiB(1);
        d.entries = {a, b};
        d.diskSize = b.start + b.length; // nothing free behind B
        auto list = Build(d);
        if (c.gapMB < 0) {
            ExpectRows(*list, {{Primary, 1, c.end / MiB(1), u""}, {Primary, 2, 1, u""}});
        } else {
            ExpectRows(
                *list,
                {{Primary, 1, c.end / MiB(1), u""}, {Unused, 0, c.gapMB, kUnused}, {Primary, 2, 1, u""}});
        }
    }
}

// A cylinder size of 0 leaves no index to compare and must not be divided by. Partitions are still
// listed in full; just the gap rows drop out, including those at the end of the container and of
// the disk.
TEST_F(MbrDataTest, ZeroCylinderSizeListsPartitionsWithoutGapRows) {
    struct Geometry {
        const char* what;
        DWORD tracks;
        DWORD sectors;
        DWORD bytes;
    };
    for (const Geometry& g : {Geometry{"a geometry value of 0", 64, 0, 512},
                              Geometry{"a product that wraps to 0", 65536, 65536, 1}}) {
        SCOPED_TRACE(g.what);
        fake::Drive d = fixtures::WorkedMbrDrive();
        d.tracksPerCylinder = g.tracks;
        d.sectorsPerTrack = g.sectors;
        d.bytesPerSector = g.bytes;
        auto list = Build(d);
        ExpectRows(*list, {
                              {Primary, 1, 99, u""},
                              {Primary, 2, 149, u""},
                              {Extended, 0, 600, u""},
                              {Logical, 5, 199, u""},
                              {Logical, 6, 149, u""},
                          });

        // The placeholder survives without a cylinder size: it carries the unused text but is a
        // logical row, not the result of a gap comparison.
        d.reportedCount = 4;
        list = Build(d);
        ExpectRows(*list, {
                              {Primary, 1, 99, u""},
                              {Primary, 2, 149, u""},
                              {Extended, 0, 600, u""},
                              {Logical, 0, 600, kUnused},
                          });
    }
}

// With nothing listed, the space from byte 0 to the disk's end is judged by the same rule as any
// other gap: 2 MiB reaches cylinder index 2 and gives a row, one byte less stays at index 1 and
// gives none.
TEST_F(MbrDataTest, EmptyTableIsOneGapRowWhenTheDiskSpansTwoCylinders) {
    struct Case {
        const char* what;
        std::vector<fake::Partition> entries;
        std::optional<DWORD> reportedCount;
        std::int64_t diskSize;
        std::int32_t rows;
    };
    const std::vector<fake::Partition> fourEmpty(4);
    // Paired with a count of 0 below, where this slot must stay unread. From a count of 1 on, all
    // four primary slots are read, as the next test shows.
    const std::vector<fake::Partition> used = {fake::MbrPart(1, 99, 1, 0x07)};
    const Case cases[] = {
        {"no entries", {}, std::nullopt, MiB(1000), 1},
        {"four empty slots", fourEmpty, std::nullopt, MiB(1000), 1},
        {"count 0 hides a used slot", used, 0u, MiB(1000), 1},
        {"exactly two cylinders", fourEmpty, std::nullopt, MiB(2), 1},
        {"one byte short of two cylinders", fourEmpty, std::nullopt, MiB(2) - 1, 0},
        {"unknown disk size", fourEmpty, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Drive d = MiBCylinderDrive(0, c.entries);
        d.reportedCount = c.reportedCount;
        d.diskSize = c.diskSize;
        auto list = Build(d);
        if (c.rows == 0) {
            EXPECT_EQ(list->GetEntryCount(), 0);
        } else {
            ExpectRows(*list, {{Unused, 0, c.diskSize / MiB(1), kUnused}});
        }
    }
}

TEST_F(MbrDataTest, PrimariesAreListedByOffsetWithEqualOffsetsInSlotOrder) {
    // Slot 1 is empty; slots 2 and 3 share an offset; 0x85 is not a container type.
    fake::Drive d =
        MiBCylinderDrive(1000, {fake::MbrPart(500, 100, 1, 0x07), fake::Partition{},
                                fake::MbrPart(100, 50, 3, 0x85), fake::MbrPart(100, 50, 4, 0x0C)});
    // Gaps run from the end of one row to the start of the next: 150 to 500 gives 350, and 600 to
    // 1000 gives 400. The second partition at 100 starts before the first one ends, so no gap row
    // comes between them.
    const std::vector<Row> expected = {
        {Unused, 0, 100, kUnused}, {Primary, 3, 50, u""},  {Primary, 4, 50, u""},
        {Unused, 0, 350, kUnused}, {Primary, 1, 100, u""}, {Unused, 0, 400, kUnused},
    };
    ExpectRows(*Build(d), expected);

    // A count of 1 still lets all four slots be read.
    d.reportedCount = 1;
    ExpectRows(*Build(d), expected);
}

TEST_F(MbrDataTest, LogicalStartingBeforeItsContainerIsRaisedToItsStart) {
    // Entries come in groups of four. The first group holds the primary slots, and a logical sits
    // in the first entry of a later group, hence indexes 4 and 8.
    std::vector<fake::Partition> entries(12);
    entries[0] = fake::MbrPart(300, 600, 0, 0x05);
    entries[4] = fake::MbrPart(250, 100, 5, 0x07); // starts 50 MiB before the container
    // Listed from 300, the logical ends at 400, so a 2 MiB gap follows; from 250 it would be 52 MiB.
    entries[8] = fake::MbrPart(402, 100, 6, 0x07);
    // The second logical ends at 502, which leaves 398 up to the container's end at 900. The disk
    // ends there too, so no row follows for space behind the container.
    ExpectRows(*Build(MiBCylinderDrive(900, entries)), {
                                                           {Extended, 0, 600, u""},
                                                           {Unused, 0, 300, kUnused},
                                                           {Logical, 5, 100, u""}, // its own length
                                                           {Unused, 0, 2, kUnused},
                                                           {Logical, 6, 100, u""},
                                                           {Unused, 0, 398, kUnused},
                                                       });
}

// The count sets two things separately: how many logicals are listed (m, which matches count / 4 -
// 1 in these cases) and which entries compete for those places. Entry 8 does not compete at count
// 9 but does at 10, where its offset of 400 beats entry 4's 500 for the single place.
TEST_F(MbrDataTest, CountDecidesHowManyLogicalsAreListed) {
    struct Case {
        DWORD count;
        std::int64_t entry8Start;
        std::vector<std::uint32_t> numbers; // partition numbers of the logical rows, in order
    };
    const Case cases[] = {
        {8, 400, {5}},     // m = 1, the one candidate 4
        {9, 400, {5}},     // m = 1, the one candidate 4
        {10, 400, {6}},    // m = 1, candidates 4 and 8: the lower offset wins
        {10, 500, {5}},    // equal offsets: entry 4 wins
        {12, 400, {6, 5}}, // m = 2, both, by offset
        {7, 400, {0}},     // the placeholder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        SCOPED_TRACE(c.entry8Start);
        std::vector<fake::Partition> entries(12);
        entries[0] = fake::MbrPart(100, 800, 0, 0x0F);
        entries[4] = fake::MbrPart(500, 50, 5, 0x07);
        entries[8] = fake::MbrPart(c.entry8Start, 50, 6, 0x07);
        fake::Drive d = MiBCylinderDrive(900, entries);
        d.reportedCount = c.count;
        d.tracksPerCylinder = 0; // no gap rows: only the listed partitions remain
        auto list = Build(d);
        std::vector<std::uint32_t> numbers;
        for (std::int32_t i = 0; i < list->GetEntryCount(); ++i) {
            const PartitionEntry* row = list->GetEntry(static_cast<std::uint32_t>(i));
            // The placeholder is of kind Logical as well, so it passes this filter and adds the
            // number 0 expected for a count of 7.
            if (row->kind == Logical) {
                numbers.push_back(row->partitionNumber);
            }
        }
        EXPECT_EQ(numbers, c.numbers);
    }
}

// Eight entries mean a logical slot was read and found empty, so the container's 300 MiB show as
// an ordinary gap row. The placeholder is for counts too small to include a logical slot.
TEST_F(MbrDataTest, ContainerWithoutLogicalsIsCoveredByOneGapRow) {
    std::vector<fake::Partition> entries(8);
    entries[0] = fake::MbrPart(1, 99, 1, 0x07);
    entries[1] = fake::MbrPart(200, 300, 0, 0x0F);
    ExpectRows(*Build(MiBCylinderDrive(500, entries)), {
                                                           {Primary, 1, 99, u""},
                                                           {Extended, 0, 300, u""},
                                                           {Unused, 0, 100, kUnused},
                                                           {Unused, 0, 300, kUnused},
                                                       });
}

// Logicals are not matched to the container they lie in. The one at 150 to 170 leaves gaps of 50
// and 30 in the first container; in the second it is raised to 300, ends at 320 and leaves 80.
TEST_F(MbrDataTest, EachContainerListsTheSameLogicals) {
    std::vector<fake::Partition> entries(8);
    entries[0] = fake::MbrPart(100, 100, 0, 0x05);
    entries[1] = fake::MbrPart(300, 100, 0, 0x0F);
    entries[4] = fake::MbrPart(150, 20, 5, 0x07);
    ExpectRows(*Build(MiBCylinderDrive(400, entries)), {
                                                           {Extended, 0, 100, u""},
                                                           {Unused, 0, 100, kUnused},
                                                           {Unused, 0, 50, kUnused},
                                                           {Logical, 5, 20, u""},
                                                           {Unused, 0, 30, kUnused},
                                                           {Extended, 0, 100, u""},
                                                           {Unused, 0, 100, kUnused},
                                                           {Logical, 5, 20, u""}, // raised to 300
                                                           {Unused, 0, 80, kUnused},
                                                       });
}

TEST_F(MbrDataTest, LayoutAttemptsAndFailures) {
    // Two refusals lead to a third attempt with 1,776 bytes.
    fake::Drive d = MiBCylinderDrive(100, {fake::MbrPart(1, 99, 1, 0x07)});
    // One entry would fit the first buffer, so the refusals are forced here to show that the
    // retries follow the error and not the number of entries.
    d.extraInsufficient = 2;
    auto list = Build(d);
    EXPECT_EQ(machine.layoutBufferSizes, (std::vector<DWORD>{624, 1200, 1776}));
    ExpectRows(*list, {{Primary, 1, 99, u""}});

    // A failed call that fills the whole buffer counts as read: 4 of the 12 reported entries
    // arrive, and they are all that is read.
    machine.layoutBufferSizes.clear();
    d = fixtures::WorkedMbrDrive();
    d.layoutFailsFull = true;
    list = Build(d);
    EXPECT_EQ(machine.layoutBufferSizes, (std::vector<DWORD>{624}));
    // The first buffer has room for exactly the four primary slots, so the result equals that of a
    // reported count of 4, placeholder included. The signature is in the header and arrives as
    // well.
    ExpectRows(*list, {
                          {Primary, 1, 99, u""},
                          {Primary, 2, 149, u""},
                          {Extended, 0, 600, u""},
                          {Unused, 0, 50, kUnused},
                          {Logical, 0, 600, kUnused},
                          {Unused, 0, 100, kUnused},
                      });
    EXPECT_EQ(list->GetDiskId(), u"305419896");

    // Any other failure: no rows, signature 0.
    d = fixtures::WorkedMbrDrive();
    d.layoutError = ERROR_NOT_READY;
    list = Build(d);
    EXPECT_EQ(list->GetEntryCount(), 0);
    EXPECT_EQ(list->GetDiskId(), u"0");
    // The error is still set on the fake drive, so a repeated read on the finished list fails like
    // the one during construction.
    EXPECT_FALSE(list->ReadLayout());
}

// Rows need the geometry for their cylinder size, while the signature comes from the layout alone.
// ReadLayout therefore reports true with an empty list, and a caller cannot take true to mean that
// there are rows.
TEST_F(MbrDataTest, FailedGeometryGivesNoRowsButTheLayoutCountsAsRead) {
    fake::Drive d = fixtures::WorkedMbrDrive();
    d.failGeometry = true;
    auto list = Build(d);
    EXPECT_EQ(list->GetEntryCount(), 0);
    EXPECT_EQ(list->GetDiskId(), u"305419896");
    EXPECT_TRUE(list->ReadLayout());
    EXPECT_EQ(list->GetEntryCount(), 0);
}

TEST_F(MbrDataTest, DiskIdIsTheSignatureAsSignedDecimal) {
    struct Case {
        DWORD signature;
        const char16_t* text;
    };
    // The 32 bits are read as two's complement, so values from 0x80000000 up turn negative:
    // 0xFFFFFFFE gives -2. A signature of 0 gives the same text as a layout that could not be
    // read.
    for (const Case& c : {Case{0x12345678, u"305419896"}, Case{0xFFFFFFFE, u"-2"},
                          Case{0x80000000, u"-2147483648"}, Case{0x7FFFFFFF, u"2147483647"}, Case{0, u"0"}}) {
        fake::Drive d = MiBCylinderDrive(100, {});
        d.mbrSignature = c.signature;
        EXPECT_EQ(Build(d)->GetDiskId(), c.text) << c.signature;
    }
}

TEST_F(MbrDataTest, WildOffsetsWrapInsteadOfOverflowing) {
    std::vector<fake::Partition> entries(12);
    entries[0] = fake::MbrPart(0, 0, 1, 0x07);
    entries[0].start = INT64_MAX - 10;
    // The end, start plus length, passes the 64-bit range and wraps to -12. The container below
    // wraps the other way, from the lowest value minus 1 to INT64_MAX, so both directions are
    // covered.
    entries[0].length = INT64_MAX;
    entries[1] = fake::MbrPart(0, 0, 0, 0x05);
    entries[1].start = INT64_MIN;
    entries[1].length = -1;
    entries[2] = fake::MbrPart(0, 0, 2, 0x07);
    entries[2].start = INT64_MIN + 1;
    entries[2].length = INT64_MIN;
    entries[4] = fake::MbrPart(0, 0, 5, 0x07);
    entries[4].start = INT64_MAX;
    entries[4].length = INT64_MAX;
    entries[8] = fake::MbrPart(0, 0, 6, 0x07);
    entries[8].start = INT64_MIN;
    entries[8].length = INT64_MAX;
    fake::Drive d = MiBCylinderDrive(0, entries);
    d.diskSize = INT64_MAX;
    // One byte per cylinder makes every cylinder index as large as the offset itself.
    d.tracksPerCylinder = 1;
    d.sectorsPerTrack = 1;
    d.bytesPerSector = 1;
    auto list = Build(d); // the sanitizer build would stop on a signed overflow here
    std::int32_t partitions = 0;
    for (std::int32_t i = 0; i < list->GetEntryCount(); ++i) {
        // Gap rows are left out of the count because wrapped ends make their number a matter of
        // chance; what must hold is that no partition is lost.
        partitions += list->GetEntry(static_cast<std::uint32_t>(i))->kind != Unused;
    }
    EXPECT_EQ(partitions, 5); // three primary-slot rows and two logicals
}

} // namespace
