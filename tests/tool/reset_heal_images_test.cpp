// The next start heals what an interrupted reset left, on sparse images of the PC the tool is made
// for, with diskpart for Linux: the put-back's diskpart killed at each of its flushes (the kill
// library the kill table uses), then the tool started again; and the reset's own diskpart stopped
// after the script's lines 3 and 4 with no journal left, as Windows' diskpart would leave the disk,
// the tool gone with it. Each time the next start ends with partition 5 as the check saw it: its
// type, attributes, place and unique GUID by sgdisk, and the partition table byte for byte.
#include "reset_images.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

namespace {

using namespace reset_images;
using images::kMiB;
using images::kSector;

// The sanitizer build runs every third flush and the last two: the same kinds of point, in less time.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFlushStride = 3;
#else
constexpr std::size_t kFlushStride = 1;
#endif

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HealOnImages : public ResetSafetyOnImages {
  protected:
    void SetUp() override {
        ResetSafetyOnImages::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (access(kKillLibrary.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "the kill library is not built";
        }
    }

    // The image as it was before any run, to compare with, and to start each row from. The image is
    // made a copy of it too, so that partitions 1 to 4 are compared extent by extent with the same
    // holes (a sparse copy makes holes of blocks of zeros).
    void KeepPristine() {
        pristine_ = Path("pristine.img");
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, pristine_}).exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(Renew());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            data_[i] = images::RangeData(image_, entries_[i].first * kSector, entries_[i].sectors * kSector);
        }
    }
    void Renew() {
        ASSERT_EQ(unlink(image_.c_str()), 0);
        ASSERT_EQ(images::Run("cp", {"--sparse=always", pristine_, image_}).exitCode, 0);
        images::Run("rm", {"-rf", Path("windows"), Path("run")});
        for (const char* dir : {"windows", "run"}) {
            ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
        }
    }

    // The reset tool again, answered No: whatever it does, it does before the question.
    diskpart::ProcessResult RestartTool() {
        return diskpart::RunProgram(Program("vkdrumlin"), {},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_,
                                     "DRUMLIN_WINDIR=" + Path("windows"), "DRUMLIN_SYSDIR=" + Path("sys"),
                                     "DRUMLIN_RUNDIR=" + Path("run")},
                                    "n\n");
    }

    bool RecordThere() { return access(Path("windows/VkDrumlin-disk0.pending").c_str(), F_OK) == 0; }

    // Partition 5 as the check saw it, and the table byte for byte as before the run: the protective
    // MBR, the primary header and entries, the backup entries and header.
    void ExpectPartitionFiveAsChecked() {
        ExpectSafe();
        const images::GptEntry fifth = images::SgdiskInfo(image_, 5);
        EXPECT_EQ(fifth.type, kRecovery);
        EXPECT_EQ(fifth.attributes, fifth_.attributes);
        EXPECT_EQ(fifth.first, fifth_.first);
        EXPECT_EQ(fifth.last, fifth_.last);
        EXPECT_EQ(fifth.guid, fifth_.guid);
        EXPECT_FALSE(images::SgdiskInfo(image_, 6).exists);
        const std::uint64_t tail = kTerabyte - 33 * kSector;
        const std::optional<std::uint64_t> head = images::FirstDifference(image_, pristine_, 0, 34 * kSector);
        EXPECT_FALSE(head) << "the table differs from before the run at byte " << head.value_or(0);
        const std::optional<std::uint64_t> back =
            images::FirstDifference(image_, pristine_, tail, 33 * kSector);
        EXPECT_FALSE(back) << "the backup table differs from before the run at byte " << back.value_or(0);
        EXPECT_TRUE(Journals().empty());
        EXPECT_FALSE(RecordThere());
    }

    const std::string kKillLibrary = Program("drumlin-test-kill-points.so");
    std::string pristine_;
};

// The reset's shrink is refused (partition 5's $MFTMirr damaged), so the tool puts partition 5 back;
// that diskpart is killed at each of its flushes. The tool's own roll back takes the put-back away
// again, so the run ends with partition 5 a basic data partition and the record kept; the next start
// puts it back.
TEST_F(HealOnImages, ThePutBackKilledAtEachFlushIsHealedAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::uint64_t start = fifth_.first * kSector;
    const std::uint64_t clusterBytes = std::uint64_t(images::ReadU32(image_, start + 11) & 0xFFFF) *
                                       (images::ReadU32(image_, start + 13) & 0xFF);
    WriteAt(image_, start + ReadU64(image_, start + 0x38) * clusterBytes + 0x100, std::string(64, '\x5A'));
    KeepPristine();
    // The reset's script goes to diskpart as it is; the put-back's, once, with the kill library and
    // the settings in the file "kill".
    const std::string kill = Path("kill");
    std::ofstream(Path("sys/diskpart"))
        << "#!/bin/sh\nreal='" << Program("diskpart") << "'\n"
        << "grep -q SHRINK \"$2\" && exec \"$real\" \"$@\"\n"
        << "if [ -f '" << kill << "' ]; then\n  k=$(cat '" << kill << "')\n  rm -f '" << kill << "'\n"
        << "  exec env LD_PRELOAD='" << kKillLibrary
        << "' ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 \"$k\" \"$real\" \"$@\"\nfi\n"
        << "exec \"$real\" \"$@\"\n";
    ASSERT_EQ(chmod(Path("sys/diskpart").c_str(), 0700), 0);

    // The put-back's flushes, counted in a run without a kill.
    const std::string log = Path("flushes.log");
    std::ofstream(kill) << "DRUMLIN_TEST_FLUSH_LOG=" << log;
    const diskpart::ProcessResult counted = RunTool(Path("sys"));
    ASSERT_EQ(counted.exitCode, 18) << counted.output;
    ASSERT_NE(counted.output.find("diskpart error because 4\n"), std::string::npos) << counted.output;
    ASSERT_NE(counted.output.find("Put back: partition 5 is a recovery partition with attributes "
                                  "0x8000000000000001 again"),
              std::string::npos)
        << counted.output;
    ExpectPartitionFiveAsChecked();
    // Each flush as the kill library logs it: "flush N CALL TARGET SIZE"; kept as "CALL file".
    std::vector<std::string> what;
    {
        std::istringstream lines(ReadWhole(log));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string kind;
            std::string number;
            std::string call;
            std::string target;
            if (fields >> kind >> number >> call >> target && kind == "flush") {
                what.push_back(call + " " + target.substr(target.rfind('/') + 1));
            }
        }
    }
    const std::size_t flushes = what.size();
    ASSERT_GT(flushes, 5u);

    std::map<std::string, int> outcomes;
    for (std::size_t n = 1; n <= flushes; ++n) {
        if ((n - 1) % kFlushStride != 0 && n + 2 <= flushes) {
            continue;
        }
        const std::string point = "flush " + std::to_string(n) + " of " + std::to_string(flushes);
        SCOPED_TRACE(point);
        ASSERT_NO_FATAL_FAILURE(Renew());
        std::ofstream(kill) << "DRUMLIN_TEST_KILL_AT_FLUSH=" << n;
        const diskpart::ProcessResult run = RunTool(Path("sys"));
        EXPECT_EQ(run.exitCode, 18) << run.output;
        EXPECT_NE(run.output.find("Put back: diskpart error because 137\n"), std::string::npos) << run.output;
        const bool healed = run.output.find("\nPut back failed: ") != std::string::npos;
        EXPECT_EQ(RecordThere(), healed) << run.output;
        if (healed) {
            EXPECT_EQ(images::SgdiskInfo(image_, 5).type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        }
        const diskpart::ProcessResult next = RestartTool();
        EXPECT_EQ(next.exitCode, 18) << next.output;
        if (healed) {
            // (diskpart's own messages come between the tool's lines on the same output.)
            EXPECT_NE(next.output.find(
                          "as an interrupted reset left it, where the record " + Path("windows") +
                          "/VkDrumlin-disk0.pending has it: it is put back.\nPutting back partition 5: "
                          "type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes 0x8000000000000001.\n"),
                      std::string::npos)
                << next.output;
            EXPECT_NE(next.output.find("\nPut back: diskpart successful\nPut back: partition 5 is a recovery "
                                       "partition with attributes 0x8000000000000001 again, "),
                      std::string::npos)
                << next.output;
        } else {
            EXPECT_EQ(next.output.find("put back"), std::string::npos) << next.output;
        }
        EXPECT_TRUE(next.output.size() >= 10 &&
                    next.output.compare(next.output.size() - 10, 10, "\ntry show\n") == 0)
            << next.output;
        ExpectPartitionFiveAsChecked();
        const std::string outcome = healed ? "healed at the next start" : "put back in the run";
        ++outcomes[outcome];
        std::cout << "[  KILLED  ] put-back " << point << " (" << what[n - 1] << "): " << outcome << "\n";
    }
    std::cout << "[  TABLE   ]";
    for (const auto& [outcome, count] : outcomes) {
        std::cout << " " << count << " " << outcome << ";";
    }
    std::cout << "\n";
    EXPECT_GT(outcomes["healed at the next start"], 0);
}

// The reset's diskpart got through the script's lines 3 and 4 and left no journal, as Windows'
// diskpart leaves none, and the tool went with the power before its check: partition 5 is a basic
// data partition with attributes 0x8000000000000000. The next start puts it back, on record in the
// log, and the question comes after.
TEST_F(HealOnImages, TheResetCutOffAfterItsRetypeIsHealedAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    KeepPristine();
    std::ofstream(Path("sys/diskpart"))
        << "#!/bin/sh\nreal='" << Program("diskpart") << "'\n"
        << "grep -q SHRINK \"$2\" || exec \"$real\" \"$@\"\n"
        << "head -n 4 \"$2\" >'" << Path("lines-1-to-4.txt")
        << "'\n"
        // A script of its own, not the one the tool handed down.
        << "env -u DRUMLIN_SCRIPT_FD \"$real\" /s '" << Path("lines-1-to-4.txt") << "' >/dev/null\n"
        << "kill -9 $PPID\nexit 137\n";
    ASSERT_EQ(chmod(Path("sys/diskpart").c_str(), 0700), 0);
    const diskpart::ProcessResult cut = RunTool(Path("sys"));
    EXPECT_FALSE(cut.exited) << "the tool outlived its diskpart:\n" << cut.output;
    EXPECT_TRUE(Journals().empty());
    ASSERT_TRUE(RecordThere()) << cut.output;
    const images::GptEntry retyped = images::SgdiskInfo(image_, 5);
    EXPECT_EQ(retyped.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(retyped.attributes, "8000000000000000");
    EXPECT_EQ(retyped.first, fifth_.first);
    EXPECT_EQ(retyped.last, fifth_.last);
    images::Run("rm", {"-rf", Path("windows/Logs")});

    const diskpart::ProcessResult next = RestartTool();
    EXPECT_EQ(next.exitCode, 18) << next.output;
    EXPECT_EQ(
        next.output.rfind("Partition 5 is a basic data partition with attributes 0x8000000000000000, as an "
                          "interrupted reset left it, where the record " +
                              Path("windows") + "/VkDrumlin-disk0.pending has it: it is put back.\n",
                          0),
        0u)
        << next.output;
    EXPECT_NE(
        next.output.find("Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 "
                         "again, "),
        std::string::npos)
        << next.output;
    // The check after it passes again, and the question is asked.
    EXPECT_NE(
        next.output.find("Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than "
                         "50GB.\ntry show\n"),
        std::string::npos)
        << next.output;
    ExpectPartitionFiveAsChecked();
    const std::string log = ReadWhole(Path("windows/Logs/VkDrumlin.log"));
    EXPECT_NE(log.find("it is put back.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ntry show\n== exit code 18\n"), std::string::npos) << log;
}

} // namespace
