// The root of a partition's own volume, as the lister asks for it and the backends take it apart.
#include "platform/volume_root.h"

#include <gtest/gtest.h>

namespace {

using platform::ParsePartitionVolumeRoot;
using platform::PartitionVolumeRoot;

TEST(VolumeRoot, MadeAndReadBack) {
    EXPECT_EQ(PartitionVolumeRoot(0, 1), u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1\\");
    for (const auto& [disk, partition] : {std::pair{0, 1u}, {31, 128u}, {7, 999999999u}}) {
        const auto parsed = ParsePartitionVolumeRoot(PartitionVolumeRoot(disk, partition));
        ASSERT_TRUE(parsed) << disk << " " << partition;
        EXPECT_EQ(parsed->disk, disk);
        EXPECT_EQ(parsed->partition, partition);
    }
    const auto lower = ParsePartitionVolumeRoot(u"\\\\?\\globalroot\\DEVICE\\harddisk12\\partition3\\");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->disk, 12);
    EXPECT_EQ(lower->partition, 3u);
}

TEST(VolumeRoot, AnythingElseNamesNoPartition) {
    for (const char16_t* root : {
             u"C:\\",
             u"",
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1",    // no closing backslash
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1\\x", // more behind it
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition0\\",  // the whole disk
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk00\\Partition1\\", // a leading zero
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition01\\",
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk-1\\Partition1\\",
             u"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1234567890\\", // beyond 9 digits
             u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\",
             u"\\\\.\\GLOBALROOT\\Device\\Harddisk0\\Partition1\\",
         }) {
        EXPECT_FALSE(ParsePartitionVolumeRoot(root));
    }
}

} // namespace
