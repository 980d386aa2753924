// The check's prediction of disk 0 after a Yes says what it cannot know: every free extent of 1 MiB
// or more that diskpart's `create partition primary` could take is listed in disk order, and where
// Microsoft's two documented rules for it ("the largest disk extent that is large enough", "the
// first disk extent that is large enough") would choose differently, the prediction is marked
// uncertain and names the other extent.
#include "fixtures.h"
#include "ntfs_fixture.h"
#include "platform/fake/FakeDisk.h"
#include "platform/largest_free.h"
#include "tools/check/Checker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

namespace {

using fake::MiB;
constexpr std::int64_t kPartition5 = 101389;

fake::Drive Pc() {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(kPartition5), fixtures::NtfsVolume(MiB(500000), 20000, 0));
    return d;
}

nlohmann::json Check(const std::function<void(fake::Drive&)>& change, std::string& report) {
    fake::FakeDisk machine;
    machine.drives[0] = Pc();
    change(machine.drives[0]);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(checker::RunCheck({"--json"}, machine, checker::Machine{"pc"}, out, err), 0) << err.str();
    std::ostringstream text;
    checker::RunCheck({}, machine, checker::Machine{"pc"}, text, err);
    report = text.str();
    return nlohmann::json::parse(out.str());
}

TEST(CheckPrediction, FreeExtentsAreListedAndAnotherRulesChoiceIsNamed) {
    const struct {
        const char* what;
        std::function<void(fake::Drive&)> change;
        std::int64_t smallMiB; // a free extent of this size just before partition 5; 0: none
    } cases[] = {
        {"no free space before partition 5", [](fake::Drive&) {}, 0},
        // Too small for a gap row of the inventory (the fifth row is still partition 5), large
        // enough for diskpart.
        {"2 MiB free before partition 5", [](fake::Drive& d) { d.entries[3].length -= MiB(2); }, 2},
        {"1 MiB free before partition 5", [](fake::Drive& d) { d.entries[3].length -= MiB(1); }, 1},
        // Less than a whole MiB on MiB boundaries: diskpart could not place a partition there.
        {"a half MiB free before partition 5", [](fake::Drive& d) { d.entries[3].length -= MiB(1) / 2; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string report;
        const nlohmann::json doc = Check(c.change, report);
        const nlohmann::json& layout = doc["predictedLayout"];
        ASSERT_TRUE(layout.is_object()) << doc.dump(2);
        const nlohmann::json& extents = layout["freeExtents"];
        ASSERT_EQ(extents.size(), c.smallMiB ? 2u : 1u) << layout.dump(2);
        // The largest, last on this disk, is where the new partition goes.
        EXPECT_EQ(extents.back()["start"], layout["newPartition"]["start"]);
        EXPECT_EQ(extents.back()["length"], layout["newPartition"]["length"]);
        if (c.smallMiB == 0) {
            EXPECT_EQ(layout["uncertain"], false);
            EXPECT_TRUE(layout["otherChoice"].is_null());
            EXPECT_EQ(report.find("uncertain"), std::string::npos) << report;
            continue;
        }
        const std::uint64_t start = MiB(kPartition5 - c.smallMiB);
        EXPECT_EQ(extents[0]["start"], start);
        EXPECT_EQ(extents[0]["length"], MiB(c.smallMiB));
        EXPECT_EQ(layout["uncertain"], true);
        EXPECT_EQ(layout["otherChoice"], extents[0]);
        EXPECT_NE(
            report.find("  uncertain: diskpart's page for create partition primary says \"the largest disk "
                        "extent that is large enough\", its other commands' pages \"the first disk extent "
                        "that is large enough\", which is the one at " +
                        std::to_string(start) + " bytes (" + std::to_string(c.smallMiB) + " MiB)\n"),
            std::string::npos)
            << report;
        EXPECT_NE(report.find("free extents diskpart could take, in disk order: at " + std::to_string(start) +
                              " bytes, " + std::to_string(c.smallMiB) + " MiB; at "),
                  std::string::npos)
            << report;
    }
}

// The extents themselves, as our diskpart takes the largest of them: aligned inward to whole MiB, in
// disk order, the first of equal ones the largest.
TEST(CheckPrediction, AlignedFreeExtentsInDiskOrder) {
    // 512-byte sectors: 2048 a MiB. Used, out of order: [2048, 4096), [6244, 10240), [12000, 12100), in
    // a usable area of sectors 34 to 24000. [34, 2048) holds no whole MiB on a boundary, nor does
    // [10240, 12000); [12100, 24000] holds 5 from 12288.
    const std::vector<platform::SectorExtent> used = {{6244, 3996}, {12000, 100}, {2048, 2048}};
    const std::vector<platform::SectorExtent> free = platform::AlignedFreeExtents(used, 34, 24000, 512);
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[0].start, 4096u);
    EXPECT_EQ(free[0].sectors, 2048u);
    EXPECT_EQ(free[1].start, 12288u);
    EXPECT_EQ(free[1].sectors, 5u * 2048);
    EXPECT_EQ(platform::LargestAlignedFree(used, 34, 24000, 512)->start, 12288u);
    // Of equal ones, the first.
    const std::vector<platform::SectorExtent> middle = {{4096, 2048}};
    EXPECT_EQ(platform::LargestAlignedFree(middle, 2048, 8191, 512)->start, 2048u);
}

} // namespace
