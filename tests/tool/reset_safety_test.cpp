// What the reset tool does around the check, the question and the script, on the fake machine:
// partition 5 must hold a whole NTFS volume; after Yes disk 0 is held and read again, and diskpart
// runs only on the disk the check saw and after a complete, verified backup of that very read;
// disk 0 is read again after diskpart, with a verdict, and the recovery partition gets its type and
// attributes back when diskpart left the reset half done; every run past Yes is logged.
#include "app/AfterReset.h"
#include "app/BootSector.h"
#include "app/DiskpartScript.h"
#include "app/DrumlinApp.h"
#include "app/RunLog.h"
#include "fake_pc.h"
#include "fixtures.h"
#include "per/DriveManager.h"
#include "per/GptTypes.h"
#include "platform/fake/FakeTool.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using fake::MiB;
using Lines = std::vector<std::u16string>;

// The time in the name is the one Block puts in the log's header line, so these tests hold only
// while the fake clock stands still at that moment.
const std::u16string kBackupPath = u"C:\\Windows\\VkDrumlin-disk0-20261216T063005Z.gpt";
// The size is fixed whatever the disk holds: three sectors of 512 bytes plus 128 entries of 128
// bytes, 1536 + 16384 = 17920.
const std::u16string kBackupLine = u"Table of disk 0 saved to " + kBackupPath + u" (17920 bytes).";

// The backup's name when the ones before it were taken: ...063005Z-1.gpt, -2, ...
std::u16string BackupPathNumbered(int n) {
    // Suffixes start at 1, because the first name tried, kBackupPath, carries none.
    return u"C:\\Windows\\VkDrumlin-disk0-20261216T063005Z-" + platform::FromUtf8(std::to_string(n)) +
           u".gpt";
}
const std::u16string kLogPath = u"C:\\Windows\\Logs\\VkDrumlin.log";
// Printed once the second read of disk 0, after Yes, agrees with the check; a run that stops
// inside that second read does not have this line.
const std::u16string kHeld =
    u"Disk 0 is held, and its table and partition 5's boot sector are as the check saw them.";
const std::u16string kScriptPath = u"C:\\Windows\\VkScript.txt";
const std::u16string kRestorePath = u"C:\\Windows\\VkRestore.txt";
// Line for a partition 5 whose type and size pass. It comes before the boot sector is judged, so
// it also appears in runs that are then refused for what the partition holds.
const std::u16string kPasses =
    u"Partition 5 is hidden(de94bba4-06d1-4d40-a16a-bfd50179d6ac) and size more than 50GB.";
// Partition 5 of the PC: at 101,389 MiB, 500,000 MiB long.
constexpr std::int64_t kPartition5 = 101389;
// The terms are the layout in order: 1 MiB in front, partitions 1 to 4, partition 5, then 4 MiB of
// tail. The first five add up to 101,389, which is where kPartition5 starts, so the two constants
// must change together.
constexpr std::int64_t kDiskBytes = MiB(1 + 1000 + 260 + 128 + 100000 + 500000 + 4);

using fixtures::From;

// Reads a little-endian 64-bit value by taking the highest byte first and shifting it up. The cast
// to an unsigned byte matters: a plain char of 0x80 or more could be sign-extended and set all the
// upper bits. The caller must make sure that eight bytes follow the offset.
std::uint64_t Get64(const std::string& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// The PC the tool is made for, answered Yes.
class ResetSafetyTest : public ::testing::Test, protected fixtures::FakePc {
  protected:
    using FakePc::Run;
    // To be called after a run. The bad-close counters catch what the handle sets cannot show,
    // such as a handle closed twice, and the one handle that stays on the tool side belongs to the
    // instance, not to the run.
    void ExpectNothingOpen() {
        EXPECT_TRUE(machine.openHandles.empty());
        EXPECT_EQ(machine.badCloses, 0);
        EXPECT_EQ(tool.openHandles.size(), 1u); // the instance mutex
        EXPECT_EQ(tool.badCloses, 0);
    }
};

// Partition 5's first sector decides: only a whole NTFS volume that fits its partition goes on to
// the question.
TEST_F(ResetSafetyTest, PartitionFiveMustHoldAWholeNtfsVolume) {
    // Builds a zeroed sector with only a signature in it. The replaced range is as long as the
    // text, so the sector stays 512 bytes; there is no 0x55 0xAA at its end, so the kinds made
    // this way have to be recognised by their signature alone.
    const auto sector = [](std::size_t at, const std::string& text) {
        std::string s(512, '\0');
        s.replace(at, text.size(), text);
        return s;
    };
    // The damaged sectors each start from a good one for the exact partition size and change a
    // single property, so a refusal can only come from that property.
    std::string noSectorSize = fixtures::NtfsBootSector(MiB(500000));
    // Offset 11 holds the 16-bit bytes-per-sector field. Zero there would also make every size
    // computed from it meaningless, so the sector must be refused before its volume size is
    // compared.
    noSectorSize[11] = noSectorSize[12] = 0;
    std::string noEndMarker = fixtures::NtfsBootSector(MiB(500000));
    // Only the first byte of the 0x55 0xAA pair is cleared, so one wrong byte must be enough for a
    // refusal.
    noEndMarker[510] = 0;
    std::string mftOutside = fixtures::NtfsBootSector(MiB(500000));
    // The MFT's cluster number is the 8-byte little-endian field at 0x30, so 0x37 is its top byte.
    // With 0x7F there the number is still positive when read as signed, but far past the end of
    // the volume.
    mftOutside[0x37] = 0x7F;
    struct Case {
        const char* what;
        std::function<void(fake::Drive&)> set;
        std::u16string holds; // what the line says partition 5 holds; empty: it passes
    };
    // In the oversized case the sector is made for 1024 bytes more than the partition's
    // 524,288,000,000, yet the line reports only 512 more, 524,288,000,512: the volume recorded in
    // an NTFS boot sector is one sector shorter than the space it was made for. The excess is
    // therefore a single sector, the smallest there can be.
    const Case cases[] = {
        {"NTFS", [](fake::Drive&) {}, u""},
        {"no file system", [](fake::Drive& d) { d.bytes.clear(); }, u"no file system"},
        {"BitLocker", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = sector(3, "-FVE-FS-"); },
         u"a BitLocker volume"},
        {"FAT32", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = sector(0x52, "FAT32   "); },
         u"a FAT volume"},
        {"FAT16", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = sector(0x36, "FAT16   "); },
         u"a FAT volume"},
        {"exFAT", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = sector(3, "EXFAT   "); },
         u"an exFAT volume"},
        {"another boot sector", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = sector(3, "MSDOS5.0"); },
         u"a boot sector of no file system the reset knows"},
        {"NTFS without a sector size", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = noSectorSize; },
         u"a damaged NTFS boot sector"},
        {"NTFS without its end marker", [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = noEndMarker; },
         u"a damaged NTFS boot sector"},
        {"NTFS whose MFT lies outside the volume",
         [&](fake::Drive& d) { d.bytes[MiB(kPartition5)] = mftOutside; }, u"a damaged NTFS boot sector"},
        {"NTFS larger than its partition",
         [](fake::Drive& d) { d.bytes[MiB(kPartition5)] = fixtures::NtfsBootSector(MiB(500000) + 1024); },
         u"an NTFS boot sector whose volume (524288000512 bytes) runs past the end of the partition"},
        {"a sector that cannot be read", [](fake::Drive& d) { d.readLimit = 0; },
         u"a first sector that cannot be read"},
    };
    // Each case gets a PC of its own, so neither changed sectors nor debug lines and reads carry
    // over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        c.set(freshMachine.drives[0]);
        // The answer is No even for the volume that passes, so that case ends at the question and
        // the check for no process runs can hold for the whole table.
        freshTool.messageBoxAnswer = IDNO;
        // The exit code is the same whether the partition was accepted or refused, so only the
        // debug lines and message boxes tell the outcomes apart.
        EXPECT_EQ(fresh.Run(), 18);
        // Stops the case here if the run ended early, as the next line indexes the fifth entry.
        ASSERT_GE(freshTool.debugLines.size(), 5u);
        // Shows that type and size had already passed, so a refusal below is due to the boot
        // sector and nothing else.
        EXPECT_EQ(freshTool.debugLines[4], kPasses);
        if (c.holds.empty()) {
            // The line that goes with showing the question; as the answer is No, nothing may
            // follow it.
            EXPECT_EQ(freshTool.debugLines.back(), u"try show");
            EXPECT_EQ(freshTool.messageBoxes.size(), 1u);
        } else {
            EXPECT_EQ(freshTool.debugLines.back(),
                      u"Not changed: partition 5 holds " + c.holds + u", the reset needs an NTFS volume.");
            EXPECT_TRUE(freshTool.messageBoxes.empty());
        }
        EXPECT_TRUE(freshTool.runs.empty());
        EXPECT_TRUE(freshMachine.openHandles.empty());
        // Every read of the drive was whole sectors at a sector boundary.
        for (const auto& [at, size] : freshMachine.reads) {
            EXPECT_EQ(at % 512, 0);
            EXPECT_EQ(size % 512, 0u);
        }
    }
}

// Follows one successful run and then takes the saved file apart by offset. The layout is the one
// sgdisk uses for its backups, so each offset below is part of an outside format and not a free
// choice.
TEST_F(ResetSafetyTest, BackupHoldsTheTableAsSgdiskLoadsItAndIsKept) {
    DiskpartDoes();
    EXPECT_EQ(Run(), 18);
    // Asserted, not expected, because the lines below take the first run's record of the files.
    ASSERT_EQ(tool.runs.size(), 1u);
    // Written before diskpart started, and still there after the run.
    ASSERT_EQ(tool.runs[0].files.count(kBackupPath), 1u);
    // The run's own file list is a snapshot from the moment diskpart started, while this one is
    // the state after the tool has finished; the backup has to be in both.
    ASSERT_EQ(tool.files.count(kBackupPath), 1u);
    const fake::File& backup = tool.files.at(kBackupPath);
    // The Windows macros combine to a signed or unsigned type that need not match the stored
    // field, hence the cast before comparing.
    EXPECT_EQ(backup.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const auto open = std::find_if(tool.opens.begin(), tool.opens.end(),
                                   [](const fake::FileOpen& o) { return o.path == kBackupPath; });
    ASSERT_NE(open, tool.opens.end());
    // CREATE_NEW fails when the name exists, so a file already there cannot be overwritten; the
    // next flag makes the open act on a link itself instead of on what it points to.
    EXPECT_EQ(open->disposition, CREATE_NEW);
    EXPECT_TRUE(open->flags & FILE_FLAG_OPEN_REPARSE_POINT);

    // Protective MBR, primary header, backup header, 128 entries of 128 bytes.
    const std::string& b = backup.bytes;
    // Checked before any offset is used, since the reads below, Get64 included, do not check
    // bounds.
    ASSERT_EQ(b.size(), 512u + 512 + 512 + 16384);
    // The MBR's first partition record starts at 446 and its type is the fifth byte; 0xEE marks
    // the disk as GPT to tools that know only MBR.
    EXPECT_EQ(static_cast<std::uint8_t>(b[446 + 4]), 0xEE);
    EXPECT_EQ(static_cast<std::uint8_t>(b[510]), 0x55);
    EXPECT_EQ(static_cast<std::uint8_t>(b[511]), 0xAA);
    EXPECT_EQ(b.substr(512, 8), "EFI PART");
    // In the file the backup header comes right after the primary one, although on the disk it
    // lies in the last sector.
    EXPECT_EQ(b.substr(1024, 8), "EFI PART");
    // The disk has 601,393 MiB, at 2048 sectors each 1,231,652,864 sectors, so its last one is
    // number 1,231,652,863.
    const std::uint64_t lastLba = static_cast<std::uint64_t>(kDiskBytes) / 512 - 1;
    // In a GPT header the field at 24 is the header's own sector and the one at 32 its
    // counterpart's. The pair must be mirrored between the two headers, which shows that the
    // second is a real backup header and not a copy of the first.
    EXPECT_EQ(Get64(b, 512 + 24), 1u);       // primary: my LBA
    EXPECT_EQ(Get64(b, 512 + 32), lastLba);  // its backup
    EXPECT_EQ(Get64(b, 1024 + 24), lastLba); // backup: my LBA
    EXPECT_EQ(Get64(b, 1024 + 32), 1u);
    // Partition 5 in slot 5, as the table had it before diskpart: recovery, 500,000 MiB.
    const std::size_t entry5 = 1536 + 4 * 128;
    // The first GUID field is stored little-endian, so de94bba4 appears as A4 BB 94 DE.
    const std::uint8_t recovery[4] = {0xA4, 0xBB, 0x94, 0xDE};
    EXPECT_EQ(std::memcmp(b.data() + entry5, recovery, 4), 0);
    EXPECT_EQ(Get64(b, entry5 + 32), static_cast<std::uint64_t>(MiB(kPartition5) / 512));
    // The last sector in a GPT entry is inclusive, hence the -1: the partition runs from sector
    // 207,644,672 to sector 1,231,644,671.
    EXPECT_EQ(Get64(b, entry5 + 40), static_cast<std::uint64_t>(MiB(kPartition5 + 500000) / 512 - 1));
    EXPECT_EQ(Get64(b, entry5 + 48), 0x8000000000000001ull);
    for (const auto& [at, size] : machine.reads) {
        EXPECT_EQ(at % 512, 0);
        EXPECT_EQ(size % 512, 0u);
    }
    ExpectNothingOpen();
}

// Without a whole, verified backup, diskpart does not run and a line says why.
TEST_F(ResetSafetyTest, NoDiskpartWithoutACompleteVerifiedBackup) {
    const std::int64_t lastSector = kDiskBytes - 512;
    // The backup entries take 16,384 bytes, which is 32 sectors, directly in front of the backup
    // header in the last sector.
    const std::int64_t backupEntries = lastSector - 32 * 512;
    struct Case {
        const char* what;
        std::function<void(fake::Drive&, fake::FakeTool&)> set;
        std::u16string line;
    };
    // Each case breaks one stage: reading, primary header, primary entries, backup header, backup
    // entries, naming, writing. A read limit of 512 still lets the single boot sector through, so
    // the question is reached, but cuts larger reads short. Offset 60 of an entry lies inside its
    // name, so nothing but the CRC shows the change. A write limit of 17919 is one byte less than
    // the backup. A Windows directory of 233 characters plus a file part of 37 makes 270, over the
    // 260 of MAX_PATH.
    const Case cases[] = {
        {"short sector reads", [](fake::Drive& d, fake::FakeTool&) { d.readLimit = 512; },
         u"Not run: the partition table of disk 0 cannot be read in full."},
        {"no GPT header", [](fake::Drive& d, fake::FakeTool&) { d.bytes[512] = "EFI TRAP"; },
         u"Not run: disk 0 has no GPT header to back up."},
        {"primary header CRC", [](fake::Drive& d, fake::FakeTool&) { d.bytes[512 + 40] = "\x23"; },
         u"Not run: the GPT header of disk 0 does not verify (CRC)."},
        {"entry CRC", [](fake::Drive& d, fake::FakeTool&) { d.bytes[1024 + 60] = "X"; },
         u"Not run: the GPT partition entries of disk 0 do not verify (CRC)."},
        {"backup header CRC", [=](fake::Drive& d, fake::FakeTool&) { d.bytes[lastSector + 40] = "\x23"; },
         u"Not run: the backup GPT header of disk 0 does not verify or does not match."},
        {"backup entry CRC", [=](fake::Drive& d, fake::FakeTool&) { d.bytes[backupEntries + 60] = "X"; },
         u"Not run: the backup GPT partition entries of disk 0 do not verify (CRC)."},
        {"every name the backup may take is taken",
         [](fake::Drive&, fake::FakeTool& t) {
             // Together with the loop this takes 100 names, the plain one and 1 to 99. The search
             // must end there, and the line then names the last one tried with error 80, file
             // exists. Error 5 in the next case ends it at the first name instead, since another
             // name would not help.
             t.files[kBackupPath] = {"", FILE_ATTRIBUTE_REPARSE_POINT};
             for (int n = 1; n < 100; ++n) {
                 t.files[BackupPathNumbered(n)] = {"kept", FILE_ATTRIBUTE_NORMAL};
             }
         },
         u"Not run: the table backup " + BackupPathNumbered(99) + u" cannot be created (error 80)."},
        {"the Windows directory is read-only",
         [](fake::Drive&, fake::FakeTool& t) { t.createFileFails = true; },
         u"Not run: the table backup " + kBackupPath + u" cannot be created (error 5)."},
        {"a short write", [](fake::Drive&, fake::FakeTool& t) { t.writeLimit = 17919; },
         u"Not run: the table backup " + kBackupPath + u" cannot be written in full."},
        {"a failed write", [](fake::Drive&, fake::FakeTool& t) { t.writeFails = true; },
         u"Not run: the table backup " + kBackupPath + u" cannot be written in full."},
        {"a failed flush", [](fake::Drive&, fake::FakeTool& t) { t.flushFails = true; },
         u"Not run: the table backup " + kBackupPath + u" cannot be written in full."},
        {"no Windows directory", [](fake::Drive&, fake::FakeTool& t) { t.windowsDirectory = u""; },
         u"Not run: the Windows directory is unknown, so the table cannot be backed up."},
        {"a name that does not fit the path",
         [](fake::Drive&, fake::FakeTool& t) { t.windowsDirectory = u"C:\\" + std::u16string(230, u'w'); },
         u"Not run: the Windows directory is unknown, so the table cannot be backed up."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        // Both sides are handed over because some cases damage the disk and others the file system
        // the backup goes to.
        c.set(freshMachine.drives[0], freshTool);
        // A run stopped by a failed backup ends with the same exit code as any other, so the
        // reason can be read only from the lines.
        EXPECT_EQ(fresh.Run(), 18);
        // A table that does not read in full and verify stops the re-check; a backup that cannot be
        // saved stops after it.
        const bool tableRead = c.line.find(u"table backup") != std::u16string::npos ||
                               c.line.find(u"Windows directory") != std::u16string::npos;
        const Lines expected = tableRead ? Lines{u"before reset", kHeld, c.line, u"after reset"}
                                         : Lines{u"before reset", c.line, u"after reset"};
        // Compares the whole rest of the output, so an additional line, such as one about
        // diskpart, fails the case as well.
        EXPECT_EQ(From(freshTool.debugLines, u"before reset"), expected);
        // Three signs that the stop came early enough: no process started, no script left behind,
        // and below, no file for a backup that was only partly written.
        EXPECT_TRUE(freshTool.runs.empty());
        EXPECT_EQ(freshTool.files.count(kScriptPath), 0u);
        // A half-written backup does not stay; a name that was taken keeps what it held.
        if (std::u16string(c.line).find(u"written in full") != std::u16string::npos) {
            EXPECT_EQ(freshTool.files.count(kBackupPath), 0u);
        }
        EXPECT_TRUE(freshMachine.openHandles.empty());
        // The handle that remains is the instance mutex, as in ExpectNothingOpen.
        EXPECT_EQ(freshTool.openHandles.size(), 1u);
    }
}

// Names taken before the run (a link, a file, a directory) stop nothing: the backup goes to the next
// free name, and what held the others keeps what it held.
TEST_F(ResetSafetyTest, ATakenBackupNameIsPassedOverForTheNext) {
    // Set up before the run, because this is what stands in for diskpart when the tool starts it.
    DiskpartDoes();
    // A link, a file and a directory each make creation fail in their own way, and all three must
    // lead on to the next number, so the first free name is -3.
    tool.files[kBackupPath] = {"", FILE_ATTRIBUTE_REPARSE_POINT};
    tool.files[BackupPathNumbered(1)] = {"someone's", FILE_ATTRIBUTE_NORMAL};
    tool.directories.insert(BackupPathNumbered(2));
    EXPECT_EQ(Run(), 18);
    ASSERT_EQ(tool.runs.size(), 1u);
    const std::u16string taken = BackupPathNumbered(3);
    // Looked up in the snapshot from diskpart's start: a backup under a later name has to be
    // complete before the disk is changed, just like one under the first name.
    ASSERT_EQ(tool.runs[0].files.count(taken), 1u);
    EXPECT_EQ(tool.files.at(taken).bytes.size(), 17920u);
    // Neither bytes nor attributes of the taken names may change; for the link this also means
    // that nothing was written through it.
    EXPECT_EQ(tool.files.at(kBackupPath).bytes, "");
    EXPECT_EQ(tool.files.at(kBackupPath).attributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(tool.files.at(BackupPathNumbered(1)).bytes, "someone's");
    const Lines& lines = tool.debugLines;
    // Searched for by content, as its position in the output is not what this test is about.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), u"Table of disk 0 saved to " + taken + u" (17920 bytes)."),
        lines.end());
    ExpectNothingOpen();
}

// After diskpart, whatever it did: what partition 5 and the new partition are, the verdict, and
// the put-back when partition 5 lost its type or attributes.
TEST_F(ResetSafetyTest, CheckAfterDiskpartAndThePutBack) {
    using fixtures::ResetStep;
    // The numbers belong together: 34,080 MiB stay in partition 5 and 465,920 MiB go to the new
    // partition, which makes up the former 500,000 MiB.
    const std::u16string complete =
        u"Reset complete: partition 5 is a recovery partition with attributes 0x8000000000000001, 465920 MiB "
        u"smaller, and the new NTFS volume \"Data\" holds the space it gave.";
    const std::u16string basic = u"type ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
    const std::u16string recovery = u"type de94bba4-06d1-4d40-a16a-bfd50179d6ac";
    const std::u16string putting = u"Putting back partition 5: type de94bba4-06d1-4d40-a16a-bfd50179d6ac, "
                                   u"attributes 0x8000000000000001.";
    // The put-back's diskpart starts 15 s after the reset's ended: this diskpart ends at once.
    const std::u16string waiting =
        u"Waiting 15000 ms before diskpart runs again: diskpart needs 15000 ms between "
        u"two runs, and its last run ended 0 ms ago.";
    // A case names how far diskpart got, whether the second diskpart run succeeds, and the
    // complete output expected after that.
    struct Case {
        const char* what;
        ResetStep steps;
        bool putBackWorks;
        Lines tail; // from diskpart's outcome line on
    };
    // The steps build on each other: retype, shrink, attributes, recovery type, create, format,
    // letter. In the first three partition 5 still lacks its type or attributes, so a put-back
    // follows. From the recovery type on it has both, and the tool only reports what is missing,
    // because the put-back covers partition 5 and does not finish the reset. Size is no reason for
    // a put-back either: after the shrink, partition 5 gets its type back and stays at 34,080 MiB.
    const Case cases[] = {
        {"the whole script",
         fixtures::kAssigned,
         true,
         {u"diskpart successful",
          u"After: partition 5 has " + recovery + u", attributes 0x8000000000000001, 34080 MiB.",
          u"After: new partition 6, 465920 MiB, file system NTFS, label \"Data\".", complete,
          u"after reset"}},
        {"stopped after the retype",
         fixtures::kRetyped,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + basic + u", attributes 0x8000000000000000, 500000 MiB.",
          u"After: no new partition.",
          u"Reset not complete: partition 5 is not a recovery partition; partition 5 does not have "
          u"attributes "
          u"0x8000000000000001; partition 5 is not 465920 MiB smaller; there is no new partition.",
          putting, waiting, u"Put back: diskpart successful",
          u"Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 again, 500000 "
          u"MiB.",
          u"after reset"}},
        {"stopped after the shrink",
         fixtures::kShrunk,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + basic + u", attributes 0x8000000000000000, 34080 MiB.",
          u"After: no new partition.",
          u"Reset not complete: partition 5 is not a recovery partition; partition 5 does not have "
          u"attributes "
          u"0x8000000000000001; there is no new partition.",
          putting, waiting, u"Put back: diskpart successful",
          u"Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 again, 34080 "
          u"MiB.",
          u"after reset"}},
        {"attributes back, type not",
         fixtures::kAttributes,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + basic + u", attributes 0x8000000000000001, 34080 MiB.",
          u"After: no new partition.",
          u"Reset not complete: partition 5 is not a recovery partition; there is no new partition.", putting,
          waiting, u"Put back: diskpart successful",
          u"Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 again, 34080 "
          u"MiB.",
          u"after reset"}},
        {"stopped before the new partition",
         fixtures::kRecoveryType,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + recovery + u", attributes 0x8000000000000001, 34080 MiB.",
          u"After: no new partition.", u"Reset not complete: there is no new partition.", u"after reset"}},
        {"stopped before the format",
         fixtures::kCreated,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + recovery + u", attributes 0x8000000000000001, 34080 MiB.",
          u"After: new partition 6, 465920 MiB, file system none, label unknown (no drive letter).",
          u"Reset not complete: the new partition holds no NTFS volume; the new volume has no drive letter.",
          u"after reset"}},
        {"stopped before the letter",
         fixtures::kFormatted,
         true,
         {u"diskpart error because 4",
          u"After: partition 5 has " + recovery + u", attributes 0x8000000000000001, 34080 MiB.",
          u"After: new partition 6, 465920 MiB, file system NTFS, label unknown (no drive letter).",
          u"Reset not complete: the new volume has no drive letter.", u"after reset"}},
        {"a put-back that fails",
         fixtures::kRetyped,
         false,
         {u"diskpart error because 4",
          u"After: partition 5 has " + basic + u", attributes 0x8000000000000000, 500000 MiB.",
          u"After: no new partition.",
          u"Reset not complete: partition 5 is not a recovery partition; partition 5 does not have "
          u"attributes "
          u"0x8000000000000001; partition 5 is not 465920 MiB smaller; there is no new partition.",
          putting, waiting, u"Put back: diskpart error because 4",
          u"Put back failed: partition 5 has " + basic + u", attributes 0x8000000000000000.",
          u"after reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        // Gives partition 4 a letter and a label of its own. A lookup that took some volume of
        // disk 0 instead of the one on the new partition would then report Windows where Data is
        // expected.
        freshMachine.Mount(0, 4, u'C', {u"Windows", u"NTFS"});
        // The exit code of 4 shows only in runs that stop early; the case that goes through the
        // whole script still expects diskpart to be successful.
        fresh.DiskpartDoes({.resetSteps = c.steps, .resetExit = 4, .putBackWorks = c.putBackWorks});
        EXPECT_EQ(fresh.Run(), 18);
        // The comparison runs to the last line, so a put-back that should not have happened fails
        // here too.
        EXPECT_EQ(From(freshTool.debugLines, c.tail.front()), c.tail);

        // Taken from the expected lines and not stored in the case, so the expected output and the
        // expected number of runs cannot contradict each other.
        const bool putBack = std::find(c.tail.begin(), c.tail.end(), putting) != c.tail.end();
        // Must hold before the second run is indexed below.
        ASSERT_EQ(freshTool.runs.size(), putBack ? 2u : 1u);
        if (putBack) {
            // The second script: the same file rules, partition 5 alone, type then attributes.
            const fake::ProcessRun& run = freshTool.runs[1];
            EXPECT_EQ(run.commandLine, u"diskpart /s " + kRestorePath);
            ASSERT_EQ(run.files.count(kRestorePath), 1u);
            EXPECT_EQ(run.files.at(kRestorePath).bytes, "sel disk 0\r\nsel part 5\r\n"
                                                        "set id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\n"
                                                        "GPT ATTRIBUTES=0x8000000000000001\r\nexit\r\n");
            // 0x86 is 0x80 + 0x04 + 0x02, the Windows values for normal, system and hidden.
            EXPECT_EQ(run.files.at(kRestorePath).attributes, 0x86u);
        }
        // Both scripts have to be gone after the run, whether diskpart succeeded or not, unlike
        // the backup, which stays.
        EXPECT_EQ(freshTool.files.count(kScriptPath), 0u);
        EXPECT_EQ(freshTool.files.count(kRestorePath), 0u);
        // Partitions 1 to 4 are as they were, whatever happened.
        const fake::Drive before = fixtures::ResetPc(500000);
        // Compared with a newly built copy of the starting layout, as the drive itself has been
        // changed by then.
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(freshMachine.drives[0].entries[i].start, before.entries[i].start);
            EXPECT_EQ(freshMachine.drives[0].entries[i].length, before.entries[i].length);
            EXPECT_TRUE(
                platform::SameGuid(freshMachine.drives[0].entries[i].gptType, before.entries[i].gptType));
        }
        EXPECT_TRUE(freshMachine.openHandles.empty());
    }
}

// Each piece of a complete reset that the check can find missing, beyond the steps of the script.
TEST_F(ResetSafetyTest, EachMissingPieceIsNamed) {
    struct Case {
        const char* what;
        std::function<void(fake::FakeDisk&)> diskpart;
        Lines tail; // from the first "After:" line on
    };
    // Leaves the state of a reset in which partition 5 kept its type and attributes and was only
    // shrunk, so no put-back may follow and the verdict depends on the new partition alone. Start,
    // size and label are free so that a case can get one of them wrong.
    const auto shrunkWithNew = [](fake::FakeDisk& m, std::int64_t newStartMiB, std::int64_t newMiB,
                                  const std::u16string& label) {
        fake::Drive& d = m.drives[0];
        // The same 465,920 MiB the real script takes, so the size check passes and does not add a
        // second complaint to the verdict.
        d.entries[4].length -= MiB(465920);
        d.entries.push_back(fake::GptPart(newStartMiB, newMiB, 6, PER::kBasicDataGuid));
        // Without a boot sector at its start the new partition would be reported as holding no
        // file system, and the case would fail on that instead.
        d.bytes[MiB(newStartMiB)] = fixtures::NtfsBootSector(MiB(newMiB));
        // The letter is needed for the label to be known at all; a volume without one is reported
        // with an unknown label.
        m.Mount(0, 6, u'D', {label, u"NTFS"});
    };
    const std::u16string fifth = u"After: partition 5 has type de94bba4-06d1-4d40-a16a-bfd50179d6ac, "
                                 u"attributes 0x8000000000000001, 34080 MiB.";
    // After the shrink partition 5 ends at 101,389 + 34,080 = 135,469 MiB, and the new partition
    // has to start there. The second case puts it at 601,389 MiB, behind the old end of partition
    // 5; the third has the right place and size but another label.
    const Case cases[] = {
        {"partition 5 deleted",
         [](fake::FakeDisk& m) { m.drives[0].entries.pop_back(); },
         {u"After: no partition starts where partition 5 started.", u"After: no new partition.",
          u"Reset not complete: no partition starts where partition 5 started; there is no new partition.",
          u"after reset"}},
        {"the new partition outside the freed space",
         [&](fake::FakeDisk& m) { shrunkWithNew(m, kPartition5 + 500000, 2000, u"Data"); },
         {fifth, u"After: new partition 6, 2000 MiB, file system NTFS, label \"Data\".",
          u"Reset not complete: the new partition does not start where partition 5 now ends.",
          u"after reset"}},
        {"another label",
         [&](fake::FakeDisk& m) { shrunkWithNew(m, kPartition5 + 34080, 465920, u"Daten"); },
         {fifth, u"After: new partition 6, 465920 MiB, file system NTFS, label \"Daten\".",
          u"Reset not complete: the new volume is not labelled \"Data\".", u"after reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        // Makes room for the 2000 MiB partition of the second case: it ends at 603,389 MiB on a
        // disk of 603,393. It has to be done before the run, since the disk's size is part of what
        // the check reads.
        freshMachine.drives[0].diskSize += MiB(2000);
        // Replaces diskpart completely: the script is not looked at, the case changes the disk
        // directly, and the return value of 0 reports success. The verdict must therefore come
        // from reading the disk again, not from the exit code.
        freshTool.program = [&](const fake::ProcessRun&) -> DWORD {
            c.diskpart(freshMachine);
            return 0;
        };
        fresh.Run();
        EXPECT_EQ(From(freshTool.debugLines, c.tail.front()), c.tail);
        // No second run in any of these cases: partition 5 either kept its type and attributes or
        // is no longer there to receive them.
        EXPECT_EQ(freshTool.runs.size(), 1u);
    }
}

// A partition at partition 5's place under another number is never put back by a script that
// selects partition 5.
TEST_F(ResetSafetyTest, NoPutBackWhenPartitionFiveHasAnotherNumber) {
    // The partition keeps its start, so the check after diskpart still finds it, and with its type
    // lost it would qualify for a put-back. Only the changed number stands against that, because
    // the script's selection by number 5 would reach another partition or none.
    tool.program = [this](const fake::ProcessRun&) -> DWORD {
        fake::Partition& p5 = machine.drives[0].entries[4];
        p5.gptType = PER::kBasicDataGuid;
        p5.number = 7;
        return 4;
    };
    EXPECT_EQ(Run(), 18);
    // Guards the index below, which takes the line before the closing one.
    ASSERT_GE(tool.debugLines.size(), 2u);
    EXPECT_EQ(tool.debugLines[tool.debugLines.size() - 2],
              u"Not put back: the partition where partition 5 was is now partition 7.");
    EXPECT_EQ(tool.runs.size(), 1u);
}

// Attributes the script adds are no loss: a recovery partition that had none before the reset is
// not put back once the reset gave it 0x8000000000000001; one whose type went is, to none.
TEST_F(ResetSafetyTest, PutBackRestoresTheAttributesTheCheckSawNotTheScripts) {
    // The two steps are the two sides of the rule: a full reset that added attributes, and a
    // stopped one that lost the type.
    for (const fixtures::ResetStep steps : {fixtures::kAssigned, fixtures::kRetyped}) {
        SCOPED_TRACE(steps);
        fixtures::FakePc fresh;
        fake::FakeDisk& freshMachine = fresh.machine;
        fake::FakeTool& freshTool = fresh.tool;
        // Set before the run, so that zero is the value the check sees and remembers. The check
        // asks only for type and size, so the run still goes ahead.
        freshMachine.drives[0].entries[4].attributes = 0;
        fresh.DiskpartDoes({.resetSteps = steps, .resetExit = 4, .putBackWorks = true});
        fresh.Run();
        if (steps == fixtures::kAssigned) {
            // Zero became 0x8000000000000001, which differs from what the check saw and is still
            // not undone, as this is what a complete reset is meant to leave.
            EXPECT_EQ(freshTool.runs.size(), 1u);
            EXPECT_EQ(freshMachine.drives[0].entries[4].attributes, 0x8000000000000001ull);
        } else {
            ASSERT_EQ(freshTool.runs.size(), 2u);
            // The second script writes zero, the value from before the reset, and not the constant
            // of the first script.
            EXPECT_NE(
                freshTool.runs[1].files.at(kRestorePath).bytes.find("GPT ATTRIBUTES=0x0000000000000000\r\n"),
                std::string::npos);
            EXPECT_EQ(freshMachine.drives[0].entries[4].attributes, 0u);
            EXPECT_TRUE(
                platform::SameGuid(freshMachine.drives[0].entries[4].gptType, PER::kMsftRecoveryGuid));
        }
    }
}

// Calls the script builder directly, so its exact text is pinned without a run around it; the CRLF
// line ends are part of it.
TEST_F(ResetSafetyTest, PutBackScriptCarriesTheAttributesTheCheckSaw) {
    EXPECT_EQ(app::PutBackScript(0x8000000000000001ull),
              "sel disk 0\r\nsel part 5\r\nset id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\n"
              "GPT ATTRIBUTES=0x8000000000000001\r\nexit\r\n");
    // The first three lines take 12 + 12 + 45 = 69 characters, and the fourth is 35 long with its
    // line end. Zero must be written with all 16 digits.
    EXPECT_EQ(app::PutBackScript(0).substr(69, 35), "GPT ATTRIBUTES=0x0000000000000000\r\n");
}

// Rebuilds the log text expected for one run from its debug lines: a header with the time, the
// lines as UTF-8, and a closing line with the exit code. It is compared byte for byte with the log
// file.
std::string Block(const Lines& lines) {
    std::string text = "== 2026-12-16T06:30:05Z VkDrumlin run\n";
    for (const std::u16string& line : lines) {
        text += platform::ToUtf8(line);
        // A line that already ends in a newline does not get another one. Looking at the last
        // character is valid even for an empty line, since the header is always in front.
        if (text.back() != '\n') {
            text += '\n';
        }
    }
    return text + "== exit code 18\n";
}

// Only a run past Yes, where the tool may change the disk, is on record: a run declined or answered
// No leaves no file, and the next block follows the last one whole.
TEST_F(ResetSafetyTest, LogHoldsTheRunsPastYes) {
    // Three runs on the same PC: No, then Yes, then one that is declined. Only the middle one may
    // leave anything in the log.
    tool.messageBoxAnswer = IDNO;
    EXPECT_EQ(Run(), 18);
    EXPECT_TRUE(tool.files.empty());
    EXPECT_TRUE(tool.directories.empty());
    // The debug lines of all runs collect in one list, so this marks where the second run begins.
    const std::size_t firstLines = tool.debugLines.size();
    tool.messageBoxAnswer = IDYES;
    DiskpartDoes();
    EXPECT_EQ(Run(), 18);
    const Lines second(tool.debugLines.begin() + static_cast<std::ptrdiff_t>(firstLines),
                       tool.debugLines.end());
    ASSERT_EQ(second.back(), u"after reset");
    tool.messageBoxAnswer = IDNO;
    // The second run left partition 5 with 34,080 MiB, which is below the 50 GB (51,200 MiB) the
    // check wants, so no question is reached.
    EXPECT_EQ(Run(), 18); // partition 5 is now too small: declined

    ASSERT_EQ(tool.files.count(kLogPath), 1u);
    // Equality with the one block also shows that the first and third run added nothing before or
    // after it.
    EXPECT_EQ(tool.files.at(kLogPath).bytes, Block(second));
    EXPECT_EQ(tool.files.at(kLogPath).attributes,
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_EQ(tool.directories.count(u"C:\\Windows\\Logs"), 1u);
    // What led to diskpart is on record before it starts, from the run's first line.
    ASSERT_EQ(tool.runs.size(), 1u);
    // The log as it was when diskpart started, so that the record of what led there would survive
    // a machine that stops during the reset.
    const std::string before = tool.runs[0].files.at(kLogPath).bytes;
    // Searching backwards from position 0 can only match at the very beginning, so this tests for
    // a prefix.
    EXPECT_EQ(before.rfind("== 2026-12-16T06:30:05Z VkDrumlin run\nDevice Type = 3", 0), 0u);
    EXPECT_NE(before.find(platform::ToUtf8(kBackupLine) + "\n"), std::string::npos);
    // The outcome is not known at this point and may therefore not be in the log yet.
    EXPECT_EQ(before.find("diskpart successful"), std::string::npos);
}

// A full disk never cuts a line, joins two, or leaves a block without its header or its end: a
// block begins only with room kept for all of it, every append is whole lines and lands whole or
// not at all, and a block that could not begin is tried again, header first, at the next append.
TEST_F(ResetSafetyTest, LogOnAFullDiskHoldsWholeBlocksOrNone) {
    // The first run has unlimited space and gives the reference: the full log text and the debug
    // lines that every run with less space must repeat.
    DiskpartDoes();
    EXPECT_EQ(Run(), 18);
    const std::string whole = tool.files.at(kLogPath).bytes;
    const Lines lines = tool.debugLines;
    // The space that is enough in any case: the block itself plus the reserve that has to be free
    // before a block is begun.
    const std::size_t room = whole.size() + app::kLogBlockReserveBytes;
    // The values go from no space at all to more than enough, with the block's own size, the
    // reserve and both sides of the limit in between.
    for (std::size_t space : {std::size_t(0), std::size_t(100), whole.size(),
                              std::size_t(app::kLogBlockReserveBytes), room - 1, room, room + 1000}) {
        SCOPED_TRACE(space);
        fixtures::FakePc fresh;
        fake::FakeTool& freshTool = fresh.tool;
        fresh.DiskpartDoes();
        freshTool.appendSpace = space;
        fresh.Run();
        EXPECT_EQ(freshTool.debugLines, lines); // the run itself is the same
        // A log that was never created counts as an empty one.
        const auto log = freshTool.files.find(kLogPath);
        const std::string text = log == freshTool.files.end() ? "" : log->second.bytes;
        // Below the limit either result is allowed, a whole block or none; what may not appear is
        // a part of one. From the limit on, the block has to be there.
        EXPECT_TRUE(text.empty() || text == whole) << text;
        if (space >= room) {
            EXPECT_EQ(text, whole);
        }
    }
    // Room that comes back before the run ends: the block begins then, from its first line.
    fixtures::FakePc fresh;
    fake::FakeDisk& freshMachine = fresh.machine;
    fake::FakeTool& freshTool = fresh.tool;
    // No space until diskpart starts, so what was logged up to then could not be written at first.
    freshTool.appendSpace = 0;
    // The space comes back from inside the fake diskpart, in the middle of the run, and the call
    // is then passed on so that the disk changes as usual.
    freshTool.program = [&](const fake::ProcessRun& run) -> DWORD {
        freshTool.appendSpace = room;
        return fixtures::FakeDiskpart{&freshMachine}(run);
    };
    fresh.Run();
    // The text is identical to the reference, so lines from before the space came back were kept
    // and written after the header, in their order.
    EXPECT_EQ(freshTool.files.at(kLogPath).bytes, whole);
}

TEST_F(ResetSafetyTest, LogAboveOneMebibyteBecomesTheOldLogOnce) {
    // Both sides of the limit: a log of exactly the limit is still appended to, one byte more
    // makes it the old log.
    for (std::size_t size : {std::size_t(app::kLogRotateBytes), std::size_t(app::kLogRotateBytes + 1)}) {
        SCOPED_TRACE(size);
        // Only the tool side is new for each pass; the machine is the fixture's, and as no fake
        // diskpart is installed its disk keeps its layout, so the second pass gets as far as the
        // first.
        fake::FakeTool freshTool;
        platform::ScopedToolApi use(freshTool);
        freshTool.messageBoxAnswer = IDYES;
        freshTool.files[kLogPath] = {std::string(size, 'x'), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
        // An old log is already there, which shows that moving replaces it: only one older log is
        // kept.
        freshTool.files[kLogPath + u".1"] = {"older", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
        theApp.InitInstance();
        PER::DriveManager::Release();
        const std::string block = Block(freshTool.debugLines);
        if (size > app::kLogRotateBytes) {
            EXPECT_EQ(freshTool.files.at(kLogPath + u".1").bytes, std::string(size, 'x'));
            EXPECT_EQ(freshTool.files.at(kLogPath).bytes, block);
        } else {
            // At exactly the limit the old log stays untouched and the new block follows the
            // existing bytes directly.
            EXPECT_EQ(freshTool.files.at(kLogPath + u".1").bytes, "older");
            EXPECT_EQ(freshTool.files.at(kLogPath).bytes, std::string(size, 'x') + block);
        }
    }
}

// A log that cannot be written changes nothing of the run: same lines, same runs, same exit code.
TEST_F(ResetSafetyTest, UnwritableLogLeavesTheRunAsItIs) {
    // Makes one run with the given disturbance and hands back what must not depend on the log:
    // lines, number of diskpart runs and exit code. It has a PC of its own each time, so the runs
    // can be compared.
    const auto run = [](const std::function<void(fake::FakeTool&)>& set, Lines& lines, std::size_t& runs) {
        fixtures::FakePc fresh;
        fake::FakeTool& freshTool = fresh.tool;
        // A reset that stops after the retype brings a second diskpart run for the put-back, so
        // the log is disturbed along the longer path.
        fresh.DiskpartDoes({.resetSteps = fixtures::kRetyped, .resetExit = 4, .putBackWorks = true});
        set(freshTool);
        const int code = fresh.Run();
        lines = freshTool.debugLines;
        runs = freshTool.runs.size();
        const auto log = freshTool.files.find(kLogPath);
        // Applies where the case made the log a link: its bytes have to stay empty, as anything in
        // them would have been written through it.
        if (log != freshTool.files.end() && (log->second.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            EXPECT_EQ(log->second.bytes, "") << "written through a link";
        }
        return code;
    };
    Lines expected;
    std::size_t expectedRuns = 0;
    // The undisturbed run sets the standard. It is asserted, because comparing the cases with a
    // run that had itself gone wrong would prove nothing.
    ASSERT_EQ(run([](fake::FakeTool&) {}, expected, expectedRuns), 18);
    ASSERT_EQ(expectedRuns, 2u);
    struct Case {
        const char* what;
        std::function<void(fake::FakeTool&)> set;
    };
    const Case cases[] = {
        {"appending fails", [](fake::FakeTool& t) { t.appendFails = true; }},
        {"the log is a link",
         [](fake::FakeTool& t) {
             t.files[kLogPath] = {"", FILE_ATTRIBUTE_REPARSE_POINT};
         }},
        {"no Logs folder can be made",
         [](fake::FakeTool& t) {
             // Both settings together: with no folder there is also no place to append to.
             t.createDirectoryFails = true;
             t.appendFails = true;
         }},
        {"the old log cannot be moved",
         [](fake::FakeTool& t) {
             // One byte above the limit, so the tool has to try the move, which then fails.
             t.files[kLogPath] = {std::string(app::kLogRotateBytes + 1, 'x'), FILE_ATTRIBUTE_NORMAL};
             t.moveFails = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines lines;
        std::size_t runs = 0;
        EXPECT_EQ(run(c.set, lines, runs), 18);
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(runs, expectedRuns);
    }
}

TEST_F(ResetSafetyTest, FirstDriveWithExactlyFourRowsAsksNothing) {
    fake::Drive& d = machine.drives[0];
    // Partition 5 is the fifth and last entry, so shortening the list to four removes exactly that
    // one.
    d.entries.resize(4);
    // 101,389 MiB is the end of partition 4. With a larger disk the free space behind it would
    // count as a fifth row.
    d.diskSize = MiB(101389); // no gap after partition 4: four rows
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines, (Lines{u"Device Type = 3 (3 = HDD), \nStyle = 1 (0-MBR, 1-GPT, 2-RAW",
                                      u"Disk 0 has less than 5 partition, need to modify."}));
    EXPECT_TRUE(tool.messageBoxes.empty());
    EXPECT_TRUE(tool.runs.empty());
}

TEST_F(ResetSafetyTest, RawFirstDriveGoesThroughTheWholeFlow) {
    // Only the style changes, yet it is enough: the drive is treated as having fewer than five
    // partitions and the run ends before any question.
    machine.drives[0].style = PARTITION_STYLE_RAW;
    EXPECT_EQ(Run(), 18);
    EXPECT_EQ(tool.debugLines, (Lines{u"Device Type = 3 (3 = HDD), \nStyle = 2 (0-MBR, 1-GPT, 2-RAW",
                                      u"Disk 0 has less than 5 partition, need to modify."}));
    EXPECT_TRUE(tool.messageBoxes.empty());
    // A declined run still goes through the ordinary ending, with one pause and one quit call that
    // carries the same code Run returns.
    EXPECT_EQ(tool.sleeps, std::vector<DWORD>{500});
    EXPECT_EQ(tool.quitCodes, std::vector<int>{18});
    EXPECT_TRUE(tool.files.empty()); // declined: no log
    ExpectNothingOpen();
}

// A drive that always wants a larger layout buffer is a failed read at a bound, not an endless one.
TEST_F(ResetSafetyTest, LayoutThatIsNeverSatisfiedCountsAsAFailedRead) {
    // The fake drive keeps reporting that the buffer is too small for more calls than a run could
    // make, so only a limit in the tool itself ends the loop.
    machine.drives[0].extraInsufficient = INT_MAX;
    EXPECT_EQ(Run(), 18);
    // Needed before the maximum is taken, which has no element to point to in an empty list.
    ASSERT_FALSE(machine.layoutBufferSizes.empty());
    const DWORD largest =
        *std::max_element(machine.layoutBufferSizes.begin(), machine.layoutBufferSizes.end());
    EXPECT_LE(largest, 1024u * 1024u);
    // The last buffer must be within 4 * 144 = 576 bytes of the 1,048,576 limit, so above
    // 1,048,000. Giving up much earlier would pass the check before this one but fail here.
    EXPECT_GT(largest + 4 * 144, 1024u * 1024u); // it went up to the bound
    // A layout that could not be read ends like a disk with too few partitions: declined, with no
    // question asked.
    EXPECT_EQ(tool.debugLines.back(), u"Disk 0 has less than 5 partition, need to modify.");
    EXPECT_TRUE(tool.messageBoxes.empty());
}

} // namespace
