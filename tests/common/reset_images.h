// The reset tool on sparse 1 TB images of the PC it is made for, with diskpart for Linux: the image,
// the run, and the checks that every run which ends with partition 5 in place must pass. Checked
// with sgdisk, which we did not write.
#pragma once

#include "diskpart_images.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace reset_images {

using images::kMiB;
using images::kSector;

inline constexpr std::uint64_t kTerabyte = 1000204886016;
inline constexpr std::uint64_t kSectorsPerMiB = kMiB / kSector;
inline const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

inline std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

inline std::string Sgdisk(const std::vector<std::string>& args) {
    return images::Run("sgdisk", args).output;
}

// sgdisk -p without its first line, which names the file.
inline std::string Table(const std::string& image) {
    const std::string text = Sgdisk({"-p", image});
    return text.substr(text.find('\n') + 1);
}

inline void WriteAt(const std::string& image, std::uint64_t offset, const std::string& bytes) {
    const platform::posix::UniqueFd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

inline std::uint64_t ReadU64(const std::string& image, std::uint64_t offset) {
    return images::ReadU32(image, offset) | std::uint64_t(images::ReadU32(image, offset + 4)) << 32;
}

// The PC the reset is for, as a sparse 1 TB image at path: recovery, EFI (FAT32), reserved,
// Windows (NTFS), and the big recovery partition (fifthFs, fifthMiB long, 0 to the end of the disk),
// partitions 1 and 5 required and without a drive letter, as Windows makes them. No loop device is
// needed.
inline void MakePcImage(const std::string& path, const std::string& fifthFs = "ntfs",
                        std::uint64_t fifthMiB = 0) {
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(path, kTerabyte,
                                            {{1, 1000, "2700"},
                                             {1001, 260, "ef00", "fat32", "SYSTEM"},
                                             {1261, 128, "0c01"},
                                             {1389, 100000, "0700", "ntfs", "Windows"},
                                             {101389, fifthMiB, "2700", fifthFs, "Recovery"}}));
    for (const char* n : {"1", "5"}) {
        images::Run("sgdisk", {"-A", std::string(n) + ":set:0", "-A", std::string(n) + ":set:63", path});
    }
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
    // fifthMiB: partition 5's size; 0 takes it to the end of the disk.
    void MakePc(const std::string& fifthFs = "ntfs", std::uint64_t fifthMiB = 0) {
        ASSERT_NO_FATAL_FAILURE(MakePcImage(image_, fifthFs, fifthMiB));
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
        EXPECT_TRUE(images::LoopsLeftOf(image_).empty());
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

} // namespace reset_images
