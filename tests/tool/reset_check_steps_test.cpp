// The reset's decision as a sequence of steps: the step that fails carries the very line the tool
// declines with, and it is the last line the tool writes; no step the decision went past carries
// one; a decision that would ask ends with the table's step and declines nowhere.
#include "app/ResetCheck.h"

#include "fixtures.h"
#include "ntfs_fixture.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using fake::MiB;

constexpr std::int64_t kPartition5 = 101389;

fake::Drive Pc(std::uint64_t used = 20000) {
    fake::Drive d = fixtures::ResetPc(500000);
    fixtures::PlaceVolume(d, MiB(kPartition5), fixtures::NtfsVolume(MiB(500000), used, 0));
    return d;
}

struct Decided {
    app::ResetDecision decision;
    std::vector<std::u16string> lines;
};

Decided Decide(const std::function<void(fake::FakeDisk&)>& set) {
    fake::FakeDisk machine;
    set(machine);
    platform::ScopedDiskApi use(machine);
    Decided d;
    app::DecisionHooks hooks;
    hooks.line = [&d](const std::u16string& line) { d.lines.push_back(line); };
    hooks.guidText = [](const GUID& guid) { return platform::FromUtf8(platform::GuidToText(guid)); };
    app::DecideReset(hooks, d.decision);
    PER::DriveManager::Release();
    d.decision.drive = nullptr;
    d.decision.entry = nullptr;
    return d;
}

TEST(ResetCheckSteps, TheFailingStepCarriesTheToolsLine) {
    struct Case {
        const char* what;
        std::function<void(fake::FakeDisk&)> machine;
        const char* failing;         // the id of the step that declines; "" when the tool would ask
        std::size_t stepsAfterwards; // steps recorded after it (the fifth row's two are taken together)
    };
    const Case cases[] = {
        {"the PC the tool is made for", [](fake::FakeDisk& m) { m.drives[0] = Pc(); }, "", 0},
        {"no drive", [](fake::FakeDisk&) {}, "driveListed", 0},
        {"four rows",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries.resize(4);
             m.drives[0].diskSize = MiB(kPartition5);
         },
         "fiveRows", 0},
        {"partition 5 of another type",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].entries[4].gptType = PER::kBasicDataGuid;
         },
         "recoveryType", 1},
        {"a recovery partition under 50 GB",
         [](fake::FakeDisk& m) { m.drives[0] = fixtures::ResetPc(51199); }, "atLeast50GB", 0},
        {"the first drive is disk 1", [](fake::FakeDisk& m) { m.drives[1] = Pc(); }, "partition5OfDisk0", 0},
        {"no larger than the shrink", [](fake::FakeDisk& m) { m.drives[0] = fixtures::ResetPc(465920); },
         "largerThanShrink", 0},
        {"no file system",
         [](fake::FakeDisk& m) {
             m.drives[0] = Pc();
             m.drives[0].bytes[MiB(kPartition5)] = std::string(512, '\0');
         },
         "wholeNtfsVolume", 0},
        {"a volume too full for the shrink", [](fake::FakeDisk& m) { m.drives[0] = Pc(9000000); },
         "roomForShrink", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decided d = Decide(c.machine);
        const std::vector<app::CheckStep>& steps = d.decision.steps;
        ASSERT_FALSE(steps.empty());
        ASSERT_FALSE(d.lines.empty());
        const std::string failing = c.failing;
        if (failing.empty()) {
            EXPECT_TRUE(d.decision.ready);
            EXPECT_TRUE(d.decision.declined.empty());
            EXPECT_EQ(steps.back().id, "tableBacksUp");
            for (const app::CheckStep& step : steps) {
                EXPECT_TRUE(step.passed) << step.id;
                EXPECT_TRUE(step.declined.empty()) << step.id;
            }
            continue;
        }
        EXPECT_FALSE(d.decision.ready);
        std::size_t at = steps.size();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!steps[i].passed) {
                at = i;
                break;
            }
        }
        ASSERT_LT(at, steps.size()) << "no step failed";
        EXPECT_EQ(steps[at].id, failing);
        EXPECT_EQ(steps.size() - at - 1, c.stepsAfterwards);
        EXPECT_FALSE(steps[at].declined.empty());
        EXPECT_EQ(steps[at].declined, d.decision.declined);
        EXPECT_EQ(d.lines.back(), d.decision.declined) << "the declining line is the last the tool writes";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i != at) {
                EXPECT_TRUE(steps[i].passed) << steps[i].id;
                EXPECT_TRUE(steps[i].declined.empty()) << steps[i].id;
            }
        }
    }
}

// A table that does not back up keeps the tool from diskpart only after its question: the decision
// is ready, its last step fails without declining, and the line it would write after Yes says why.
TEST(ResetCheckSteps, ATableThatDoesNotBackUpDeclinesNowhere) {
    const std::int64_t backupHeader = Pc().diskSize - 512;
    const Decided d = Decide([=](fake::FakeDisk& m) {
        m.drives[0] = Pc();
        m.drives[0].bytes[backupHeader + 40] = "\x23"; // the backup header's CRC no longer verifies
    });
    EXPECT_TRUE(d.decision.ready);
    EXPECT_TRUE(d.decision.declined.empty());
    ASSERT_FALSE(d.decision.steps.empty());
    const app::CheckStep& last = d.decision.steps.back();
    EXPECT_EQ(last.id, "tableBacksUp");
    EXPECT_FALSE(last.passed);
    EXPECT_TRUE(last.declined.empty());
    ASSERT_FALSE(d.decision.snapshot.table.Ok());
    EXPECT_EQ(d.decision.snapshot.table.Reason().problem, app::TableProblem::kBackupHeader);
    EXPECT_EQ(d.decision.notRun,
              u"Not run: the backup GPT header of disk 0 does not verify or does not match.");
    EXPECT_NE(d.lines.back(), d.decision.notRun) << "the line after Yes is not written by the check";
}

} // namespace
