// The reset acts only on the disk it checked, holds it, and tells the truth about the outcome, on
// the fake machine: after Yes the tool holds disk 0, reads it again and runs diskpart only when the
// table and partition 5's boot sector are what the check saw; the verdict counts a new partition
// that takes free space beyond the freed space as complete; a put-back runs only for a reset left
// half done or a table whose copies are at odds; the backup keeps sgdisk's layout for any sector
// size.
#include "app/BeforeReset.h"
#include "app/DriveSectors.h"
#include "app/DrumlinApp.h"
#include "app/TableBackup.h"
#include "fake_diskpart.h"
#include "fake_pc.h"
#include "fixtures.h"
#include "format/Crc32.h"
#include "format/Gpt.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeTool.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using fake::MiB;
using Lines = std::vector<std::u16string>;

const std::u16string kBackupPath = u"C:\\Windows\\VkDrumlin-disk0-20261216T063005Z.gpt";
const std::u16string kHeld =
    u"Disk 0 is held, and its table and partition 5's boot sector are as the check saw them.";
const std::u16string kComplete =
    u"Reset complete: partition 5 is a recovery partition with attributes 0x8000000000000001, 465920 MiB "
    u"smaller, and the new NTFS volume \"Data\" holds the space it gave.";
constexpr std::int64_t kPartition5 = 101389;

using fixtures::From;

// The PC the tool is made for, answered Yes.
class ResetRecheckTest : public ::testing::Test, protected fixtures::FakePc {
  protected:
    using FakePc::Run;
};

// Whatever changes disk 0 while the question waits, diskpart does not run and one line says what
// changed; no backup is saved and the disk stays as it was changed. A new partition name is no
// change: no step of the reset reads it.
TEST_F(ResetRecheckTest, DiskChangedWhileTheQuestionWaitsIsNotTouched) {
    struct Case {
        const char* what;
        std::function<void(fake::Drive&)> change;
        std::u16string changed; // empty: nothing that matters changed, diskpart runs
    };
    const Case cases[] = {
        {"entries 4 and 5 swapped",
         [](fake::Drive& d) {
             std::swap(d.entries[3], d.entries[4]);
             d.entries[3].number = 4;
             d.entries[4].number = 5;
         },
         u"partition 4 has another place, another type, another GUID and other attributes; partition 5 has "
         u"another place, another type, another GUID and other attributes"},
        {"partition 5 retyped", [](fake::Drive& d) { d.entries[4].gptType = PER::kBasicDataGuid; },
         u"partition 5 has another type"},
        {"partition 5 shrunk", [](fake::Drive& d) { d.entries[4].length -= MiB(1000); },
         u"partition 5 has another place"},
        {"partition 5's attributes", [](fake::Drive& d) { d.entries[4].attributes = 0x8000000000000000ull; },
         u"partition 5 has other attributes"},
        {"partition 5 turned into BitLocker",
         [](fake::Drive& d) {
             std::string sector = fixtures::NtfsBootSector(MiB(500000));
             sector.replace(3, 8, "-FVE-FS-");
             d.bytes[MiB(kPartition5)] = sector;
         },
         u"partition 5's boot sector is another"},
        {"partition 5's boot sector wiped",
         [](fake::Drive& d) { d.bytes[MiB(kPartition5)] = std::string(512, '\0'); },
         u"partition 5's boot sector is another"},
        {"another disk GUID", [](fake::Drive& d) { d.diskId.Data1 ^= 1; }, u"its disk GUID is another"},
        {"an MBR written over the protective one",
         [](fake::Drive& d) {
             std::string mbr(66, '\0');
             mbr[4] = 0x07; // an NTFS partition where the protective 0xEE entry was
             mbr[64] = 0x55;
             mbr[65] = static_cast<char>(0xAA);
             d.bytes[446] = mbr;
         },
         u"its protective MBR is another"},
        {"a partition added",
         [](fake::Drive& d) { d.entries.push_back(fake::GptPart(601389, 2, 6, PER::kBasicDataGuid)); },
         u"a partition was added in table entry 6"},
        {"a torn table", [](fake::Drive& d) { d.bytes[d.diskSize - 512 + 40] = "\x23"; }, u""},
        {"a new partition name", [](fake::Drive& d) { d.entries[4].name = u"Another name"; }, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        fresh.DiskpartDoes();
        freshTool.whileAsking = [&] { c.change(freshMachine.drives[0]); };
        EXPECT_EQ(fresh.Run(), 18);
        const Lines tail = From(freshTool.debugLines, u"before reset");
        ASSERT_GE(tail.size(), 3u);
        if (std::string(c.what) == "a torn table") {
            // The table read after Yes does not verify: the backup's own line says why.
            EXPECT_EQ(tail,
                      (Lines{u"before reset",
                             u"Not run: the backup GPT header of disk 0 does not verify or does not match.",
                             u"after reset"}));
            EXPECT_TRUE(freshTool.runs.empty());
        } else if (c.changed.empty()) {
            EXPECT_EQ(tail[1], kHeld);
            EXPECT_EQ(freshTool.runs.size(), 1u);
        } else {
            EXPECT_EQ(tail,
                      (Lines{u"before reset", u"Not run: disk 0 changed since the check: " + c.changed + u".",
                             u"after reset"}));
            EXPECT_TRUE(freshTool.runs.empty());
            EXPECT_EQ(freshTool.files.count(kBackupPath), 0u);
        }
        EXPECT_TRUE(freshMachine.openHandles.empty());
        EXPECT_TRUE(freshTool.HeldDrives().empty());
    }
}

// The backup is made from the read that found the disk unchanged, not from the check's.
TEST_F(ResetRecheckTest, BackupComesFromTheReadAfterYes) {
    DiskpartDoes();
    tool.whileAsking = [&] { Disk().entries[4].name = u"Renamed meanwhile"; };
    EXPECT_EQ(Run(), 18);
    ASSERT_EQ(tool.runs.size(), 1u);
    const std::string& b = tool.runs[0].files.at(kBackupPath).bytes;
    const std::size_t name5 = 1536 + 4 * 128 + 56;
    EXPECT_EQ(b.substr(name5, 4), std::string("R\0e\0", 4));
}

// The drive is held from the re-check to the end of the put-back, and by nobody afterwards; a drive
// that another program holds is not touched.
TEST_F(ResetRecheckTest, DiskZeroIsHeldThroughDiskpartAndThePutBack) {
    DiskpartDoes({.resetSteps = fixtures::kRetyped, .resetExit = 4, .putBackWorks = true});
    EXPECT_EQ(Run(), 18);
    ASSERT_EQ(tool.runs.size(), 2u); // the reset and its put-back
    for (const fake::ProcessRun& run : tool.runs) {
        EXPECT_EQ(run.heldDrives, std::vector<std::string>{"\\\\.\\PhysicalDrive0"});
    }
    EXPECT_EQ(tool.heldDrivePaths, std::vector<std::string>{"\\\\.\\PhysicalDrive0"});
    EXPECT_TRUE(tool.HeldDrives().empty());
    EXPECT_EQ(tool.openHandles.size(), 1u); // the instance mutex alone

    struct Case {
        DWORD error;
        std::u16string line;
    };
    const Case cases[] = {
        {ERROR_LOCK_VIOLATION, u"Not run: disk 0 is held by another program that changes disks."},
        {ERROR_ACCESS_DENIED, u"Not run: disk 0 cannot be held (error 5)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fixtures::FakePc fresh;
        fake::FakeTool& freshTool = fresh.tool;
        freshTool.holdDriveError = c.error;
        fresh.Run();
        EXPECT_EQ(From(freshTool.debugLines, u"before reset"),
                  (Lines{u"before reset", c.line, u"after reset"}));
        EXPECT_TRUE(freshTool.runs.empty());
        EXPECT_EQ(freshTool.files.count(kBackupPath), 0u);
    }
}

// diskpart's create partition takes the largest free extent: the freed space and the free space
// that follows it. That is a complete reset, and no put-back follows. Attributes partition 5 had
// besides the script's are no reason for a second diskpart after a complete reset; after one left
// half done they are put back as the check saw them.
TEST_F(ResetRecheckTest, VerdictAndPutBackFollowWhatDiskpartLeft) {
    struct Case {
        const char* what;
        std::uint64_t attributes;
        std::int64_t freeAfter; // MiB of free space after partition 5
        fixtures::ResetStep steps;
        std::u16string verdict;
        std::size_t runs;
        std::uint64_t attributesAfter;
    };
    const Case cases[] = {
        {"free space after partition 5", 0x8000000000000001ull, 2000, fixtures::kAssigned, kComplete, 1,
         0x8000000000000001ull},
        {"an extra attribute, reset complete", 0xC000000000000001ull, 0, fixtures::kAssigned, kComplete, 1,
         0x8000000000000001ull},
        {"an extra attribute, reset half done", 0xC000000000000001ull, 0, fixtures::kShrunk,
         u"Reset not complete: partition 5 is not a recovery partition; partition 5 does not have attributes "
         u"0x8000000000000001; there is no new partition.",
         2, 0xC000000000000001ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        freshMachine.drives[0].diskSize += MiB(c.freeAfter);
        freshMachine.drives[0].entries[4].attributes = c.attributes;
        fixtures::FakeDiskpart diskpart{&freshMachine, c.steps, 4, true};
        freshTool.program = [&](const fake::ProcessRun& run) -> DWORD {
            const DWORD code = diskpart(run);
            // diskpart gives the new partition the whole free extent, up to the last 1 MiB boundary
            // before the backup table.
            fake::Drive& d = freshMachine.drives[0];
            if (d.entries.size() == 6 && c.freeAfter != 0) {
                d.entries[5].length += MiB(c.freeAfter);
            }
            return code;
        };
        fresh.Run();
        const Lines& lines = freshTool.debugLines;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.verdict), lines.end());
        EXPECT_EQ(freshTool.runs.size(), c.runs);
        EXPECT_EQ(freshMachine.drives[0].entries[4].attributes, c.attributesAfter);
    }
}

// A new partition that stops short of the space partition 5 gave is not a complete reset.
TEST_F(ResetRecheckTest, ANewPartitionThatDoesNotCoverTheFreedSpaceIsNamed) {
    tool.program = [&](const fake::ProcessRun& run) -> DWORD {
        const DWORD code = fixtures::FakeDiskpart{&machine}(run);
        Disk().entries[5].length -= MiB(2);
        return code;
    };
    EXPECT_EQ(Run(), 18);
    const Lines& lines = tool.debugLines;
    // Its volume, made for the whole space, no longer fits it either.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  u"Reset not complete: the new partition does not cover the space partition 5 gave; the new "
                  u"partition holds no NTFS volume."),
        lines.end());
}

// diskpart stopped between writing the two copies of the table: the copies are at odds, though
// partition 5 reads as the check saw it. That is named, and the put-back writes both copies again.
TEST_F(ResetRecheckTest, ATornTableIsNamedAndPutBack) {
    const std::int64_t backupHeader = Disk().diskSize - 512;
    tool.program = [&](const fake::ProcessRun& run) -> DWORD {
        if (run.commandLine.find(u"VkScript.txt") != std::u16string::npos) {
            Disk().bytes[backupHeader + 40] = "\x23"; // the backup header fails its CRC
            return 4;
        }
        // The put-back: diskpart writes the whole table, both copies consistent again.
        Disk().bytes.erase(backupHeader + 40);
        return 0;
    };
    EXPECT_EQ(Run(), 18);
    const Lines expected = {
        u"diskpart error because 4",
        u"After: partition 5 has type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes 0x8000000000000001, "
        u"500000 MiB.",
        u"After: no new partition.",
        u"After: the two copies of disk 0's GPT are at odds: the backup GPT header fails its CRC or differs "
        u"from "
        u"the primary.",
        u"Reset not complete: partition 5 is not 465920 MiB smaller; there is no new partition; the two "
        u"copies of "
        u"disk 0's GPT are at odds.",
        u"Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, attributes "
        u"0x8000000000000001.",
        u"Waiting 15000 ms before diskpart runs again: diskpart needs 15000 ms between two runs, and its "
        u"last "
        u"run ended 0 ms ago.",
        u"Put back: diskpart successful",
        u"Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 again, 500000 "
        u"MiB.",
        u"after reset"};
    EXPECT_EQ(From(tool.debugLines, u"diskpart error because 4"), expected);
    ASSERT_EQ(tool.runs.size(), 2u);

    // A reset complete but for the table's copies: they are written again with the attributes the
    // script gave, not those the check saw.
    {
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        freshMachine.drives[0].entries[4].attributes = 0xC000000000000001ull;
        fake::Drive& d = freshMachine.drives[0];
        freshTool.program = [&](const fake::ProcessRun& run) -> DWORD {
            if (run.commandLine.find(u"VkScript.txt") != std::u16string::npos) {
                const DWORD code = fixtures::FakeDiskpart{&freshMachine}(run);
                d.bytes[backupHeader + 40] = "\x23";
                return code;
            }
            d.bytes.erase(backupHeader + 40);
            return fixtures::FakeDiskpart{&freshMachine}(run);
        };
        fresh.Run();
        const Lines& lines = freshTool.debugLines;
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            u"Reset not complete: the two copies of disk 0's GPT are at odds."),
                  lines.end());
        ASSERT_EQ(freshTool.runs.size(), 2u);
        EXPECT_NE(freshTool.runs[1]
                      .files.at(u"C:\\Windows\\VkRestore.txt")
                      .bytes.find("GPT ATTRIBUTES=0x8000000000000001"),
                  std::string::npos);
        EXPECT_EQ(d.entries[4].attributes, 0x8000000000000001ull);
        EXPECT_EQ(lines[lines.size() - 2], u"Put back: partition 5 is a recovery partition with attributes "
                                           u"0x8000000000000001 again, 34080 MiB.");
    }

    // A put-back that leaves the copies at odds says so.
    fixtures::FakePc fresh;
    fake::FakeDisk& freshMachine = fresh.machine;
    fake::FakeTool& freshTool = fresh.tool;
    freshTool.program = [&](const fake::ProcessRun&) -> DWORD {
        freshMachine.drives[0].bytes[backupHeader + 40] = "\x23";
        return 0;
    };
    fresh.Run();
    ASSERT_GE(freshTool.debugLines.size(), 2u);
    EXPECT_EQ(
        freshTool.debugLines[freshTool.debugLines.size() - 2],
        u"Put back failed: the two copies of disk 0's GPT are still at odds: the backup GPT header fails its "
        u"CRC or differs from the primary.");
}

// sgdisk's backup keeps the MBR and both headers as 512-byte records whatever the sector size, and
// refuses a file made of whole larger sectors.
TEST_F(ResetRecheckTest, BackupOfA4096ByteSectorDriveKeepsSgdisksLayout) {
    fake::Drive& d = Disk();
    d.bytesPerSector = 4096;
    std::vector<std::uint8_t> file;
    {
        app::DriveSectors drive(0);
        ASSERT_EQ(drive.SectorSize(), 4096u);
        const app::TableBackupRead read = app::ReadTableForBackup(drive);
        ASSERT_TRUE(read.Ok()) << read.Message();
        file = *read;
    }
    ASSERT_EQ(file.size(), 512u + 512 + 512 + 128 * 128);
    EXPECT_EQ(file[510], 0x55);
    EXPECT_EQ(file[511], 0xAA);
    EXPECT_EQ(std::memcmp(file.data() + 512, "EFI PART", 8), 0);
    EXPECT_EQ(std::memcmp(file.data() + 1024, "EFI PART", 8), 0);
    const auto primary = format::gpt::ReadHeader(std::span<const std::uint8_t>(file.data() + 512, 512));
    const auto backup = format::gpt::ReadHeader(std::span<const std::uint8_t>(file.data() + 1024, 512));
    ASSERT_TRUE(primary.Ok());
    ASSERT_TRUE(backup.Ok());
    EXPECT_EQ(primary->myLba, 1u);
    EXPECT_EQ(backup->myLba, static_cast<std::uint64_t>(d.diskSize / 4096 - 1));
    EXPECT_EQ(format::Crc32(file.data() + 1536, 128 * 128), primary->entryArrayCrc);
    PER::DriveManager::Release();
}

// What a run of our diskpart that never ended left is rolled back before the check looks at the
// disk, with the lock taken for it alone; after the tool's own diskpart (and put-back), under the
// tool's hold. A roll back changes the disk: the run is on record even when it is answered No.
TEST_F(ResetRecheckTest, InterruptedRunsAreRolledBackBeforeTheCheckAndAfterDiskpart) {
    DiskpartDoes({.resetSteps = fixtures::kRetyped, .resetExit = 4, .putBackWorks = true});
    EXPECT_EQ(Run(), 18);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"\\\\.\\PhysicalDrive0", false}, // before the check
        {"\\\\.\\PhysicalDrive0", true},  // after the reset's diskpart
        {"\\\\.\\PhysicalDrive0", true},  // after the put-back's
    };
    EXPECT_EQ(tool.rollBacks, expected);
    EXPECT_TRUE(std::find(tool.calls.begin(), tool.calls.end(), "RollBackInterruptedDiskpart") <
                std::find(tool.calls.begin(), tool.calls.end(), "MessageBoxW"));

    // A roll back found before the check, and the answer No: its line is on record.
    fixtures::FakePc fresh;
    fake::FakeTool& freshTool = fresh.tool;
    freshTool.messageBoxAnswer = IDNO;
    const std::u16string line = u"DiskPart rolled back the interrupted run on disk.img.";
    freshTool.onRollBack = [&](const std::string&, bool) {
        freshTool.rollBackLines = freshTool.rollBacks.size() == 1 ? Lines{line} : Lines{};
    };
    fresh.Run();
    ASSERT_FALSE(freshTool.debugLines.empty());
    EXPECT_EQ(freshTool.debugLines.front(), line);
    EXPECT_EQ(freshTool.debugLines.back(), u"try show");
    const auto log = freshTool.files.find(u"C:\\Windows\\Logs\\VkDrumlin.log");
    ASSERT_NE(log, freshTool.files.end());
    EXPECT_NE(log->second.bytes.find(platform::ToUtf8(line) + "\nDevice Type = 3"), std::string::npos);
    EXPECT_NE(log->second.bytes.find("try show\n== exit code 18\n"), std::string::npos);
}

} // namespace
