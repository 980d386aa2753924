// diskpart's rule for shrink: an NTFS volume or no file system; any other signature on the
// partition is refused and nothing is changed.
#include "diskpart_images.h"

#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Session.h"
#include "tools/diskpart/ShrinkRule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

using diskpart::ShrinkTarget;
using images::kMiB;
using images::kSector;

std::vector<std::uint8_t> Sector(std::size_t at, const std::string& text, bool endMarker = false) {
    std::vector<std::uint8_t> s(512, 0);
    std::copy(text.begin(), text.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    if (endMarker) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

TEST(ShrinkRule, NtfsOrNoFileSystemAndNothingElse) {
    struct Case {
        const char* what;
        std::string blkid;
        std::vector<std::uint8_t> sector;
        ShrinkTarget::Kind kind;
        std::string found;
    };
    const Case cases[] = {
        {"NTFS", "ntfs", Sector(3, "NTFS    ", true), ShrinkTarget::kNtfs, "ntfs"},
        {"an empty first sector", "", Sector(0, ""), ShrinkTarget::kNoFileSystem, ""},
        {"data without a boot-sector mark", "", Sector(100, "some bytes"), ShrinkTarget::kNoFileSystem, ""},
        {"BitLocker, not named by libblkid", "", Sector(3, "-FVE-FS-", true), ShrinkTarget::kRefused,
         "BitLocker"},
        {"BitLocker, named by libblkid", "BitLocker", Sector(3, "-FVE-FS-", true), ShrinkTarget::kRefused,
         "BitLocker"},
        {"BitLocker signature on an NTFS sector", "ntfs", Sector(3, "-FVE-FS-", true), ShrinkTarget::kRefused,
         "BitLocker"},
        {"FAT32", "vfat", Sector(0x52, "FAT32   ", true), ShrinkTarget::kRefused, "vfat"},
        {"exFAT", "exfat", Sector(3, "EXFAT   ", true), ShrinkTarget::kRefused, "exfat"},
        {"ext4", "ext4", Sector(0, ""), ShrinkTarget::kRefused, "ext4"},
        {"a probe that found more than one", "?", Sector(0, ""), ShrinkTarget::kRefused,
         "more than one or an unreadable one"},
        {"an NTFS sector libblkid rejects", "", Sector(3, "NTFS    ", true), ShrinkTarget::kRefused,
         "an NTFS boot sector libblkid does not accept"},
        {"a FAT sector libblkid rejects", "", Sector(0x36, "FAT16   "), ShrinkTarget::kRefused,
         "a FAT boot sector libblkid does not accept"},
        {"a boot sector of no known kind", "", Sector(3, "MSDOS5.0", true), ShrinkTarget::kRefused,
         "a boot sector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ShrinkTarget t = diskpart::ClassifyForShrink(c.blkid, c.sector.data(), c.sector.size());
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.found, c.found);
    }
}

class ShrinkRuleOnImages : public images::ImageTest {};

void Overwrite(const std::string& image, std::uint64_t offset, const std::string& bytes) {
    const platform::posix::UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

// Partition 2 of a small disk, prepared in each way; the shrink refuses all but NTFS and no file
// system, and a refused shrink leaves the image as it was, byte for byte.
TEST_F(ShrinkRuleOnImages, ShrinkRefusesEverySignatureButNtfs) {
    struct Case {
        const char* what;
        std::string fs;
        std::string signature; // written at offset 3 of the partition's first sector
        bool shrinks;
        std::string says;
    };
    const Case cases[] = {
        {"NTFS", "ntfs", "", true, "successfully shrunk"},
        {"no file system", "", "", true, "successfully shrunk"},
        {"BitLocker", "", "-FVE-FS-", false, "(BitLocker) does not support it"},
        {"BitLocker over NTFS", "ntfs", "-FVE-FS-", false, "(BitLocker) does not support it"},
        {"FAT32", "fat32", "", false, "(vfat) does not support it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fs == "ntfs" && c.shrinks && !images::LoopDevicesUsable()) {
            continue; // shrinking NTFS needs a loop device
        }
        const std::string image = Path(std::string("disk-") + std::to_string(&c - cases) + ".img");
        ASSERT_NO_FATAL_FAILURE(
            images::MakeGpt(image, 200 * kMiB, {{1, 20, "ef00"}, {21, 0, "0700", c.fs, "Vol"}}));
        const images::GptEntry before = images::SgdiskInfo(image, 2);
        if (!c.signature.empty()) {
            Overwrite(image, before.first * kSector + 3, c.signature);
        }
        const std::string data = images::DataOf(image);

        std::ostringstream out;
        std::ostringstream diag;
        diskpart::Config config;
        config.drives = {image};
        diskpart::Session session(config, out, diag);
        const int code = session.RunScript("sel disk 0\nsel part 2\nshrink desired=50");
        EXPECT_NE(out.str().find(c.says), std::string::npos) << out.str() << diag.str();
        const images::GptEntry after = images::SgdiskInfo(image, 2);
        if (c.shrinks) {
            EXPECT_EQ(code, diskpart::kExitOk);
            EXPECT_EQ(after.sectors, before.sectors - 50 * kMiB / kSector);
        } else {
            EXPECT_EQ(code, diskpart::kExitServiceFailed);
            EXPECT_TRUE(images::DataOf(image) == data) << "the image changed";
        }
        EXPECT_TRUE(images::LoopsLeftOf(image).empty());
    }
}

} // namespace
