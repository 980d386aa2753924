// The lister's free space, the fate of the inventory's gap rows and the table's warnings, on layouts
// of the classes real PCs' disks show: GPT entries out of disk order (a later slot earlier on the
// disk, a lower slot added later), overlapping entries, entries past the usable area or the disk's
// end; MBR tables with logical chains out of order, overlapping primaries, extended partitions with
// and without their logical partitions reported.
#include "tools/list/FreeSpace.h"

#include "per/GptTypes.h"
#include "platform/disk_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using lister::FindFreeSpace;
using lister::FreeStretch;
using lister::GapStatus;
using lister::OccupancyOf;
using lister::StatusOfGap;
using lister::TableView;
using lister::TableWarnings;
using platform::MiB;

// 255 x 63 x 512: the geometry of an image file.
constexpr std::int64_t kCylinder = 8225280;

PARTITION_INFORMATION_EX Gpt(std::int64_t startMiB, std::int64_t lengthMiB, DWORD number) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_GPT;
    e.StartingOffset.QuadPart = MiB(startMiB);
    e.PartitionLength.QuadPart = MiB(lengthMiB);
    e.PartitionNumber = number;
    e.Gpt.PartitionType = PER::kBasicDataGuid;
    return e;
}

PARTITION_INFORMATION_EX Mbr(std::int64_t startMiB, std::int64_t lengthMiB, DWORD number, BYTE type) {
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.StartingOffset.QuadPart = MiB(startMiB);
    e.PartitionLength.QuadPart = MiB(lengthMiB);
    e.PartitionNumber = number;
    e.Mbr.PartitionType = type;
    return e;
}

// A GPT layout as Windows reports it for a standard table on a disk of diskMiB.
TableView GptTable(std::vector<PARTITION_INFORMATION_EX> entries, std::int64_t diskMiB) {
    TableView t;
    t.read = true;
    t.style = PARTITION_STYLE_GPT;
    t.usableStart = 34 * 512;
    t.usableLength = MiB(diskMiB) - 33 * 512 - t.usableStart;
    t.entries = std::move(entries);
    return t;
}

// An MBR layout: four primary slots, then four per extended boot record.
TableView MbrTable(std::vector<PARTITION_INFORMATION_EX> entries) {
    TableView t;
    t.read = true;
    t.style = PARTITION_STYLE_MBR;
    t.entries = std::move(entries);
    while (t.entries.size() % 4 != 0) {
        t.entries.emplace_back();
    }
    return t;
}

const PARTITION_INFORMATION_EX kEmpty{};

// A primary partition, then an extended partition at 300 MiB whose chain of boot records holds
// `logicals` logical partitions of logicalMiB each, their records 100 MiB apart; the last record links
// on to the record at linkMiB, which the layout does not hold (or which is one of its own, as 300 is).
std::vector<PARTITION_INFORMATION_EX> ChainLinkingOnTo(int logicals, std::int64_t logicalMiB,
                                                       std::int64_t linkMiB) {
    std::vector<PARTITION_INFORMATION_EX> entries{Mbr(1, 99, 1, 0x07), Mbr(300, 600, 0, 0x0F), kEmpty,
                                                  kEmpty};
    for (int i = 0; i < logicals; ++i) {
        const std::int64_t record = 300 + 100 * i;
        entries.push_back(Mbr(record + 1, logicalMiB, static_cast<DWORD>(i + 2), 0x07));
        entries.push_back(Mbr(i + 1 < logicals ? record + 100 : linkMiB, 100, 0, 0x05));
        entries.push_back(kEmpty);
        entries.push_back(kEmpty);
    }
    return entries;
}

struct Stretch {
    std::int64_t start;
    std::int64_t length;
    bool inside = false;
    bool operator==(const Stretch&) const = default;
};

std::vector<Stretch> Found(const TableView& table, std::int64_t diskMiB) {
    std::vector<Stretch> found;
    for (const FreeStretch& f : FindFreeSpace(table, MiB(diskMiB), kCylinder)) {
        found.push_back({f.start, f.length, f.insideExtended});
    }
    return found;
}

void PrintTo(const Stretch& s, std::ostream* os) {
    *os << "{" << s.start << " (" << s.start / MiB(1) << " MiB), " << s.length << " (" << s.length / MiB(1)
        << " MiB)" << (s.inside ? ", inside" : "") << "}";
}

constexpr std::int64_t kGptTail = 33 * 512; // the backup table behind the usable area

TEST(FreeSpace, GptInDiskOrderWhateverTheSlotOrder) {
    struct Case {
        const char* what;
        std::vector<PARTITION_INFORMATION_EX> entries;
        std::int64_t diskMiB;
        std::vector<Stretch> free;
    };
    const Case cases[] = {
        {"in disk order",
         {Gpt(1, 100, 1), Gpt(110, 100, 2)},
         300,
         {{MiB(101), MiB(9)}, {MiB(210), MiB(90) - kGptTail}}},
        // A later slot earlier on the disk: the inventory's gap from 21 to 160 MiB lies over 30-60 and
        // 100-150; the free space is what lies between them.
        {"out of order",
         {Gpt(100, 50, 1), Gpt(30, 30, 2), Gpt(1, 20, 3), Gpt(160, 30, 4)},
         200,
         {{MiB(21), MiB(9)}, {MiB(60), MiB(40)}, {MiB(150), MiB(10)}, {MiB(190), MiB(10) - kGptTail}}},
        {"free space in front of the first partition, which the inventory never lists",
         {Gpt(50, 10, 1)},
         100,
         {{34 * 512, MiB(50) - 34 * 512}, {MiB(60), MiB(40) - kGptTail}}},
        // 11 to 13 MiB is 2 MiB exactly; the third partition starts a byte later than 25 MiB.
        {"2 MiB exactly is not free space, a byte more is",
         {Gpt(1, 10, 1), Gpt(13, 10, 2), Gpt(25, 10, 3)},
         36,
         {{MiB(23), MiB(2) + 1}}},
        {"overlapping and nested",
         {Gpt(10, 50, 1), Gpt(20, 10, 2), Gpt(55, 20, 3)},
         80,
         {{34 * 512, MiB(10) - 34 * 512}, {MiB(75), MiB(5) - kGptTail}}},
        // The recovery partition 30 sectors past the last usable sector covers the end of the usable area.
        {"past the last usable sector", {Gpt(1, 50, 1), Gpt(60, 0, 2)}, 64, {{MiB(51), MiB(9)}}},
        {"past the disk's end", {Gpt(1, 10, 1), Gpt(30, 100, 2)}, 64, {{MiB(11), MiB(19)}}},
        {"no partitions", {}, 64, {{34 * 512, MiB(64) - 67 * 512}}},
        {"zero and negative lengths cover nothing",
         {Gpt(1, 0, 1), Gpt(5, -3, 2)},
         16,
         {{34 * 512, MiB(16) - 67 * 512}}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        const std::string what = c.what;
        if (what == "past the last usable sector") {
            // From 60 MiB to 30 sectors past the last usable sector.
            c.entries[1].PartitionLength.QuadPart = MiB(4) - kGptTail + 30 * 512;
        } else if (what == "2 MiB exactly is not free space, a byte more is") {
            c.entries[2].StartingOffset.QuadPart += 1;
        }
        EXPECT_EQ(Found(GptTable(c.entries, c.diskMiB), c.diskMiB), c.free);
    }
}

TEST(FreeSpace, MbrInDiskOrderSplitAtTheExtendedPartitionsEdges) {
    struct Case {
        const char* what;
        std::vector<PARTITION_INFORMATION_EX> entries;
        std::int64_t diskMiB;
        std::vector<Stretch> free;
    };
    // Each logical partition's record sits in its group of four, the link to the next record behind it.
    const Case cases[] = {
        {"the worked example",
         {Mbr(1, 99, 1, 0x07), Mbr(300, 600, 0, 0x0F), Mbr(101, 149, 2, 0x0B), kEmpty, Mbr(301, 199, 3, 0x07),
          Mbr(650, 150, 0, 0x05), kEmpty, kEmpty, Mbr(651, 149, 4, 0x07), kEmpty, kEmpty, kEmpty},
         1000,
         {{MiB(250), MiB(50)}, {MiB(500), MiB(151), true}, {MiB(800), MiB(100), true}, {MiB(900), MiB(100)}}},
        // Logical partitions created out of disk order: the chain goes 150, 30, 180, 60 MiB.
        {"a logical chain out of disk order",
         {Mbr(1, 20, 1, 0x0C),
          Mbr(21, 200, 0, 0x05),
          kEmpty,
          kEmpty,
          Mbr(150, 20, 2, 0x07),
          Mbr(29, 21, 0, 0x05),
          kEmpty,
          kEmpty,
          Mbr(30, 20, 3, 0x0E),
          Mbr(179, 21, 0, 0x05),
          kEmpty,
          kEmpty,
          Mbr(180, 20, 4, 0xA5),
          Mbr(59, 21, 0, 0x05),
          kEmpty,
          kEmpty,
          Mbr(60, 20, 5, 0x07),
          kEmpty,
          kEmpty,
          kEmpty},
         256,
         {{MiB(80), MiB(70), true}, {MiB(200), MiB(21), true}, {MiB(221), MiB(35)}}},
        // The inventory measures from the end of the partition listed last, 200 MiB, and calls 200 to
        // 600 MiB free; the first primary covers it up to 500.
        {"a primary inside another",
         {Mbr(1, 499, 1, 0x07), Mbr(100, 100, 2, 0x07), Mbr(600, 100, 3, 0x07)},
         1000,
         {{MiB(500), MiB(100)}, {MiB(700), MiB(300)}}},
        // Without extended boot records in the layout, nothing is known of the container's inside.
        {"logical partitions not reported",
         {Mbr(1, 99, 1, 0x07), Mbr(300, 600, 0, 0x0F)},
         1000,
         {{MiB(100), MiB(200)}, {MiB(900), MiB(100)}}},
        // The second record's link leads to a record the layout does not hold (damaged, say), or
        // back to the first: the logical partitions past the break are not known, nor is free space.
        {"a chain that breaks off",
         ChainLinkingOnTo(2, 99, 500),
         1000,
         {{MiB(100), MiB(200)}, {MiB(900), MiB(100)}}},
        {"a chain that links back",
         ChainLinkingOnTo(2, 99, 300),
         1000,
         {{MiB(100), MiB(200)}, {MiB(900), MiB(100)}}},
        {"an empty container reported with its records",
         {Mbr(1, 9, 1, 0x07), Mbr(30, 40, 0, 0x05), kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty},
         100,
         {{MiB(10), MiB(20)}, {MiB(30), MiB(40), true}, {MiB(70), MiB(30)}}},
        // Cylinders are 7.8 MiB: 11 to 28 MiB spans two of their boundaries, 92 to 100 MiB only one,
        // and is not free space, as the inventory counts it.
        {"short stretches",
         {Mbr(1, 10, 1, 0x07), Mbr(28, 2, 2, 0x07), Mbr(32, 60, 3, 0x07)},
         100,
         {{MiB(11), MiB(17)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Found(MbrTable(c.entries), c.diskMiB), c.free);
    }
    // Cylinders of 0 bytes: no stretch passes the test, as no gap row does.
    EXPECT_TRUE(FindFreeSpace(MbrTable({Mbr(1, 10, 1, 0x07)}), MiB(100), 0).empty());
}

// Every stretch that passes the threshold and that no partition covers is listed, and nothing else:
// random tables, checked a MiB at a time against the union of the partitions.
TEST(FreeSpace, ExactlyTheUncoveredStretchesOnRandomTables) {
    std::mt19937 random(20240623);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const std::int64_t diskMiB = 64 + random() % 200;
        std::vector<PARTITION_INFORMATION_EX> entries;
        const int count = static_cast<int>(random() % 9);
        for (int i = 0; i < count; ++i) {
            const std::int64_t start = 1 + random() % (diskMiB + 20);
            const std::int64_t length = 1 + random() % 60;
            entries.push_back(Gpt(start, length, static_cast<DWORD>(i + 1)));
        }
        const TableView table = GptTable(entries, diskMiB);
        std::vector<bool> covered(static_cast<std::size_t>(diskMiB), false);
        for (const PARTITION_INFORMATION_EX& e : entries) {
            for (std::int64_t m = e.StartingOffset.QuadPart / MiB(1);
                 m < (e.StartingOffset.QuadPart + e.PartitionLength.QuadPart) / MiB(1) && m < diskMiB; ++m) {
                covered[static_cast<std::size_t>(m)] = true;
            }
        }
        // Runs of whole MiB that no partition covers; the first and the last lose the table's sectors
        // (partitions start at 1 MiB or later, so the first MiB is never covered).
        std::vector<std::pair<std::int64_t, std::int64_t>> passing;
        for (std::int64_t m = 0; m < diskMiB;) {
            if (covered[static_cast<std::size_t>(m)]) {
                ++m;
                continue;
            }
            std::int64_t end = m;
            while (end < diskMiB && !covered[static_cast<std::size_t>(end)]) {
                ++end;
            }
            const std::int64_t from = m == 0 ? 34 * 512 : MiB(m);
            const std::int64_t to = end == diskMiB ? MiB(diskMiB) - 33 * 512 : MiB(end);
            if (to - from > lister::kGptFreeThreshold) {
                passing.emplace_back(m, end);
            }
            m = end;
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> found;
        for (const FreeStretch& f : FindFreeSpace(table, MiB(diskMiB), kCylinder)) {
            EXPECT_GT(f.length, lister::kGptFreeThreshold);
            EXPECT_FALSE(f.insideExtended);
            // The ends of the usable area are not whole MiB: compare the MiB a stretch touches.
            found.emplace_back(f.start / MiB(1), (f.start + f.length + MiB(1) - 1) / MiB(1));
        }
        EXPECT_EQ(found, passing);
    }
}

TEST(FreeSpace, WhatBecameOfTheInventorysGapRows) {
    // The out-of-order table of the GPT case: the inventory's rows lie at 21 to 160 MiB (over
    // partitions 1 and 2) and at 190 MiB to the disk's end.
    const TableView gpt = GptTable({Gpt(100, 50, 1), Gpt(30, 30, 2), Gpt(1, 20, 3), Gpt(160, 30, 4)}, 200);
    EXPECT_EQ(StatusOfGap(OccupancyOf(gpt), MiB(21), MiB(139), true), GapStatus::kPartlyOccupied);
    EXPECT_EQ(StatusOfGap(OccupancyOf(gpt), MiB(190), MiB(10), true), GapStatus::kFree);
    EXPECT_EQ(StatusOfGap(OccupancyOf(gpt), MiB(100), MiB(50), true), GapStatus::kOccupied);
    EXPECT_EQ(StatusOfGap(OccupancyOf(gpt), MiB(110), MiB(60), true), GapStatus::kPartlyOccupied);
    EXPECT_EQ(StatusOfGap(OccupancyOf(gpt), MiB(21), MiB(9), false), GapStatus::kUnknown);
    TableView unread = gpt;
    unread.read = false;
    EXPECT_EQ(StatusOfGap(OccupancyOf(unread), MiB(190), MiB(10), true), GapStatus::kUnknown);
    // MBR: the container holds no data, its logical partitions do.
    const TableView mbr = MbrTable({Mbr(1, 99, 1, 0x07), Mbr(300, 600, 0, 0x0F), kEmpty, kEmpty,
                                    Mbr(301, 199, 2, 0x07), kEmpty, kEmpty, kEmpty});
    EXPECT_EQ(StatusOfGap(OccupancyOf(mbr), MiB(500), MiB(400), true), GapStatus::kFree);
    EXPECT_EQ(StatusOfGap(OccupancyOf(mbr), MiB(50), MiB(100), true), GapStatus::kPartlyOccupied);
    // Without its records, a container is occupied whole.
    const TableView placeheld = MbrTable({Mbr(1, 99, 1, 0x07), Mbr(300, 600, 0, 0x0F)});
    EXPECT_EQ(StatusOfGap(OccupancyOf(placeheld), MiB(500), MiB(400), true), GapStatus::kOccupied);
    // Past a break in the chain nothing is known, unless partitions cover the row whole.
    const TableView broken = MbrTable(ChainLinkingOnTo(1, 199, 600));
    EXPECT_EQ(StatusOfGap(OccupancyOf(broken), MiB(500), MiB(400), true), GapStatus::kUnknown);
    EXPECT_EQ(StatusOfGap(OccupancyOf(broken), MiB(250), MiB(100), true), GapStatus::kUnknown);
    EXPECT_EQ(StatusOfGap(OccupancyOf(broken), MiB(350), MiB(100), true), GapStatus::kOccupied);
    EXPECT_EQ(StatusOfGap(OccupancyOf(broken), MiB(100), MiB(150), true), GapStatus::kFree);
    EXPECT_STREQ(lister::GapStatusName(GapStatus::kPartlyOccupied), "partly occupied");
}

// The GPT's lines come from the one rule for a sound GPT, judged on the table's bytes
// (format_gpt_test.cpp); a GPT layout gives none here.
TEST(FreeSpace, WarningsAboutEntriesWindowsListsAsTheyStand) {
    TableView gpt = GptTable({Gpt(1, 20, 1), Gpt(40, 30, 2), Gpt(0, 1, 3), Gpt(10, 5, 4), Gpt(30, 0, 5)}, 64);
    EXPECT_TRUE(TableWarnings(gpt, MiB(64), 512).empty());
    // MBR: containers and links hold the logical partitions, they do not overlap them.
    const TableView mbr = MbrTable({Mbr(1, 99, 1, 0x07), Mbr(300, 800, 0, 0x0F), Mbr(50, 100, 2, 0x07),
                                    kEmpty, Mbr(301, 199, 3, 0x07), Mbr(600, 500, 0, 0x05), kEmpty, kEmpty,
                                    Mbr(601, 499, 4, 0x07), kEmpty, kEmpty, kEmpty});
    EXPECT_EQ(TableWarnings(mbr, MiB(1000), 512),
              (std::vector<std::string>{"partition 4 ends past the disk's last sector 2047999",
                                        "partition 2 overlaps partition 1"}));
    TableView unread = mbr;
    unread.read = false;
    EXPECT_TRUE(TableWarnings(unread, MiB(1000), 512).empty());
    // A chain of boot records that breaks off, or links back, is said once for its container.
    const std::string tail = ": logical partitions past it are not listed, and no space inside the extended "
                             "partition is shown as free";
    EXPECT_EQ(TableWarnings(MbrTable(ChainLinkingOnTo(1, 199, 600)), MiB(1000), 512),
              (std::vector<std::string>{
                  "the chain of extended boot records in the extended partition at sector 614400 breaks off "
                  "at sector 1228800" +
                  tail}));
    EXPECT_EQ(TableWarnings(MbrTable(ChainLinkingOnTo(1, 199, 300)), MiB(1000), 512),
              (std::vector<std::string>{
                  "the chain of extended boot records in the extended partition at sector 614400 links back "
                  "to sector 614400" +
                  tail}));
}

} // namespace
