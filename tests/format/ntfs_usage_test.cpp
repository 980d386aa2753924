// The rule for what a shrunk volume keeps, on figures given by hand: where the clusters in use stop
// fitting and where data starts to lie past the new end. (The reader's figures are checked against
// ntfs-3g's tools in ntfs_usage_images_test.cpp.)
#include "app/ResetCheck.h"
#include "format/NtfsUsage.h"
#include "platform/disk_facts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using format::ntfs::RoomAfterShrink;
using format::ntfs::ShrinkRoom;
using format::ntfs::Usage;
using format::ntfs::UsageRead;

// A volume of 1,000 clusters of 4 KiB with 300 in use, the last of them cluster 699.
Usage Volume(std::uint64_t used = 300, std::optional<std::uint64_t> highest = 699) {
    Usage u;
    u.bytesPerSector = 512;
    u.clusterBytes = 4096;
    u.totalClusters = 1000;
    u.usedClusters = used;
    u.highestUsed = highest;
    return u;
}

TEST(ShrinkRoomTest, KeepsTheWholeClustersOfTheNewSizeLessTheBackupBootSector) {
    constexpr std::uint64_t kPartition = 1001 * 4096; // the volume and its backup boot sector
    struct Case {
        const char* name;
        std::uint64_t newBytes;
        std::uint64_t kept;
        bool fits;
        bool mustMove;
    };
    const Case cases[] = {
        {"nothing given", kPartition, 1000, true, false},
        {"a partition larger than its volume keeps the volume", kPartition + 100 * 4096, 1000, true, false},
        {"the highest cluster stays", 701 * 4096, 700, true, false},
        {"the highest cluster is the first past the end", 700 * 4096, 699, true, true},
        {"the clusters in use just fit", 301 * 4096, 300, true, true},
        {"a partial cluster is no cluster", 301 * 4096 - 1, 299, false, true},
        {"one cluster is the backup boot sector's", 4096, 0, false, true},
        {"less than a cluster", 4095, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same new size, whether the partition was larger or it is given as it is.
        for (std::uint64_t partition : {c.newBytes, c.newBytes + std::uint64_t{465920} * 1048576}) {
            const ShrinkRoom room = RoomAfterShrink(UsageRead(Volume()), partition, partition - c.newBytes);
            EXPECT_EQ(room.keptClusters, c.kept);
            EXPECT_EQ(room.fits, c.fits);
            EXPECT_EQ(room.mustMove, c.mustMove);
        }
    }
}

TEST(ShrinkRoomTest, GivingTheWholePartitionOrMoreKeepsNothing) {
    for (std::uint64_t give : {std::uint64_t{4096000}, std::uint64_t{4096001}, ~std::uint64_t{0}}) {
        const ShrinkRoom room = RoomAfterShrink(UsageRead(Volume()), 4096000, give);
        EXPECT_EQ(room.keptClusters, 0u);
        EXPECT_FALSE(room.fits);
        EXPECT_TRUE(room.mustMove);
    }
    // An empty bitmap fits anywhere and moves nothing.
    const ShrinkRoom empty = RoomAfterShrink(UsageRead(Volume(0, std::nullopt)), 4096000, 4096000);
    EXPECT_TRUE(empty.fits);
    EXPECT_FALSE(empty.mustMove);
}

TEST(ShrinkRoomTest, AVolumeNotReadInFullTellsNothing) {
    const UsageRead refused = format::ntfs::Refused{format::ntfs::Refusal::kBadFixup, "", Volume()};
    const ShrinkRoom room = RoomAfterShrink(refused, 4096000, 0);
    EXPECT_EQ(room.keptClusters, 0u);
    EXPECT_FALSE(room.fits);
    EXPECT_FALSE(room.mustMove);
}

// Partition 5 of the PC, 500,000 MiB with 4 KiB clusters, after the reset's 465,920 MiB: 34,080 MiB,
// 8,724,480 clusters, one of them the backup boot sector's.
TEST(ShrinkRoomTest, ResetPartitionKeeps34080MiB) {
    Usage u = Volume();
    u.totalClusters = 500000ull * 256 - 1;
    const std::uint64_t kept = 34080ull * 256 - 1;
    for (std::uint64_t used : {kept, kept + 1}) {
        u.usedClusters = used;
        u.highestUsed = u.totalClusters - 1;
        const ShrinkRoom room =
            RoomAfterShrink(UsageRead(u), platform::MiB(500000), platform::MiB(app::kShrinkMB));
        EXPECT_EQ(room.keptClusters, kept);
        EXPECT_EQ(room.fits, used == kept);
        EXPECT_TRUE(room.mustMove);
    }
}

} // namespace
