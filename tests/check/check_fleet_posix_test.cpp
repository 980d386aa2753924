// drumlin-check --summary over a fleet's folder on Linux: what a folder may hold besides results
// (links planted in it, a FIFO that would block a reader), and the memory a summary of 100,000
// documents takes, measured on the program itself.
#include "platform/fake/FakeDisk.h"
#include "temp_folder.h"
#include "tools/check/Checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A small document of version 1 with a reason of its own (as declines carry each PC's figures), so
// that a summary that kept every document, or every reason, would grow with the fleet.
std::string SmallDoc(std::size_t i) {
    nlohmann::ordered_json doc;
    doc["format"] = "drumlin-check";
    doc["formatVersion"] = 1;
    doc["machine"] = {{"hostname", "PC-" + std::to_string(i)}, {"capture", nullptr}};
    const bool reset = i % 4 == 0;
    doc["checks"] = nlohmann::ordered_json::array();
    doc["checks"].push_back({{"id", "driveListed"}, {"name", "a drive is listed"}, {"passed", true}});
    if (!reset) {
        doc["checks"].push_back(
            {{"id", "largerThanShrink"}, {"name", "larger than the shrink"}, {"passed", false}});
    }
    doc["verdict"] = {{"decision", reset ? "reset" : "decline"},
                      {"reason", "Not changed: partition 5 has " + std::to_string(100000 + i) +
                                     " MB, it cannot give 465920 MB." + std::string(300, 'x')}};
    doc["bytesFreed"] = reset ? std::uint64_t{465920} * 1048576 : 0;
    return doc.dump();
}

// The peak resident size of drumlin-check --summary over folder, in KiB; its exit status. Measured
// by the test actor, which starts it and reads its usage: a process this test program started
// itself would carry this program's own peak (taken along at exec) in its figure.
long PeakKiB(const std::string& folder, int& status) {
    const std::string actor = std::string(DRUMLIN_BIN_DIR) + "/drumlin-test-actor";
    const std::string program = std::string(DRUMLIN_BIN_DIR) + "/drumlin-check";
    const std::string result = folder + ".peak";
    std::vector<std::string> args = {actor, "peak", result, program, "--summary", folder};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, actor.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << actor;
        return -1;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        ADD_FAILURE() << "the actor did not measure " << program;
        return -1;
    }
    long peak = -1;
    std::ifstream(result) >> peak >> status;
    return peak;
}

class CheckFleetPosixTest : public ::testing::Test {
  protected:
    testing_support::TempFolder dir_{"drumlin-fleet-posix"};
    fake::FakeDisk disk_;
};

// Links in a fleet's folder are not followed (one to /etc/passwd named .json, one to a folder of
// other results, one to the folder itself, which would loop): each is named, and skipped; a FIFO is
// refused before it is opened for long, as any name that is no regular file.
TEST_F(CheckFleetPosixTest, LinksAreNotFollowedAndAFifoIsRefused) {
    fs::create_directories(dir_ / "fleet" / "site");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "fleet" / "site" / "pc.json") << SmallDoc(0);
    std::ofstream(dir_ / "elsewhere" / "pc.json") << SmallDoc(1);
    fs::create_symlink("/etc/passwd", dir_ / "fleet" / "passwd.json");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "fleet" / "more");
    fs::create_symlink(dir_ / "fleet", dir_ / "fleet" / "site" / "loop");
    ASSERT_EQ(mkfifo((dir_ / "fleet" / "pipe.json").c_str(), 0600), 0);

    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const int status =
        checker::RunCheck({"--summary", (dir_ / "fleet").string()}, disk_, checker::Machine{}, in, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str().rfind("PCs: 1 (4 files skipped)\nWould reset: 1,", 0), 0u) << out.str();
    for (const char* why :
         {"passwd.json: a symbolic link, not followed", "more: a symbolic link, not followed",
          "loop: a symbolic link, not followed", "pipe.json: not a regular file but a FIFO"}) {
        EXPECT_NE(err.str().find(why), std::string::npos) << why << "\n" << err.str();
    }
    // A folder named on the command line through a link is walked, as find -H does.
    std::ostringstream out2;
    std::ostringstream err2;
    EXPECT_EQ(checker::RunCheck({"--summary", (dir_ / "fleet" / "more").string()}, disk_, checker::Machine{},
                                in, out2, err2),
              0)
        << err2.str();
    EXPECT_EQ(out2.str().rfind("PCs: 1 (0 files skipped)\nWould reset: 0,", 0), 0u) << out2.str();
}

// A name with a line feed in it, as Linux allows: read with -0, and named as missing without it.
TEST_F(CheckFleetPosixTest, ANameWithALineFeedNeedsNulSeparators) {
    const std::string odd = (dir_ / "with\nline feed.json").string();
    std::ofstream(odd) << SmallDoc(0);
    std::istringstream nul(odd + std::string(1, '\0'));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(checker::RunCheck({"--summary", "-0", "-"}, disk_, checker::Machine{}, nul, out, err), 0)
        << err.str();
    EXPECT_EQ(out.str().rfind("PCs: 1 (0 files skipped)\nWould reset: 1,", 0), 0u) << out.str();
    std::istringstream lines(odd + "\n");
    std::ostringstream out2;
    std::ostringstream err2;
    EXPECT_EQ(checker::RunCheck({"--summary", "-"}, disk_, checker::Machine{}, lines, out2, err2), 2);
    EXPECT_NE(err2.str().find("with: cannot be read"), std::string::npos) << err2.str();
}

// 100,000 documents in one call, in memory that does not grow with them: the peak over 100,000 is
// within a few MiB of the peak over 1,000. (Under the address sanitizer, freed memory is held back
// on purpose, and the peak says nothing about the summary.)
TEST_F(CheckFleetPosixTest, AHundredThousandDocumentsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
    for (const char* folder : {"small", "large"}) {
        fs::create_directories(dir_ / folder);
    }
    for (std::size_t i = 0; i < 100000; ++i) {
        const std::string doc = SmallDoc(i);
        const std::string name = "pc-" + std::to_string(i) + ".json";
        if (i < 1000) {
            std::ofstream(dir_ / "small" / name) << doc;
        }
        // Sites of 1,000 PCs each.
        const fs::path site = dir_ / "large" / ("site-" + std::to_string(i / 1000));
        if (i % 1000 == 0) {
            fs::create_directories(site);
        }
        std::ofstream(site / name) << doc;
    }
    int smallStatus = -1;
    int largeStatus = -1;
    const long small = PeakKiB((dir_ / "small").string(), smallStatus);
    const long large = PeakKiB((dir_ / "large").string(), largeStatus);
    EXPECT_EQ(smallStatus, 0);
    EXPECT_EQ(largeStatus, 0);
    ASSERT_GT(small, 0);
    RecordProperty("peakKiB1000", std::to_string(small));
    RecordProperty("peakKiB100000", std::to_string(large));
    // The documents alone are 100,000 x some 600 bytes: a summary that kept them would grow by far more.
    EXPECT_LT(large - small, 8 * 1024)
        << "peak " << small << " KiB over 1,000, " << large << " KiB over 100,000";
    EXPECT_LT(large, 64 * 1024);
}

} // namespace
