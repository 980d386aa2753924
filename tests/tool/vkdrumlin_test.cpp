// The Linux program of the reset tool as a real process: the instance guard, the answer read from
// standard input, and the exit code, on a disk image of the PC it is made for. diskpart is a stub
// that keeps what it was given.
#include "app/DiskpartScript.h"
#include "diskpart_images.h"
#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

constexpr std::uint64_t kTerabyte = 1000204886016;

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class VkdrumlinProgram : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        if (access(Program("vkdrumlin").c_str(), X_OK) != 0) {
            GTEST_SKIP() << "vkdrumlin is not built";
        }
        image_ = Path("pc.img");
        // Recovery, EFI, reserved, Windows, and the big recovery partition filling the rest.
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, kTerabyte,
                                                {{1, 1000, "2700"},
                                                 {1001, 260, "ef00"},
                                                 {1261, 128, "0c01"},
                                                 {1389, 100000, "0700"},
                                                 {101389, 0, "2700", "ntfs", "Recovery"}}));
        for (const char* dir : {"windows", "run", "sys"}) {
            ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
        }
        // The stub keeps its arguments and the script it was handed.
        std::ofstream stub(Path("sys/diskpart"));
        stub << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << Path("args") << "\"\ncp \"$2\" \""
             << Path("script") << "\"\nexit 0\n";
        stub.close();
        ASSERT_EQ(chmod(Path("sys/diskpart").c_str(), 0700), 0);
    }

    diskpart::ProcessResult Run(const std::string& answer) {
        return diskpart::RunProgram(Program("vkdrumlin"), {},
                                    {"PATH=/usr/bin:/bin", "DRUMLIN_DRIVES=" + image_,
                                     "DRUMLIN_WINDIR=" + Path("windows"), "DRUMLIN_SYSDIR=" + Path("sys"),
                                     "DRUMLIN_RUNDIR=" + Path("run")},
                                    answer);
    }

    void RemoveBackups() {
        DIR* dir = opendir(Path("windows").c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("VkDrumlin-disk0-", 0) == 0) {
                unlink(Path("windows/" + name).c_str());
            }
        }
        closedir(dir);
    }

    static std::string LastLine(const std::string& output) {
        std::string text = output;
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text.substr(text.rfind('\n') + 1);
    }

    std::string image_;
};

TEST_F(VkdrumlinProgram, AnswerYesRunsDiskpartOnTheScript) {
    for (const char* yes : {"y\n", "YES\n", "  Yes  \n"}) {
        SCOPED_TRACE(yes);
        unlink(Path("script").c_str());
        // The table backup of a run within the same second has the same name, which is never
        // replaced: the backups of earlier rounds go.
        RemoveBackups();
        diskpart::ProcessResult run = Run(yes);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 18) << run.output;
        // The tool's lines in their order; the re-check and the table backup before diskpart, the
        // check after it.
        EXPECT_NE(
            run.output.find(
                "Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.\n"
                "try show\nbefore reset\nDisk 0 is held, and its table and partition 5's boot sector are "
                "as the check saw them.\nTable of disk 0 saved to " +
                Path("windows") + "/VkDrumlin-disk0-"),
            std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(
                      ".gpt (17920 bytes).\nReset recorded in " + Path("windows") +
                      "/VkDrumlin-disk0.pending, so that a start after an interrupted reset can put "
                      "partition 5 back.\nWhere Windows RE lives is not known: ReAgent.xml is missing.\n"
                      "diskpart successful\nAfter: partition 5 has type "
                      "de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes 0x0000000000000000, "),
                  std::string::npos)
            << run.output;
        // diskpart (a stub here) left partition 5 as it was: the record is gone again.
        EXPECT_NE(access(Path("windows/VkDrumlin-disk0.pending").c_str(), F_OK), 0)
            << "the record is left behind";
        EXPECT_NE(
            run.output.find("\nAfter: no new partition.\nReset not complete: partition 5 does not have "
                            "attributes 0x8000000000000001; partition 5 is not 465920 MiB smaller; there "
                            "is no new partition.\nafter reset\n"),
            std::string::npos)
            << run.output;
        EXPECT_EQ(ReadFile(Path("script")), app::kResetScript);
        EXPECT_EQ(ReadFile(Path("args")), "/s\n" + Path("windows") + "/VkScript.txt\n");
        EXPECT_NE(access(Path("windows/VkScript.txt").c_str(), F_OK), 0) << "the script is left behind";
    }
}

TEST_F(VkdrumlinProgram, AnythingButYesIsNo) {
    for (const char* answer : {"n\n", "", "\n", "yess\n", "no\n"}) {
        SCOPED_TRACE(answer);
        diskpart::ProcessResult run = Run(answer);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 18) << run.output;
        EXPECT_EQ(LastLine(run.output), "try show") << run.output;
        EXPECT_NE(access(Path("args").c_str(), F_OK), 0) << "diskpart ran";
        EXPECT_NE(access(Path("windows/VkScript.txt").c_str(), F_OK), 0);
    }
}

TEST_F(VkdrumlinProgram, ASecondInstanceEndsAtOnceAndSilently) {
    // The running instance's lock, held by the test.
    platform::posix::UniqueFd lock(
        open(Path("run/VkDrumlin_2013_Extension5199.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
    diskpart::ProcessResult run = Run("y\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(access(Path("args").c_str(), F_OK), 0);
    lock.Reset();

    // Once the first instance is gone the tool runs again.
    run = Run("n\n");
    EXPECT_EQ(run.exitCode, 18) << run.output;
}

TEST_F(VkdrumlinProgram, NoDriveIsReportedAndEndsWithEighteen) {
    diskpart::ProcessResult run =
        diskpart::RunProgram(Program("vkdrumlin"), {},
                             {"PATH=/usr/bin:/bin", "DRUMLIN_DRIVES=", "DRUMLIN_WINDIR=" + Path("windows"),
                              "DRUMLIN_SYSDIR=" + Path("sys"), "DRUMLIN_RUNDIR=" + Path("run")},
                             "y\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 18);
    EXPECT_EQ(run.output, "No physical drive is listed, nothing to check.\n");
}

} // namespace
