#include "app/DrumlinApp.h"
#include "app/DrumlinDlg.h"

#include "fake_pc.h"
#include "fixtures.h"
#include "per/DriveManager.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/fake/FakeTool.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fake::MiB;
using Lines = std::vector<std::u16string>;

const std::u16string kDeviceLineGpt = u"Device Type = 3 (3 = HDD), \nStyle = 1 (0-MBR, 1-GPT, 2-RAW";
const std::u16string kFewRows = u"Disk 0 has less than 5 partition, need to modify.";
const std::u16string kEnoughRows = u"Disk 0 has more than 5 partition";
const std::u16string kRecoveryText = u"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
const std::u16string kGuidLine =
    u"DeviceGUID = " + kRecoveryText + u",\nHiddenGUID = de94bba4-06d1-4d40-a16a-bfd50179d6ac";
const std::u16string kPasses =
    u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.";
const std::u16string kFails = u"Partition 5 is not hidden or size correct.";

std::u16string IndexLine(int index, const std::u16string& label, const std::u16string& size,
                         const std::u16string& guid) {
    return u"Index = " + std::u16string(1, char16_t(u'0' + index)) + u", \nLabelName = " + label +
           u", \nSize = " + size + u" GB, \nPartition GUID = " + guid;
}

// Each test lays out the PC's drives itself; the question is answered No unless it says Yes.
class ResetToolTest : public ::testing::Test, protected fixtures::FakePc {
  protected:
    using FakePc::Run;
    ResetToolTest() : FakePc(fixtures::kNoDrives) {}
};

TEST_F(ResetToolTest, AnswerYesRunsTheScriptBetweenItsLines) {
    machine.drives[0] = fixtures::ResetPc(500000);
    tool.messageBoxAnswer = IDYES;
    DiskpartDoes();
    EXPECT_EQ(Run(), 18);

    const Lines expected = {
        kDeviceLineGpt,
        kEnoughRows,
        IndexLine(4, u"", u"488.28", kRecoveryText),
        kGuidLine,
        kPasses,
        u"try show",
        u"before reset",
        u"Disk 0 is held, and its table and partition 5's boot sector are as the check "
        u"saw them.",
        u"Table of disk 0 saved to C:\\Windows\\VkDrumlin-disk0-20261216T063005Z.gpt "
        u"(17920 bytes).",
        u"Reset recorded in C:\\Windows\\VkDrumlin-disk0.pending, so that a start after an "
        u"interrupted reset can put partition 5 back.",
        u"Where Windows RE lives is not known: ReAgent.xml is missing.",
        u"diskpart successful",
        u"After: partition 5 has type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes "
        u"0x8000000000000001, 34080 MiB.",
        u"After: new partition 6, 465920 MiB, file system NTFS, label \"Data\".",
        u"Reset complete: partition 5 is a recovery partition with attributes "
        u"0x8000000000000001, 465920 MiB smaller, and the new NTFS volume \"Data\" "
        u"holds the space it gave.",
        u"after reset"};
    EXPECT_EQ(tool.debugLines, expected);
    ASSERT_EQ(tool.messageBoxes.size(), 1u);
    EXPECT_EQ(tool.messageBoxes[0].owner, fake::FakeTool::DialogHandle());
    EXPECT_EQ(tool.messageBoxes[0].text,
              u"This update will release reserved hard disk space, would you like to continue?");
    EXPECT_EQ(tool.messageBoxes[0].caption, u"Orlenza");
    EXPECT_EQ(tool.messageBoxes[0].type, 0x00040024u);
    ASSERT_EQ(tool.runs.size(), 1u);
    EXPECT_EQ(tool.runs[0].commandLine, u"diskpart /s C:\\Windows\\VkScript.txt");

    // Start-up and the dialog's own steps, in order.
    EXPECT_EQ(tool.commonControls, (std::vector<std::pair<DWORD, DWORD>>{{8, 0xFF}}));
    EXPECT_EQ(tool.registryKeys, Lines{u"Local AppWizard-Generated Applications"});
    EXPECT_EQ(tool.mutexNames, Lines{u"VkDrumlin_2013_Extension5199"});
    EXPECT_EQ(tool.iconIds, std::vector<int>{132});
    ASSERT_EQ(tool.dialogIcons.size(), 2u);
    EXPECT_EQ(tool.dialogIcons[0].second, TRUE);
    EXPECT_EQ(tool.dialogIcons[1].second, FALSE);
    EXPECT_EQ(tool.menuRemovals, 1);
    EXPECT_EQ(tool.sleeps, std::vector<DWORD>{500});
    EXPECT_EQ(tool.quitCodes, std::vector<int>{18});
    EXPECT_EQ(tool.initDialogResults, std::vector<BOOL>{TRUE});
    // The manager enumerates once when it is created and once more on Refresh; disk 0 is opened
    // once for partition 5's boot sector and the table, and once after Yes to read both again;
    // after diskpart the manager enumerates once more and disk 0 is opened for the table and the
    // new partition's boot sector.
    EXPECT_EQ(machine.opens.size(), 64u + 1 + 1 + 32 + 1);
    // The mutex stays open for the whole run; every drive handle was closed with the dialog.
    EXPECT_EQ(tool.openHandles.size(), 1u);
    EXPECT_TRUE(machine.openHandles.empty());
}

TEST_F(ResetToolTest, AnswerNoEndsWithTryShowAndWritesNoFile) {
    machine.drives[0] = fixtures::ResetPc(500000);
    tool.messageBoxAnswer = IDNO;
    EXPECT_EQ(Run(), 18);
    ASSERT_FALSE(tool.debugLines.empty());
    EXPECT_EQ(tool.debugLines.back(), u"try show");
    EXPECT_TRUE(tool.opens.empty());
    EXPECT_TRUE(tool.runs.empty());
    // No file at all, not even the log: the run never went past the question.
    EXPECT_TRUE(tool.files.empty());
    EXPECT_TRUE(tool.appendPaths.empty());
    EXPECT_TRUE(tool.directories.empty());
}

TEST_F(ResetToolTest, YesWhateverDiskpartEndsWithFollowsWithAfterReset) {
    machine.drives[0] = fixtures::ResetPc(500000);
    tool.messageBoxAnswer = IDYES;
    tool.createProcessFails = true;
    EXPECT_EQ(Run(), 18);
    ASSERT_GE(tool.debugLines.size(), 6u);
    EXPECT_EQ(tool.debugLines.back(), u"after reset");
    // The error lines, then the check after the run (three lines), then "after reset".
    EXPECT_EQ(tool.debugLines[tool.debugLines.size() - 6], u"Create process fail\n");
    EXPECT_EQ(tool.debugLines[tool.debugLines.size() - 5], u"diskpart error because 4294967295");
}

TEST_F(ResetToolTest, FewerThanFiveRowsAskNothing) {
    fake::Drive d = fixtures::ResetPc(500000);
    d.entries.resize(3);
    d.diskSize = MiB(1389) + 1; // no trailing gap: three rows
    machine.drives[0] = d;
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines, (Lines{kDeviceLineGpt, kFewRows}));
    EXPECT_FALSE(Asked());
    EXPECT_EQ(tool.quitCodes, std::vector<int>{18});
}

TEST_F(ResetToolTest, ExactlyFiveRowsGoOn) {
    machine.drives[0] = fixtures::ResetPc(500000);
    machine.drives[0].diskSize = MiB(101389 + 500000); // no trailing gap: exactly five rows
    tool.messageBoxAnswer = IDNO;
    EXPECT_EQ(Run(), 18);
    ASSERT_GE(tool.debugLines.size(), 2u);
    EXPECT_EQ(tool.debugLines[1], kEnoughRows);
    EXPECT_TRUE(Asked());
}

TEST_F(ResetToolTest, SizeAndShrinkBoundaries) {
    struct Case {
        std::int64_t sizeMiB;
        const char16_t* shownGB;
        bool partPasses; // the 50 GB test
        bool asked;      // also large enough to give what the script shrinks
    };
    const Case cases[] = {
        {51199, u"50.00", false, false},
        {51200, u"50.00", true, false},
        {465920, u"455.00", true, false},
        {465921, u"455.00", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeMiB);
        fixtures::FakePc fresh(fixtures::ResetPc(c.sizeMiB));
        fake::FakeTool& freshTool = fresh.tool;
        fresh.Answer(IDNO);
        EXPECT_EQ(fresh.Run(), 18);
        ASSERT_GE(freshTool.debugLines.size(), 5u);
        EXPECT_EQ(freshTool.debugLines[2], IndexLine(4, u"", c.shownGB, kRecoveryText));
        EXPECT_EQ(freshTool.debugLines[4], c.partPasses ? kPasses : kFails);
        EXPECT_EQ(!freshTool.messageBoxes.empty(), c.asked);
        if (c.partPasses && !c.asked) {
            ASSERT_EQ(freshTool.debugLines.size(), 6u);
            EXPECT_EQ(freshTool.debugLines[5], u"Not changed: partition 5 has " +
                                                   platform::FromUtf8(std::to_string(c.sizeMiB)) +
                                                   u" MB, it cannot give 465920 MB.");
        }
    }
}

TEST_F(ResetToolTest, OnlyPartitionFiveOfDiskZeroAsTheFifthRowIsAccepted) {
    struct Case {
        const char* what;
        std::int32_t disk;
        bool holeBeforeFifth;
        std::uint32_t fifthNumber;
        std::u16string lastLine;
    };
    const Case cases[] = {
        {"a gap row at position 4", 0, true, 5, kFails},
        {"first listed drive is disk 1", 1, false, 5,
         u"Not changed: the examined row is partition 5 of disk 1, the script would change partition 5 of "
         u"disk 0."},
        {"row 4 is partition number 4", 0, false, 4,
         u"Not changed: the examined row is partition 4 of disk 0, the script would change partition 5 of "
         u"disk 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh(fixtures::kNoDrives);
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        fake::Drive d = fixtures::ResetPc(500000);
        d.entries[4].number = c.fifthNumber;
        if (c.holeBeforeFifth) {
            d.entries[4].start += MiB(10);
            d.diskSize += MiB(10);
        }
        freshMachine.drives[c.disk] = d;
        freshTool.messageBoxAnswer = IDYES;
        EXPECT_EQ(fresh.Run(), 18);
        ASSERT_FALSE(freshTool.debugLines.empty());
        EXPECT_EQ(freshTool.debugLines.back(), c.lastLine);
        EXPECT_TRUE(freshTool.messageBoxes.empty());
        EXPECT_TRUE(freshTool.runs.empty());
        if (c.holeBeforeFifth) {
            EXPECT_EQ(freshTool.debugLines[2],
                      IndexLine(4, u"", u"0.01", u"00000000-0000-0000-0000-000000000000"));
        }
    }
}

TEST_F(ResetToolTest, MbrFirstDriveGoesThroughTheSameSteps) {
    machine.drives[0] = fixtures::WorkedMbrDrive();
    EXPECT_EQ(Run(), 18);
    ASSERT_EQ(tool.debugLines.size(), 5u);
    EXPECT_EQ(tool.debugLines[0], u"Device Type = 3 (3 = HDD), \nStyle = 0 (0-MBR, 1-GPT, 2-RAW");
    // The type bytes of an MBR row are its MBR fields: type 0x07, not boot, recognised.
    EXPECT_EQ(tool.debugLines[2], IndexLine(4, u"", u"0.19", u"00010007-0000-0000-0000-000000000000"));
    EXPECT_EQ(tool.debugLines[4], kFails);
    EXPECT_FALSE(Asked());
}

TEST_F(ResetToolTest, RecoveryPartitionAtAnotherPositionIsNeverConsidered) {
    fake::Drive d = fixtures::ResetPc(500000);
    // A basic data partition takes fifth place; the big recovery partition moves to sixth.
    d.entries.insert(d.entries.begin() + 4, fake::GptPart(101389, 10, 5, PER::kBasicDataGuid));
    d.entries[5].start += MiB(10);
    d.entries[5].number = 6;
    d.diskSize += MiB(10);
    machine.drives[0] = d;
    tool.messageBoxAnswer = IDYES;
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines.back(), kFails);
    EXPECT_FALSE(Asked());
}

TEST_F(ResetToolTest, LabelShowsInTheIndexLine) {
    machine.drives[0] = fixtures::ResetPc(500000);
    machine.Mount(0, 5, u'R', {u"R\u00e9cup\u00e9ration", u"NTFS"});
    EXPECT_EQ(Run(), 18);
    ASSERT_GE(tool.debugLines.size(), 3u);
    EXPECT_EQ(tool.debugLines[2], IndexLine(4, u"R\u00e9cup\u00e9ration", u"488.28", kRecoveryText));
}

TEST_F(ResetToolTest, SecondInstanceEndsAtOnceWithoutTouchingADrive) {
    machine.drives[0] = fixtures::ResetPc(500000);
    for (DWORD error : {ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED}) {
        for (bool handle : {true, false}) {
            fake::FakeTool freshTool;
            platform::ScopedToolApi use(freshTool);
            freshTool.mutexError = error;
            freshTool.mutexReturnsHandle = handle;
            theApp.InitInstance();
            EXPECT_EQ(freshTool.ExitInstance(), 0);
            EXPECT_TRUE(freshTool.debugLines.empty());
            EXPECT_TRUE(freshTool.openHandles.empty()); // a returned handle was closed
            EXPECT_EQ(freshTool.badCloses, 0);
            EXPECT_TRUE(machine.opens.empty());
        }
    }
}

TEST_F(ResetToolTest, AnyOtherMutexErrorStillRuns) {
    machine.drives[0] = fixtures::ResetPc(500000);
    tool.mutexError = ERROR_INVALID_PARAMETER;
    tool.mutexReturnsHandle = false;
    EXPECT_EQ(Run(), 18);
    EXPECT_FALSE(tool.debugLines.empty());
}

TEST_F(ResetToolTest, GuidConversionFailureAsksNothingAndStillQuits) {
    machine.drives[0] = fixtures::ResetPc(500000);
    tool.messageBoxAnswer = IDYES;
    tool.stringFromClsidResult = static_cast<HRESULT>(0x8007000Eu);
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines, (Lines{kDeviceLineGpt, kEnoughRows, u"GUID change error"}));
    EXPECT_FALSE(Asked());
    EXPECT_EQ(tool.sleeps, std::vector<DWORD>{500});
    EXPECT_EQ(tool.quitCodes, std::vector<int>{18});
    EXPECT_TRUE(tool.taskMemory.empty());

    CDrumlinDlg dlg;
    EXPECT_THROW(
        {
            try {
                dlg.GuidToString(PER::kMsftRecoveryGuid);
            } catch (HRESULT code) {
                EXPECT_EQ(code, static_cast<HRESULT>(0x8007000Eu));
                throw;
            }
        },
        HRESULT);
}

TEST_F(ResetToolTest, NoDriveAtAllIsReportedAndQuits) {
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines, Lines{u"No physical drive is listed, nothing to check."});
    EXPECT_FALSE(Asked());
}

// The drives of a capture pass the check as they did on their machine, and the tool stops there:
// nothing is asked and no diskpart runs against this machine's disks.
TEST_F(ResetToolTest, ReplayedDrivesAreCheckedButNeverChanged) {
    machine.drives[0] = fixtures::ResetPc(502480);
    const platform::capture::Capture capture = platform::capture::TakeCapture(
        machine, 32,
        [](std::int32_t n) {
            std::string path = "\\\\.\\PhysicalDrive";
            return path += std::to_string(n);
        },
        [](std::int32_t) { return std::optional<std::string>(); });
    platform::capture::ReplayDisk replay(*platform::capture::FromJson(platform::capture::ToJson(capture)));
    platform::ScopedDiskApi useReplay(replay);
    tool.messageBoxAnswer = IDYES;
    EXPECT_EQ(Run(), 18);
    ASSERT_FALSE(tool.debugLines.empty());
    EXPECT_EQ(tool.debugLines.back(),
              u"Not changed: the drives are replayed from a capture, diskpart is not run.");
    EXPECT_EQ(tool.debugLines[tool.debugLines.size() - 2], kPasses);
    EXPECT_FALSE(Asked());
    EXPECT_TRUE(tool.runs.empty());
}

TEST(ResetDialog, GuidTextAndWindowHandlers) {
    fake::FakeTool tool;
    platform::ScopedToolApi use(tool);
    CDrumlinDlg dlg;
    const std::uint8_t stored[16] = {0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D,
                                     0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC};
    GUID g;
    std::memcpy(&g, stored, sizeof g);
    EXPECT_EQ(dlg.GuidToString(g), kRecoveryText);
    EXPECT_TRUE(tool.taskMemory.empty());
    EXPECT_EQ(dlg.m_pDriveData, nullptr);
    EXPECT_EQ(dlg.m_pEntry, nullptr);
    EXPECT_EQ(dlg.OnQueryDragIcon(), dlg.m_hIcon);

    for (UINT pending : {0x0040u | 0x0001u | 0x0200u, 0x0001u | 0x0200u}) {
        UINT flags = pending;
        dlg.OnWindowPosChanging(&flags);
        EXPECT_EQ(flags, 0x0001u | 0x0200u);
    }

    int x = 0, y = 0;
    platform::CenteredIconOrigin(100, 50, 32, 32, &x, &y);
    EXPECT_EQ(x, 34);
    EXPECT_EQ(y, 9);
    platform::CenteredIconOrigin(10, 10, 32, 32, &x, &y); // a client smaller than the icon
    EXPECT_EQ(x, -10);
    EXPECT_EQ(y, -10);
}

} // namespace
