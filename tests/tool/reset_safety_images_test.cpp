// The reset tool answered Yes, with diskpart for Linux, on sparse images of the PC it is made for:
// the reset completes and its table backup restores the table as it was; a partition 5 without
// NTFS is never touched; diskpart stopped by an inconsistent volume, a table that cannot be written,
// or a kill at any point leaves a recovery partition with the attributes it had; no backup, no run.
// Checked with sgdisk, which we did not write.
#include "reset_images.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace {

using namespace reset_images;
using images::kMiB;
using images::kSector;

TEST_F(ResetSafetyOnImages, TheResetCompletesAndItsBackupRestoresTheTable) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    // A copy taken before the run, for the backup to be loaded onto.
    const std::string copy = Path("before.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, copy}).exitCode, 0);

    const diskpart::ProcessResult run = RunTool();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("Table of disk 0 saved to " + Path("windows") + "/VkDrumlin-disk0-"),
              std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find(" MiB, file system NTFS, label \"Data\".\n"
                        "Reset complete: partition 5 is a recovery partition with attributes "
                        "0x8000000000000001, 465920 MiB smaller, and the new NTFS volume \"Data\" holds "
                        "the space it gave.\nafter reset\n"),
        std::string::npos)
        << run.output;
    // The new partition starts and ends on whole MiB in the freed space, so it has a MiB less.
    EXPECT_NE(run.output.find("\nAfter: new partition 6, 465919 MiB, "), std::string::npos) << run.output;
    ExpectSafe();
    EXPECT_EQ(images::SgdiskInfo(image_, 5).sectors, fifth_.sectors - 465920 * kSectorsPerMiB);

    // The log holds the run's block.
    std::ifstream log(Path("windows/Logs/VkDrumlin.log"));
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("== ", 0), 0u);
    EXPECT_NE(text.find("Reset complete: "), std::string::npos);
    EXPECT_NE(text.find("\nafter reset\n== exit code 18\n"), std::string::npos) << text;

    // Loaded onto the copy taken before the run, the backup gives the same table.
    const std::vector<std::string> backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    ASSERT_EQ(images::Run("sgdisk", {"--load-backup=" + backups[0], copy}).exitCode, 0);
    EXPECT_EQ(Table(copy), table_);
    for (int i = 1; i <= 5; ++i) {
        const images::GptEntry e = images::SgdiskInfo(copy, i);
        EXPECT_EQ(e.first, i <= 4 ? entries_[i - 1].first : fifth_.first);
        EXPECT_EQ(e.sectors, i <= 4 ? entries_[i - 1].sectors : fifth_.sectors);
        EXPECT_EQ(e.attributes, i <= 4 ? entries_[i - 1].attributes : fifth_.attributes);
    }
    // Loaded onto the reset disk, it gives the table back as it was before the reset.
    ExpectBackupRestores();
}

// Partition 5 without NTFS: nothing asked, nothing run, the image byte for byte as it was.
TEST_F(ResetSafetyOnImages, PartitionFiveWithoutNtfsIsNeverTouched) {
    struct Case {
        const char* what;
        std::string fs;
        std::uint64_t at;      // where in partition 5's first sector to write
        std::string signature; // what
        std::string holds;
    };
    const Case cases[] = {
        {"no file system", "", 0, "", "no file system"},
        {"BitLocker", "ntfs", 3, "-FVE-FS-", "a BitLocker volume"},
        {"FAT", "", 0x52, "FAT32   ", "a FAT volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(image_.c_str());
        entries_.clear();
        data_.clear();
        ASSERT_NO_FATAL_FAILURE(MakePc(c.fs));
        if (!c.signature.empty()) {
            WriteAt(image_, fifth_.first * kSector + c.at, c.signature);
        }
        const std::string before = images::DataOf(image_);
        const diskpart::ProcessResult run = RunTool();
        EXPECT_EQ(run.exitCode, 18) << run.output;
        EXPECT_NE(run.output.find("Not changed: partition 5 holds " + c.holds +
                                  ", the reset needs an NTFS volume.\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("try show"), std::string::npos) << "asked";
        EXPECT_TRUE(images::DataOf(image_) == before) << "the image changed";
        EXPECT_TRUE(Backups().empty());
    }
}

// An inconsistent NTFS (its $MFTMirr damaged) makes ntfsresize refuse: diskpart stops at the shrink,
// after the retype, and the tool puts type and attributes back.
TEST_F(ResetSafetyOnImages, ARefusedShrinkGetsTheRecoveryPartitionPutBack) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::uint64_t start = fifth_.first * kSector;
    const std::uint64_t clusterBytes = std::uint64_t(images::ReadU32(image_, start + 11) & 0xFFFF) *
                                       (images::ReadU32(image_, start + 13) & 0xFF);
    const std::uint64_t mirror = ReadU64(image_, start + 0x38);
    WriteAt(image_, start + mirror * clusterBytes + 0x100, std::string(64, '\x5A'));

    const diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("diskpart error because 4\n"), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find("Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes "
                        "0x8000000000000001.\n"),
        std::string::npos)
        << run.output;
    EXPECT_NE(
        run.output.find("Put back: diskpart successful\nPut back: partition 5 is a recovery partition with "
                        "attributes 0x8000000000000001 again"),
        std::string::npos)
        << run.output;
    ExpectSafe();
    const images::GptEntry fifth = images::SgdiskInfo(image_, 5);
    EXPECT_EQ(fifth.sectors, fifth_.sectors);
    EXPECT_FALSE(images::SgdiskInfo(image_, 6).exists);
    EXPECT_TRUE(access(Path("windows/VkRestore.txt").c_str(), F_OK) != 0);
    ExpectBackupRestores();
}

// A disk whose table cannot be written: diskpart fails at its first change, the check after says
// so, and the image is as it was.
TEST_F(ResetSafetyOnImages, ATableThatCannotBeWrittenChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    if (images::Run("chattr", {"+i", image_}).exitCode != 0) {
        GTEST_SKIP() << "the file system of the test folder has no immutable files";
    }
    const std::string before = images::DataOf(image_);
    const diskpart::ProcessResult run = RunTool();
    images::Run("chattr", {"-i", image_});
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("diskpart error because 4\nAfter: partition 5 has type "
                              "de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes 0x8000000000000001, "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Reset not complete: partition 5 is not 465920 MiB smaller; there is no new "
                              "partition.\nafter reset\n"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before);
    EXPECT_EQ(Backups().size(), 1u);
}

// A backup name taken by a link (never followed) is passed over: the backup goes to the next name,
// and the reset goes on.
TEST_F(ResetSafetyOnImages, ABackupNameTakenByALinkIsPassedOver) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string victim = Path("victim");

    // Links at the names the backup may get in the next 30 seconds.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> links;
    for (int s = 0; s < 30; ++s) {
        std::time_t t = now + s;
        std::tm utc{};
        gmtime_r(&t, &utc);
        char name[64];
        std::strftime(name, sizeof name, "VkDrumlin-disk0-%Y%m%dT%H%M%SZ.gpt", &utc);
        links.push_back(Path(std::string("windows/") + name));
        ASSERT_EQ(symlink(victim.c_str(), links.back().c_str()), 0);
    }
    diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("Z-1.gpt (17920 bytes).\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nReset complete: "), std::string::npos) << run.output;
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "a file was made through the link";
    for (const std::string& link : links) {
        struct stat st {};
        EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
    }
}

// No backup, no diskpart: a Windows directory that takes no new file.
TEST_F(ResetSafetyOnImages, NoBackupNoDiskpart) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string before = images::DataOf(image_);
    if (images::Run("chattr", {"+i", Path("windows")}).exitCode != 0) {
        GTEST_SKIP() << "the file system of the test folder has no immutable folders";
    }
    const diskpart::ProcessResult run = RunTool();
    images::Run("chattr", {"-i", Path("windows")});
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find(".gpt cannot be created (error 5).\nafter reset\n"), std::string::npos)
        << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before);
}

// diskpart killed at points of the script: after the retype, during the volume shrink, after the
// table write, during the format. The tool goes on when diskpart dies, and rolls back what it left.
TEST_F(ResetSafetyOnImages, DiskpartKilledMidRunLeavesTheRecoveryPartitionSafe) {
    const char* const points[] = {"retype", "shrink", "table", "format"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        unlink(image_.c_str());
        unlink(Path("killed").c_str());
        for (const std::string& b : Backups()) {
            unlink(b.c_str());
        }
        entries_.clear();
        data_.clear();
        ASSERT_NO_FATAL_FAILURE(MakePc());
        unlink(Path("before.img").c_str());
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, Path("before.img")}).exitCode, 0);
        // The reset script goes to diskpart, which is killed once the point is reached; the
        // put-back script goes to diskpart untouched.
        std::ofstream wrapper(Path("sys/diskpart"));
        wrapper << "#!/bin/bash\n"
                << "real='" << Program("diskpart") << "'\nimage='" << image_ << "'\npoint=" << point << "\n"
                << "marker='" << Path("killed") << "'\nlast='" << fifth_.last << "'\n"
                << R"(grep -q SHRINK "$2" || exec "$real" "$@"
"$real" "$@" &
dp=$!
children() {
    local s pid comm state ppid rest
    for s in /proc/[0-9]*/stat; do
        read -r pid comm state ppid rest <"$s" 2>/dev/null || continue
        [ "$ppid" = "$dp" ] && echo "$pid"
    done
}
child_running() {
    local c cmd
    for c in $(children); do
        cmd=$(tr '\0' ' ' <"/proc/$c/cmdline" 2>/dev/null)
        case $cmd in *--info*) continue ;; *"$1"*) return 0 ;; esac
    done
    return 1
}
reached() {
    case $point in
    retype) /usr/sbin/sgdisk -i 5 "$image" 2>/dev/null | grep -q EBD0A0A2 ;;
    shrink) child_running ntfsresize ;;
    table) ! /usr/sbin/sgdisk -i 5 "$image" 2>/dev/null | grep -q "Last sector: $last " ;;
    format) child_running mkntfs ;;
    esac
}
while kill -0 "$dp" 2>/dev/null; do
    if reached; then
        for c in $(children); do kill -9 "$c" 2>/dev/null; done
        kill -9 "$dp"
        echo "$point" >"$marker"
        break
    fi
    sleep 0.01
done
wait "$dp"
)";
        wrapper.close();
        ASSERT_EQ(chmod(Path("sys/diskpart").c_str(), 0700), 0);

        const diskpart::ProcessResult run = RunTool(Path("sys"));
        EXPECT_EQ(run.exitCode, 18) << run.output;
        ASSERT_EQ(access(Path("killed").c_str(), F_OK), 0)
            << "diskpart ended before the point: " << run.output;
        // The tool rolls back what the killed run left, under its hold, before it checks: the disk
        // is as it was, partition 5's volume included, and nothing is put back.
        EXPECT_NE(run.output.find("diskpart error because 137\nDiskPart rolled back the interrupted run on "),
                  std::string::npos)
            << run.output;
        EXPECT_NE(
            run.output.find("Reset not complete: partition 5 is not 465920 MiB smaller; there is no new "
                            "partition.\nafter reset\n"),
            std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Putting back"), std::string::npos) << run.output;
        EXPECT_TRUE(Journals().empty());
        const std::optional<std::uint64_t> differs = images::FirstDifference(image_, Path("before.img"));
        EXPECT_FALSE(differs) << "the disk differs from before the run at byte " << differs.value_or(0);
        ExpectSafe();
        ExpectBackupRestores();
    }
}

} // namespace
