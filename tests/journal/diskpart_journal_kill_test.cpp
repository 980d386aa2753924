// The undo journal's figure: diskpart for Linux carrying out the reset tool's script on the 1 TB PC
// is killed (SIGKILL) at every one of its flushes, as each tool it runs starts and once it has ended,
// and at moments through the volume shrink; then started again on the same disk with a script that
// only selects. Every time the disk must be either as it was before the run, byte for byte, or the
// reset complete, never in between. Checked with sgdisk -v, sgdisk -i 5, ntfsresize --info and the
// partitions' bytes. The kills are placed by a test-only library preloaded into diskpart
// (tests/support/kill_points.c), so each lands at the same point on every run.
#include "app/DiskpartScript.h"
#include "diskpart_images.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

using images::GptEntry;
using images::kMiB;
using images::kSector;

constexpr std::uint64_t kTerabyte = 1000204886016;
constexpr std::uint64_t kSectorsPerMiB = kMiB / kSector;
const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// Kills through the volume shrink: this many, evenly apart, at least 25 ms.
constexpr long kSweepLeastStepMs = 25;
// The figure is the plain build's: every flush and 24 moments of the shrink. The sanitizer build runs
// the same rows for a sample of the points (every fifth flush and the last two, 6 moments), which keeps the
// test command's time down while the roll back still runs under the sanitizers at every kind of point.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFlushStride = 5;
constexpr long kSweepPoints = 6;
#else
constexpr std::size_t kFlushStride = 1;
constexpr long kSweepPoints = 24;
#endif

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

// The value after marker in ntfsresize's output, up to the line's end.
std::string After(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return "(none)";
    }
    const std::size_t end = text.find('\n', at);
    return text.substr(at + marker.size(),
                       end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// What the kill library logged of a run: each flush (call and target), and when each tool's device
// was bound (the tool about to start) and unbound (the tool ended).
struct RunLog {
    std::vector<std::string> flushes;
    std::vector<long long> binds;
    std::vector<long long> unbinds;
};

RunLog ReadLog(const std::string& path) {
    RunLog log;
    std::ifstream in(path);
    std::string kind;
    while (in >> kind) {
        std::string rest;
        std::getline(in, rest);
        std::istringstream fields(rest);
        long long n = 0;
        fields >> n;
        if (kind == "flush") {
            std::string call;
            std::string target;
            fields >> call >> target;
            const std::size_t slash = target.rfind('/');
            log.flushes.push_back(call + " " +
                                  (slash == std::string::npos ? target : target.substr(slash + 1)));
        } else {
            long long ms = 0;
            fields >> ms;
            (kind == "bind" ? log.binds : log.unbinds).push_back(ms);
        }
    }
    return log;
}

class KillTable : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        if (!images::LoopDevicesUsable()) {
            GTEST_SKIP() << "needs loop devices (root)";
        }
        if (access(Program("diskpart").c_str(), X_OK) != 0 || access(kKillLibrary.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "diskpart or the kill library is not built";
        }
        ASSERT_EQ(mkdir(Path("run").c_str(), 0700), 0);
        image_ = Path("pc.img");
        pristine_ = Path("pristine.img");
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, kTerabyte,
                                                {{1, 1000, "2700"},
                                                 {1001, 260, "ef00", "fat32", "SYSTEM"},
                                                 {1261, 128, "0c01"},
                                                 {1389, 100000, "0700", "ntfs", "Windows"},
                                                 {101389, 0, "2700", "ntfs", "Recovery"}}));
        for (const char* n : {"1", "5"}) {
            images::Run("sgdisk",
                        {"-A", std::string(n) + ":set:0", "-A", std::string(n) + ":set:63", image_});
        }
        for (int i = 1; i <= 5; ++i) {
            entries_.push_back(images::SgdiskInfo(image_, i));
        }
        const images::NtfsCheck ntfs = NtfsOfFifth(entries_[4]);
        ASSERT_EQ(ntfs.exitCode, 0) << ntfs.output;
        spaceInUse_ = After(ntfs.output, "Space in use       : ");
        smallest_ = After(ntfs.output, "You might resize at ");
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, pristine_}).exitCode, 0);
        script_ = Path("VkScript.txt");
        std::ofstream(script_, std::ios::binary) << app::kResetScript;
        select_ = Path("select.txt");
        std::ofstream(select_, std::ios::binary) << "sel disk 0\r\n";
    }

    void TearDown() override {
        if (!rows_.empty()) {
            std::map<std::string, int> count;
            for (const auto& [point, state] : rows_) {
                ++count[state];
            }
            std::cout << "[  TABLE   ] " << rows_.size() << " kill points:";
            for (const auto& [state, n] : count) {
                std::cout << " " << n << " " << state;
            }
            std::cout << "\n";
        }
        ImageTest::TearDown();
    }

    images::NtfsCheck NtfsOfFifth(const GptEntry& fifth) const {
        return images::NtfsInfo(image_, fifth.first * kSector, fifth.sectors * kSector);
    }

    // diskpart on the reset script with the kill library and these of its settings.
    diskpart::ProcessResult RunReset(const std::vector<std::string>& kill) const {
        std::vector<std::string> env = {
            "DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + Path("run"), "LD_PRELOAD=" + kKillLibrary,
            // The sanitizer build's diskpart accepts a library ahead of its run-time.
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        env.insert(env.end(), kill.begin(), kill.end());
        return diskpart::RunProgram(Program("diskpart"), {"/s", script_}, env, "");
    }

    diskpart::ProcessResult Restart() const {
        return diskpart::RunProgram(Program("diskpart"), {"/s", select_},
                                    {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + Path("run")}, "");
    }

    // What diskpart keeps in the run directory (the reset tool keeps its instance lock there too).
    std::vector<std::string> Journals() const {
        std::vector<std::string> found;
        if (DIR* dir = opendir(Path("run").c_str())) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] != '.' && std::string(e->d_name).find(".lock") == std::string::npos) {
                    found.push_back(e->d_name);
                }
            }
            closedir(dir);
        }
        return found;
    }

    // The disk as it was before the run, byte for byte, or the reset complete and verified; which
    // of the two, or "between" with the test failed.
    std::string ExpectOldOrNew() {
        const std::string verify = images::Run("sgdisk", {"-v", image_}).output;
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        for (int i = 1; i <= 4; ++i) {
            const GptEntry e = images::SgdiskInfo(image_, i);
            EXPECT_EQ(e.type, entries_[i - 1].type) << "partition " << i;
            EXPECT_EQ(e.first, entries_[i - 1].first) << "partition " << i;
            EXPECT_EQ(e.sectors, entries_[i - 1].sectors) << "partition " << i;
            EXPECT_EQ(e.attributes, entries_[i - 1].attributes) << "partition " << i;
            const std::optional<std::uint64_t> differs =
                images::FirstDifference(image_, pristine_, e.first * kSector, e.sectors * kSector);
            EXPECT_FALSE(differs) << "partition " << i << " changed at byte " << differs.value_or(0);
        }
        EXPECT_TRUE(images::LoopsLeftOf(image_).empty());
        const GptEntry fifth = images::SgdiskInfo(image_, 5);
        EXPECT_EQ(fifth.first, entries_[4].first);
        const images::NtfsCheck ntfs = NtfsOfFifth(fifth);
        EXPECT_EQ(ntfs.exitCode, 0) << ntfs.output;
        if (fifth.sectors == entries_[4].sectors) {
            EXPECT_EQ(fifth.type, kRecovery);
            EXPECT_EQ(fifth.attributes, "8000000000000001");
            EXPECT_FALSE(images::SgdiskInfo(image_, 6).exists);
            EXPECT_EQ(After(ntfs.output, "Space in use       : "), spaceInUse_) << ntfs.output;
            EXPECT_EQ(After(ntfs.output, "You might resize at "), smallest_) << ntfs.output;
            const std::optional<std::uint64_t> differs = images::FirstDifference(image_, pristine_);
            EXPECT_FALSE(differs) << "the disk differs from before the run at byte " << differs.value_or(0);
            return differs || ::testing::Test::HasFailure() ? "between" : "old";
        }
        EXPECT_EQ(fifth.type, kRecovery);
        EXPECT_EQ(fifth.attributes, "8000000000000001");
        EXPECT_EQ(fifth.sectors, entries_[4].sectors - 465920 * kSectorsPerMiB);
        EXPECT_LE(ntfs.volumeBytes, fifth.sectors * kSector);
        const GptEntry sixth = images::SgdiskInfo(image_, 6);
        EXPECT_TRUE(sixth.exists);
        EXPECT_EQ(sixth.type, kBasicData);
        EXPECT_GT(sixth.first, fifth.last);
        std::map<std::string, std::string> probe =
            images::BlkidRange(image_, sixth.first * kSector, sixth.sectors * kSector);
        EXPECT_EQ(probe["TYPE"], "ntfs");
        EXPECT_EQ(probe["LABEL"], "Data");
        const images::NtfsCheck data =
            images::NtfsInfo(image_, sixth.first * kSector, sixth.sectors * kSector);
        EXPECT_EQ(data.exitCode, 0) << data.output;
        return ::testing::Test::HasFailure() ? "between" : "new";
    }

    // Puts the disk back as it was before any run.
    void Renew() {
        ASSERT_EQ(unlink(image_.c_str()), 0);
        ASSERT_EQ(images::Run("cp", {"--sparse=always", pristine_, image_}).exitCode, 0);
    }

    // The reset tool started instead, answered No: it rolls back before its check.
    diskpart::ProcessResult RestartTool() const {
        mkdir(Path("windows").c_str(), 0700);
        return diskpart::RunProgram(Program("vkdrumlin"), {},
                                    {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + Path("run"),
                                     "DRUMLIN_WINDIR=" + Path("windows"), "DRUMLIN_SYSDIR=" + Path("no-sys")},
                                    "n\n");
    }

    // One row: diskpart killed as kill says, started again (or the reset tool started), the disk
    // old or new.
    // A timed kill late in a tool may come after the run has ended on a machine faster than the
    // counting run was: such a row may end first (its disk must then be new) when mayEndFirst says
    // so. Returns whether diskpart was killed.
    bool Row(const std::string& point, const std::vector<std::string>& kill, bool tool = false,
             bool mayEndFirst = false) {
        SCOPED_TRACE(point);
        const diskpart::ProcessResult run = RunReset(kill);
        if (run.exited && mayEndFirst) {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            const std::string state = ExpectOldOrNew();
            EXPECT_EQ(state, "new");
            std::cout << "[  ENDED   ] " << point << ": the run ended before its kill; " << state << "\n";
            Renew();
            return false;
        }
        EXPECT_FALSE(run.exited) << "diskpart was not killed at " << point << ":\n" << run.output;
        const diskpart::ProcessResult next = tool ? RestartTool() : Restart();
        EXPECT_EQ(next.exitCode, tool ? 18 : 0) << next.output;
        EXPECT_TRUE(Journals().empty()) << next.output;
        const std::string state = ExpectOldOrNew();
        // The one line the start says, or that it said nothing.
        std::string said = "(nothing)";
        if (const std::size_t at = next.output.find("DiskPart r"); at != std::string::npos) {
            said = next.output.substr(at, next.output.find('\n', at) - at);
        }
        std::cout << "[  KILLED  ] " << point << ": " << state << "; at the next start: " << said << "\n";
        rows_.emplace_back(point, state);
        if (state != "old") {
            Renew();
        }
        return !run.exited;
    }

    // The whole reset under the kill library without a kill: what it flushes and when its tools run.
    RunLog CountingRun() {
        const std::string log = Path("flushes.log");
        const diskpart::ProcessResult run = RunReset({"DRUMLIN_TEST_FLUSH_LOG=" + log});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(ExpectOldOrNew(), "new");
        EXPECT_TRUE(Journals().empty());
        Renew();
        RunLog flushes = ReadLog(log);
        unlink(log.c_str());
        return flushes;
    }

    const std::string kKillLibrary = Program("drumlin-test-kill-points.so");
    std::string image_;
    std::string pristine_;
    std::string script_;
    std::string select_;
    std::vector<GptEntry> entries_;
    std::string spaceInUse_;
    std::string smallest_;
    std::vector<std::pair<std::string, std::string>> rows_;
};

TEST_F(KillTable, AtEveryFlush) {
    const RunLog log = CountingRun();
    ASSERT_GT(log.flushes.size(), 10u);
    for (std::size_t n = 1; n <= log.flushes.size(); ++n) {
        if ((n - 1) % kFlushStride != 0 && n + 2 <= log.flushes.size()) {
            continue;
        }
        Row("flush " + std::to_string(n) + " of " + std::to_string(log.flushes.size()) + " (" +
                log.flushes[n - 1] + ")",
            {"DRUMLIN_TEST_KILL_AT_FLUSH=" + std::to_string(n)});
    }
}

TEST_F(KillTable, AsEachToolStartsAndOnceItHasEnded) {
    const RunLog log = CountingRun();
    // ntfsresize --info, ntfsresize, mkntfs.
    ASSERT_EQ(log.binds.size(), 3u);
    ASSERT_EQ(log.unbinds.size(), 3u);
    const char* const tools[] = {"ntfsresize --info", "ntfsresize", "mkntfs"};
    for (std::size_t k = 1; k <= log.binds.size(); ++k) {
        Row(std::string(tools[k - 1]) + " started", {"DRUMLIN_TEST_KILL_AT_BIND=" + std::to_string(k)});
        Row(std::string(tools[k - 1]) + " ended", {"DRUMLIN_TEST_KILL_AFTER_UNBIND=" + std::to_string(k)});
    }
}

TEST_F(KillTable, ThroughTheVolumeShrink) {
    const RunLog log = CountingRun();
    ASSERT_EQ(log.binds.size(), 3u);
    ASSERT_EQ(log.unbinds.size(), 3u);
    // The second tool is the shrink itself; its duration, as the counting run took it.
    const long long duration = log.unbinds[1] - log.binds[1];
    ASSERT_GT(duration, 0);
    const long step = std::max<long>(kSweepLeastStepMs, static_cast<long>(duration) / (kSweepPoints + 1));
    // Under a loaded machine the counting run may have been slower than the rows: the second half
    // may end first, the first half must be killed.
    long killed = 0;
    long points = 0;
    for (long ms = step; ms < duration; ms += step) {
        ++points;
        killed += Row("ntfsresize + " + std::to_string(ms) + " ms of " + std::to_string(duration),
                      {"DRUMLIN_TEST_KILL_AT_BIND=2", "DRUMLIN_TEST_KILL_DELAY_MS=" + std::to_string(ms)},
                      false, ms > duration / 2)
                      ? 1
                      : 0;
    }
    EXPECT_GE(killed, points / 2) << "too few rows were killed inside the shrink";
}

// Started again as the reset tool, which rolls back before its check: the same rule, old or new.
TEST_F(KillTable, TheResetToolStartedAfterAKillRollsBackFirst) {
    if (access(Program("vkdrumlin").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "vkdrumlin is not built";
    }
    const RunLog log = CountingRun();
    const std::size_t n = log.flushes.size();
    ASSERT_GT(n, 10u);
    for (const std::size_t k : {std::size_t(1), n / 4, n / 2, 3 * n / 4, n - 1}) {
        Row("flush " + std::to_string(k) + " of " + std::to_string(n) + ", then vkdrumlin",
            {"DRUMLIN_TEST_KILL_AT_FLUSH=" + std::to_string(k)}, true);
    }
}

} // namespace
