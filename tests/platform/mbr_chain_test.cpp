// The extended-boot-record walk on disks built in memory: chains in and out of disk order, chains
// that loop or break, containers Windows does not follow, and sectors larger than 512 bytes.
#include "platform/posix/MbrChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using platform::posix::MbrLayout;
using platform::posix::ReadMbrLayout;

struct Slot {
    std::uint8_t type = 0;
    std::uint32_t first = 0; // sectors, relative as the record keeps them
    std::uint32_t count = 0;
    bool active = false;
};

// A disk of sparse 512-byte records: only the sectors written hold anything.
class Disk {
  public:
    explicit Disk(std::uint32_t sectorBytes = 512, std::int64_t size = 1ll << 30)
        : sectorBytes_(sectorBytes), size_(size) {}

    // Writes a boot record with these slots at sector `sector`; `signature` false leaves out 55 AA.
    void Record(std::int64_t sector, std::vector<Slot> slots, bool signature = true, std::uint32_t id = 0) {
        std::vector<std::uint8_t> bytes(512, 0);
        std::memcpy(bytes.data() + 440, &id, 4);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            std::uint8_t* p = bytes.data() + 446 + 16 * i;
            p[0] = slots[i].active ? 0x80 : 0;
            p[4] = slots[i].type;
            std::memcpy(p + 8, &slots[i].first, 4);
            std::memcpy(p + 12, &slots[i].count, 4);
        }
        if (signature) {
            bytes[510] = 0x55;
            bytes[511] = 0xAA;
        }
        records_[sector * sectorBytes_] = bytes;
    }

    std::optional<MbrLayout> Read() {
        reads = 0;
        return ReadMbrLayout(
            [this](std::int64_t offset, std::uint8_t* buffer, std::size_t length) {
                ++reads;
                if (offset < 0 || offset + static_cast<std::int64_t>(length) > size_) {
                    return false;
                }
                std::memset(buffer, 0, length);
                auto it = records_.find(offset);
                if (it != records_.end()) {
                    std::memcpy(buffer, it->second.data(), std::min(length, it->second.size()));
                }
                return true;
            },
            sectorBytes_);
    }

    int reads = 0;

  private:
    std::uint32_t sectorBytes_;
    std::int64_t size_;
    std::map<std::int64_t, std::vector<std::uint8_t>> records_;
};

constexpr std::int64_t MiB = 1048576;
constexpr std::uint32_t kSectorsPerMiB = 2048;

struct Expect {
    std::uint8_t type;
    std::int64_t start; // bytes
    std::int64_t length;
};

void ExpectEntries(const MbrLayout& layout, const std::vector<Expect>& expected) {
    ASSERT_EQ(layout.entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(layout.entries[i].PartitionStyle, PARTITION_STYLE_MBR);
        EXPECT_EQ(layout.entries[i].Mbr.PartitionType, expected[i].type);
        EXPECT_EQ(layout.entries[i].StartingOffset.QuadPart, expected[i].start);
        EXPECT_EQ(layout.entries[i].PartitionLength.QuadPart, expected[i].length);
        EXPECT_EQ(layout.entries[i].PartitionNumber, 0u); // numbering is the caller's
    }
}

// fdisk's chain after logical partitions were made at 150, 30, 180 and 60 MiB, in that order: each
// record links to the next one made, wherever it lies (the layout sfdisk writes for such a script). Every
// record is read, in chain order; a logical partition counts from its own record, a link from the container's
// start.
TEST(MbrChain, AChainOutOfDiskOrderIsFollowedToItsEnd) {
    Disk disk;
    const std::uint32_t ext = 21 * kSectorsPerMiB; // container from 21 MiB, 200 MiB long
    disk.Record(
        0, {{0x0C, kSectorsPerMiB, 20 * kSectorsPerMiB, true}, {0x05, ext, 200 * kSectorsPerMiB}, {}, {}},
        true, 0x8f8378c0u);
    // The first record lies at the container's start, its partition at 150 MiB; the others 1 MiB in
    // front of their partitions, at 29, 179 and 59 MiB.
    const std::uint32_t at[] = {21, 29, 179, 59};
    const std::uint32_t partition[] = {150, 30, 180, 60};
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t record = at[i] * kSectorsPerMiB;
        Slot link;
        if (i < 3) {
            link = {0x05, at[i + 1] * kSectorsPerMiB - ext, 21 * kSectorsPerMiB};
        }
        disk.Record(record,
                    {{0x07, (partition[i] - at[i]) * kSectorsPerMiB, 20 * kSectorsPerMiB}, link, {}, {}});
    }
    const std::optional<MbrLayout> layout = disk.Read();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->signature, 0x8f8378c0u);
    std::vector<Expect> expected = {
        {0x0C, 1 * MiB, 20 * MiB}, {0x05, 21 * MiB, 200 * MiB}, {0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        expected.push_back({0x07, partition[i] * MiB, 20 * MiB});
        expected.push_back(i < 3 ? Expect{0x05, at[i + 1] * MiB, 21 * MiB} : Expect{0, 0, 0});
        expected.push_back({0, 0, 0});
        expected.push_back({0, 0, 0});
    }
    ExpectEntries(*layout, expected);
    EXPECT_TRUE(layout->entries[0].Mbr.BootIndicator);
    EXPECT_FALSE(layout->entries[4].Mbr.BootIndicator);
    // Hidden sectors: the slot's own first sector, relative to its record.
    EXPECT_EQ(layout->entries[0].Mbr.HiddenSectors, kSectorsPerMiB);
    EXPECT_EQ(layout->entries[4].Mbr.HiddenSectors, 129 * kSectorsPerMiB);
    EXPECT_EQ(layout->entries[5].Mbr.HiddenSectors, 29 * kSectorsPerMiB - ext);
}

// Damaged chains end where they break, keeping the records read so far; a chain that comes back to a
// record it has read ends there instead of going round for ever.
TEST(MbrChain, BrokenAndLoopingChainsEndAndKeepWhatCameBefore) {
    const std::uint32_t ext = 10 * kSectorsPerMiB;
    struct Case {
        const char* what;
        bool secondSigned;        // the second record has its 55 AA
        std::uint32_t secondLink; // where the second record's link points, relative to the container
        std::size_t logicals;     // logical partitions listed
    } const cases[] = {
        {"second record unsigned", false, 0, 1},
        {"link back to the first record", true, 0, 2},
        {"link to itself", true, 20 * kSectorsPerMiB, 2},
        {"link past the end of the disk", true, 0x7FFFFFFF, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk(512, 64 * MiB);
        disk.Record(0, {{0x0F, ext, 40 * kSectorsPerMiB}, {}, {}, {}});
        disk.Record(ext,
                    {{0x83, 1, kSectorsPerMiB}, {0x05, 20 * kSectorsPerMiB, 2 * kSectorsPerMiB}, {}, {}});
        disk.Record(ext + 20 * kSectorsPerMiB,
                    {{0x83, 1, kSectorsPerMiB}, {0x05, c.secondLink, 2 * kSectorsPerMiB}, {}, {}},
                    c.secondSigned);
        const std::optional<MbrLayout> layout = disk.Read();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->entries.size(), 4 + 4 * c.logicals);
        EXPECT_LT(disk.reads, 10);
    }
}

// A chain as long as a damaged table makes it (each record links to a fresh one) stops at the limit.
TEST(MbrChain, AnEndlessChainStopsAtTheRecordLimit) {
    Disk disk(512, 1ll << 40);
    const std::uint32_t ext = 2048;
    disk.Record(0, {{0x05, ext, 0xFFFFFFF0u}, {}, {}, {}});
    for (std::uint32_t i = 0; i < 300; ++i) {
        disk.Record(ext + 8 * i, {{0x83, 1, 1}, {0x05, 8 * (i + 1), 8}, {}, {}});
    }
    const std::optional<MbrLayout> layout = disk.Read();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->entries.size(), 4 + 4 * platform::posix::kMaxExtendedBootRecords);
}

// Windows follows the chains of 0x05 and 0x0F containers only: Linux's 0x85 is a partition to it.
TEST(MbrChain, OnlyTheContainersWindowsFollowsAreFollowed) {
    for (const std::uint8_t type : {0x05, 0x0F, 0x85}) {
        SCOPED_TRACE(int(type));
        Disk disk;
        disk.Record(0, {{type, 2048, 40960}, {}, {}, {}});
        disk.Record(2048, {{0x83, 2048, 4096}, {}, {}, {}});
        const std::optional<MbrLayout> layout = disk.Read();
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->entries.size(), type == 0x85 ? 4u : 8u);
    }
}

// On a drive with 4096-byte logical sectors every sector number counts 4096 bytes, records included.
TEST(MbrChain, LargeSectorsScaleEveryOffset) {
    Disk disk(4096);
    disk.Record(0, {{0x07, 256, 2560}, {0x05, 3072, 5120}, {}, {}});
    disk.Record(3072, {{0x0B, 256, 1024}, {0x05, 2048, 1280}, {}, {}});
    disk.Record(3072 + 2048, {{0x83, 256, 768}, {}, {}, {}});
    const std::optional<MbrLayout> layout = disk.Read();
    ASSERT_TRUE(layout);
    ExpectEntries(*layout, {{0x07, 256 * 4096ll, 2560 * 4096ll},
                            {0x05, 3072 * 4096ll, 5120 * 4096ll},
                            {0, 0, 0},
                            {0, 0, 0},
                            {0x0B, (3072 + 256) * 4096ll, 1024 * 4096ll},
                            {0x05, (3072 + 2048) * 4096ll, 1280 * 4096ll},
                            {0, 0, 0},
                            {0, 0, 0},
                            {0x83, (3072 + 2048 + 256) * 4096ll, 768 * 4096ll},
                            {0, 0, 0},
                            {0, 0, 0},
                            {0, 0, 0}});
}

TEST(MbrChain, NoTableWithoutTheBootSignatureOrWithAnOddSectorSize) {
    Disk unsigned_;
    unsigned_.Record(0, {{0x07, 2048, 2048}, {}, {}, {}}, /*signature=*/false);
    EXPECT_FALSE(unsigned_.Read());
    Disk unreadable(512, 100); // smaller than a sector
    EXPECT_FALSE(unreadable.Read());
    for (const std::uint32_t sector : {0u, 256u, 131072u}) {
        Disk odd(sector);
        odd.Record(0, {{0x07, 2048, 2048}, {}, {}, {}});
        EXPECT_FALSE(odd.Read()) << sector;
    }
}

} // namespace
