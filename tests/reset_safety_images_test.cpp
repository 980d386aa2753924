// The reset tool answered Yes, with diskpart for Linux, on sparse images of the PC it is made for:
// the reset completes and its table backup restores the table as it was; a partition 5 without
// NTFS is never touched; diskpart stopped by an inconsistent volume, a table that cannot be written,
// or a kill at any point leaves a recovery partition with the attributes it had; no backup, no run.
// Checked with sgdisk, which we did not write.
#include "diskpart_images.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace {

using images::kMiB;
using images::kSector;

constexpr std::uint64_t kTerabyte = 1000204886016;
constexpr std::uint64_t kSectorsPerMiB = kMiB / kSector;
const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

std::string Sgdisk(const std::vector<std::string>& args) {
    return images::Run("sgdisk", args).output;
}

// sgdisk -p without its first line, which names the file.
std::string Table(const std::string& image) {
    const std::string text = Sgdisk({"-p", image});
    return text.substr(text.find('\n') + 1);
}

void WriteAt(const std::string& image, std::uint64_t offset, const std::string& bytes) {
    const platform::posix::UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

std::uint64_t ReadU64(const std::string& image, std::uint64_t offset) {
    return images::ReadU32(image, offset) | std::uint64_t(images::ReadU32(image, offset + 4)) << 32;
}

class ResetSafetyOnImages : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        if (!images::LoopDevicesUsable()) {
            GTEST_SKIP() << "needs loop devices (root)";
        }
        if (access(Program("vkdrumlin").c_str(), X_OK) != 0 ||
            access(Program("diskpart").c_str(), X_OK) != 0) {
            GTEST_SKIP() << "vkdrumlin or diskpart is not built";
        }
        for (const char* dir : {"windows", "run", "sys"}) {
            ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
        }
        image_ = Path("pc.img");
    }

    // Recovery, EFI (FAT32), reserved, Windows (NTFS), and the big recovery partition with NTFS,
    // required and without a drive letter, as Windows makes them.
    void MakePc(const std::string& fifthFs = "ntfs") {
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, kTerabyte,
                                                {{1, 1000, "2700"},
                                                 {1001, 260, "ef00", "fat32", "SYSTEM"},
                                                 {1261, 128, "0c01"},
                                                 {1389, 100000, "0700", "ntfs", "Windows"},
                                                 {101389, 0, "2700", fifthFs, "Recovery"}}));
        for (const char* n : {"1", "5"}) {
            images::Run("sgdisk",
                        {"-A", std::string(n) + ":set:0", "-A", std::string(n) + ":set:63", image_});
        }
        fifth_ = images::SgdiskInfo(image_, 5);
        ASSERT_EQ(fifth_.attributes, "8000000000000001");
        table_ = Table(image_);
        for (int i = 1; i <= 4; ++i) {
            const images::GptEntry e = images::SgdiskInfo(image_, i);
            entries_.push_back(e);
            data_.push_back(images::RangeData(image_, e.first * kSector, e.sectors * kSector));
        }
    }

    // vkdrumlin answered Yes, with the diskpart of sysDir (the build's own unless told).
    diskpart::ProcessResult RunTool(const std::string& sysDir = DRUMLIN_BIN_DIR) {
        return diskpart::RunProgram(Program("vkdrumlin"), {},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_,
                                     "DRUMLIN_WINDIR=" + Path("windows"), "DRUMLIN_SYSDIR=" + sysDir,
                                     "DRUMLIN_RUNDIR=" + Path("run")},
                                    "y\n");
    }

    // Our diskpart started again on the image with a script that only selects: what any next start
    // does to a journal that a killed run left in the run directory.
    diskpart::ProcessResult RestartDiskpart() {
        const std::string script = Path("select.txt");
        std::ofstream(script) << "sel disk 0\r\n";
        return diskpart::RunProgram(Program("diskpart"), {"/s", script},
                                    {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + Path("run")}, "");
    }

    std::vector<std::string> Journals() {
        std::vector<std::string> found;
        DIR* dir = opendir(Path("run").c_str());
        while (dir != nullptr) {
            dirent* e = readdir(dir);
            if (e == nullptr) {
                break;
            }
            if (std::string(e->d_name).find(".journal") != std::string::npos) {
                found.push_back(e->d_name);
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return found;
    }

    std::vector<std::string> Backups() {
        std::vector<std::string> found;
        DIR* dir = opendir(Path("windows").c_str());
        while (dir != nullptr) {
            dirent* e = readdir(dir);
            if (e == nullptr) {
                break;
            }
            if (std::string(e->d_name).rfind("VkDrumlin-disk0-", 0) == 0) {
                found.push_back(Path("windows/") + e->d_name);
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        return found;
    }

    // The invariants of every run that ends with partition 5 in place: the table verifies,
    // partitions 1 to 4 are as they were, byte for byte, and partition 5 is a recovery partition
    // with the attributes it had at its old start.
    void ExpectSafe() {
        EXPECT_NE(Sgdisk({"-v", image_}).find("No problems found"), std::string::npos)
            << Sgdisk({"-v", image_});
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE("partition " + std::to_string(i));
            const images::GptEntry e = images::SgdiskInfo(image_, i);
            EXPECT_EQ(e.type, entries_[i - 1].type);
            EXPECT_EQ(e.first, entries_[i - 1].first);
            EXPECT_EQ(e.sectors, entries_[i - 1].sectors);
            EXPECT_EQ(e.attributes, entries_[i - 1].attributes);
            EXPECT_TRUE(images::RangeData(image_, e.first * kSector, e.sectors * kSector) == data_[i - 1]);
        }
        const images::GptEntry fifth = images::SgdiskInfo(image_, 5);
        EXPECT_EQ(fifth.type, kRecovery);
        EXPECT_EQ(fifth.attributes, "8000000000000001");
        EXPECT_EQ(fifth.first, fifth_.first);
        EXPECT_TRUE(images::LoopsOf(image_).empty());
    }

    // The one backup of the run is 17,920 bytes, owner only, and restores the table as it was.
    void ExpectBackupRestores() {
        const std::vector<std::string> backups = Backups();
        ASSERT_EQ(backups.size(), 1u);
        struct stat st {};
        ASSERT_EQ(lstat(backups[0].c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 17920);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const diskpart::ProcessResult load = images::Run("sgdisk", {"--load-backup=" + backups[0], image_});
        EXPECT_EQ(load.exitCode, 0) << load.output;
        EXPECT_EQ(Table(image_), table_);
        for (int i = 1; i <= 6; ++i) {
            const images::GptEntry e = images::SgdiskInfo(image_, i);
            EXPECT_EQ(e.exists, i <= 5);
            if (i <= 4) {
                EXPECT_EQ(e.type, entries_[i - 1].type);
                EXPECT_EQ(e.sectors, entries_[i - 1].sectors);
            }
        }
        const images::GptEntry fifth = images::SgdiskInfo(image_, 5);
        EXPECT_EQ(fifth.sectors, fifth_.sectors);
        EXPECT_EQ(fifth.attributes, fifth_.attributes);
        EXPECT_EQ(fifth.type, kRecovery);
    }

    std::string image_;
    images::GptEntry fifth_;
    std::string table_;
    std::vector<images::GptEntry> entries_;
    std::vector<std::string> data_;
};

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

// No backup, no diskpart: a Windows directory that takes no new file, or a backup name taken by a
// link (never followed).
TEST_F(ResetSafetyOnImages, NoBackupNoDiskpart) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string before = images::DataOf(image_);
    const std::string victim = Path("victim");

    // Links at the names the backup may get in the next 30 seconds.
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 30; ++s) {
        std::time_t t = now + s;
        std::tm utc{};
        gmtime_r(&t, &utc);
        char name[64];
        std::strftime(name, sizeof name, "VkDrumlin-disk0-%Y%m%dT%H%M%SZ.gpt", &utc);
        ASSERT_EQ(symlink(victim.c_str(), Path(std::string("windows/") + name).c_str()), 0);
    }
    diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find(".gpt cannot be created (error 80).\nafter reset\n"), std::string::npos)
        << run.output;
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "a file was made through the link";
    EXPECT_TRUE(images::DataOf(image_) == before);
    for (const std::string& link : Backups()) {
        unlink(link.c_str());
    }

    if (images::Run("chattr", {"+i", Path("windows")}).exitCode != 0) {
        GTEST_SKIP() << "the file system of the test folder has no immutable folders";
    }
    run = RunTool();
    images::Run("chattr", {"-i", Path("windows")});
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find(".gpt cannot be created (error 5).\nafter reset\n"), std::string::npos)
        << run.output;
    EXPECT_TRUE(images::DataOf(image_) == before);
}

// diskpart killed at points of the script: after the retype, during the volume shrink, after the
// table write, during the format. The tool goes on when diskpart dies.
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
        EXPECT_NE(run.output.find("diskpart error because 137\nAfter: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("\nafter reset\n"), std::string::npos) << run.output;
        // The next start of diskpart rolls back whatever the killed run left (the put-back's diskpart
        // did so already when the tool ran one): a kill in the middle of a table write leaves a torn
        // table until then.
        const diskpart::ProcessResult next = RestartDiskpart();
        EXPECT_EQ(next.exitCode, 0) << next.output;
        EXPECT_TRUE(Journals().empty()) << next.output;
        ExpectSafe();
        ExpectBackupRestores();
    }
}

} // namespace
