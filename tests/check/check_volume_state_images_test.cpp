// A volume the shrink's tools refuse, on real volumes: NTFS marked dirty (Windows wants chkdsk run
// first; ntfsresize: "Volume is scheduled for check") and NTFS with a bad cluster listed in $BadClus
// (ntfsresize: "the disk has at least 1 bad sector"). The format layer reads both as ntfsresize
// --info does; on the PC image the check and the tool decline before the question, with a line of
// their own, and the image is left as it was.
#include "format/NtfsUsage.h"
#include "ntfs_state_edit.h"
#include "reset_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

using namespace reset_images;
using images::kSector;

format::ntfs::StateRead StateOf(const std::string& image, std::uint64_t offset, std::uint64_t bytes) {
    const int fd = open(image.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const format::ntfs::PartitionRead read = [&](std::uint64_t at, std::uint32_t n,
                                                 std::vector<std::uint8_t>& out) {
        out.resize(n);
        return pread(fd, out.data(), n, static_cast<off_t>(offset + at)) == static_cast<ssize_t>(n);
    };
    format::ntfs::StateRead state = format::ntfs::ReadVolumeState(read, bytes, 512);
    close(fd);
    return state;
}

// Each edit as ntfsresize --info (without --force, which would pass over the dirty flag) sees it,
// and as our reader does; ntfsfix -d clears the flag again.
TEST(NtfsVolumeState, DirtyAndBadClustersAsNtfsresizeSeesThem) {
    const std::string dir = testing::TempDir() + "drumlin-ntfs-state-" + std::to_string(getpid());
    ASSERT_EQ(images::Run("mkdir", {"-p", dir}).exitCode, 0);
    const std::string image = dir + "/volume.img";
    const std::uint64_t bytes = 256ull << 20;
    const struct {
        const char* what;
        std::function<void()> edit;
        bool dirty;
        std::uint64_t bad;
        const char* ntfsresize; // what it says, or nullptr when it would resize
    } cases[] = {
        {"fresh", [] {}, false, 0, nullptr},
        {"dirty", [&] { ntfs_edit::SetDirty(image, 0); }, true, 0, "Volume is scheduled for check"},
        {"a bad cluster", [&] { ntfs_edit::ListBadCluster(image, 0, 60000); }, false, 1, "bad sector"},
        {"a bad first cluster", [&] { ntfs_edit::ListBadCluster(image, 0, 0); }, false, 1, "bad sector"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(image.c_str());
        ASSERT_EQ(images::Run("truncate", {"-s", std::to_string(bytes), image}).exitCode, 0);
        ASSERT_EQ(images::Run("mkntfs", {"-F", "-Q", "-q", image}).exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(c.edit());
        const format::ntfs::StateRead state = StateOf(image, 0, bytes);
        ASSERT_TRUE(state) << state.Message();
        EXPECT_EQ(state->dirty, c.dirty);
        EXPECT_EQ(state->badClusters, c.bad);
        const diskpart::ProcessResult info = images::Run("ntfsresize", {"--info", image});
        if (c.ntfsresize == nullptr) {
            EXPECT_EQ(info.exitCode, 0) << info.output;
        } else {
            EXPECT_NE(info.exitCode, 0) << info.output;
            EXPECT_NE(info.output.find(c.ntfsresize), std::string::npos) << info.output;
        }
        if (c.dirty) {
            ASSERT_EQ(images::Run("ntfsfix", {"-d", image}).exitCode, 0);
            const format::ntfs::StateRead cleared = StateOf(image, 0, bytes);
            ASSERT_TRUE(cleared) << cleared.Message();
            EXPECT_FALSE(cleared->dirty);
        }
    }
    images::Run("rm", {"-rf", dir});
}

class VolumeStateOnImages : public ResetSafetyOnImages {
  protected:
    nlohmann::json Check(int& status) {
        const diskpart::ProcessResult run =
            diskpart::RunProgram(Program("drumlin-check"), {"--json"},
                                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_}, "");
        status = run.exited ? run.exitCode : -1;
        return nlohmann::json::parse(run.output.substr(run.output.find('{')), nullptr, false);
    }
};

// Partition 5's volume marked dirty, or listing a bad cluster: the check says so at a step of its
// own, and the tool declines with the same line before its question, as for a volume too full.
TEST_F(VolumeStateOnImages, AVolumeTheShrinkWouldRefuseIsDeclinedBeforeTheQuestion) {
    const struct {
        const char* what;
        std::function<void(const std::string&, std::uint64_t)> edit;
        const char* line;
        bool dirty;
        std::int64_t bad;
    } cases[] = {
        {"dirty", [](const std::string& i, std::uint64_t o) { ntfs_edit::SetDirty(i, o); },
         "Not changed: partition 5's NTFS volume is marked for a check (dirty): check the volume first.",
         true, 0},
        {"a bad cluster",
         [](const std::string& i, std::uint64_t o) { ntfs_edit::ListBadCluster(i, o, 4096); },
         "Not changed: partition 5's NTFS volume lists 1 bad cluster: check the volume first.", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(image_.c_str());
        entries_.clear();
        data_.clear();
        ASSERT_NO_FATAL_FAILURE(MakePc());
        ASSERT_NO_FATAL_FAILURE(c.edit(image_, fifth_.first * kSector));
        const std::string before = images::DataOf(image_);

        int status = -1;
        const nlohmann::json doc = Check(status);
        ASSERT_FALSE(doc.is_discarded());
        EXPECT_EQ(status, 1) << doc.dump(2);
        EXPECT_EQ(doc["verdict"]["decision"], "decline");
        EXPECT_EQ(doc["verdict"]["reason"], c.line);
        const nlohmann::json& last = doc["checks"].back();
        EXPECT_EQ(last["id"], "volumeClean");
        EXPECT_EQ(last["passed"], false);
        EXPECT_EQ(last["facts"]["dirty"], c.dirty);
        EXPECT_EQ(last["facts"]["badClusters"], c.bad);

        const diskpart::ProcessResult run = RunTool();
        EXPECT_EQ(run.exitCode, 18) << run.output;
        EXPECT_NE(run.output.find(std::string(c.line) + "\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("try show"), std::string::npos) << run.output;
        EXPECT_TRUE(images::DataOf(image_) == before);
        EXPECT_TRUE(Backups().empty());
    }
}

} // namespace
