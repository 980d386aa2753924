// diskpart for Linux at work on disk images: script mode, the focus, Windows' partition numbers,
// what each command does to the table and the volumes, and that a failing command changes nothing.
#include "diskpart_images.h"

#include "app/DiskpartScript.h"
#include "platform/posix/UniqueFd.h"
#include "tools/diskpart/Session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using images::GptEntry;
using images::kMiB;
using images::kSector;
using images::Part;
using platform::posix::UniqueFd;

constexpr std::uint64_t kSectorsPerMiB = kMiB / kSector;
// The type GUIDs are in upper case because they are compared as plain text with what SgdiskInfo
// reports, although the scripts may write them in either case.
constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

using Result = images::ScriptRun;
using images::RunSession;

// The image as disk 0, its journal kept in the image's own folder (the test's).
diskpart::Config DrivesOnly(const std::string& image) {
    // The path needs a slash. For "/tmp/t/pc.img" the run directory becomes "/tmp/t"; without a
    // slash rfind finds nothing and the whole name would be taken as the directory.
    diskpart::Config config;
    config.drives = {image};
    config.runDir = image.substr(0, image.rfind('/'));
    return config;
}

// A small PC: recovery, EFI system, reserved, Windows (NTFS), and a basic data partition with NTFS
// that fills the rest of the 400 MiB disk.
std::vector<Part> SmallPc() {
    // Start and size are in MiB, and size 0 takes what is left. Each partition begins where the
    // one before it ends (1 + 20 = 21, 21 + 20 = 41, 41 + 16 = 57, 57 + 100 = 157), so there is no
    // room for another one. The tests rely on this and on the order, since they address the
    // partitions as 1 to 5.
    return {
        {1, 20, "2700"},
        {21, 20, "ef00"},
        {41, 16, "0c01"},
        {57, 100, "0700", "ntfs", "Windows"},
        {157, 0, "0700", "ntfs", "Tail"},
    };
}
constexpr std::uint64_t kSmallPcBytes = 400 * kMiB;

class DiskpartRun : public images::ImageTest {};

// What is taken away from the configuration before a row runs. The loop-control path is made to
// point nowhere, or the tool search is limited to a folder without tools, so these failures can be
// provoked on a machine that has both.
enum class Setting { kPlain, kNoLoopDevice, kNoNtfsTools };

// One script that has to fail. The text in says needs to appear only somewhere in the output, and
// the last two members have defaults so that ordinary rows can omit them.
struct FailureCase {
    const char* script;
    int code;
    const char* says;
    Setting setting = Setting::kPlain;
    bool needsLoop = false; // the command gets as far as the volume before it fails
};

// All rows share one image, which is made once. Each row therefore depends on the earlier ones
// having changed nothing, and a row that does alter the image makes the later comparisons fail as
// well. When several rows fail, look at the first.
TEST_F(DiskpartRun, AFailingCommandEndsTheRunAndChangesNothing) {
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, SmallPc()));
    const std::string before = images::DataOf(image);
    // The two oversized shrinks fail at different depths. Partition 5 starts at 157 MiB of 400 and
    // loses a little to the backup table, so it is just under 243 MiB. A request for 243 exceeds
    // the partition itself and needs no look at the volume. A request for 242 would leave less
    // than 1 MiB, which the NTFS volume cannot shrink to, and finding that out takes a loop
    // device.
    const FailureCase cases[] = {
        {"sel disk 1", diskpart::kExitBadParameters, "The disk you specified is not valid."},
        {"sel disk 0\nsel part 6", diskpart::kExitBadParameters, "The partition you specified is not valid."},
        // The run stops at the failure: the attribute change after it never happens.
        {"sel disk 0\nsel part 9\nsel part 1\ngpt attributes=0x1", diskpart::kExitBadParameters, "not valid"},
        {"sel part 1", diskpart::kExitSyntax, "There is no disk selected"},
        {"sel disk 0\ngpt attributes=0x1", diskpart::kExitSyntax, "There is no partition selected."},
        {"sel disk 0\nassign", diskpart::kExitSyntax, "There is no volume selected."},
        {"sel disk 0\nformat quick fs=ntfs", diskpart::kExitSyntax, "There is no volume selected."},
        // A failed selection drops the focus it had.
        {"sel disk 0\nsel part 1\nsel disk 7 noerr\ngpt attributes=0x1", diskpart::kExitSyntax,
         "There is no partition selected."},
        // ... however it fails: a malformed number too.
        {"sel disk 0\nsel part 1\nsel disk x noerr\ngpt attributes=0x1", diskpart::kExitSyntax,
         "There is no partition selected."},
        {"sel disk 0\nsel part 1\nsel part five noerr\ngpt attributes=0x1", diskpart::kExitSyntax,
         "There is no partition selected."},
        {"list disk", diskpart::kExitSyntax, "not recognized"},
        {"sel disk 0\nsel part 1\nlist noerr\ngpt attributes=0x1", diskpart::kExitSyntax, "not recognized"},
        {"sel disk 0\nsel part 1\nset id=07", diskpart::kExitBadParameters, "a GPT disk takes a GUID"},
        {"sel disk 0\nsel part 3\nset id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", diskpart::kExitSyntax,
         "Microsoft Reserved"},
        {"sel disk 0\nsel part 1\nshrink desired=1", diskpart::kExitSyntax, "cannot be shrunk"},
        {"sel disk 0\nsel part 2\nshrink desired=1", diskpart::kExitSyntax, "cannot be shrunk"},
        {"sel disk 0\nsel part 5\nshrink desired=243", diskpart::kExitServiceFailed,
         "shrink size is too big"},
        {"sel disk 0\ncreate partition primary", diskpart::kExitServiceFailed,
         "not enough usable free space"},
        {"sel disk 0\nsel part 5\nshrink desired=242", diskpart::kExitServiceFailed, "shrink size is too big",
         Setting::kPlain, true},
        {"sel disk 0\nsel part 5\nshrink desired=10", diskpart::kExitServiceFailed, "No loop device",
         Setting::kNoLoopDevice},
        {"sel disk 0\nsel part 4\nformat quick fs=ntfs label=\"X\"", diskpart::kExitServiceFailed,
         "No loop device", Setting::kNoLoopDevice},
        {"sel disk 0\nsel part 5\nshrink desired=10", diskpart::kExitServiceFailed,
         "ntfsresize (ntfs-3g) was not found", Setting::kNoNtfsTools, true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.script);
        if (c.needsLoop && !images::LoopDevicesUsable()) {
            // The row is passed over by hand because GTEST_SKIP would return from the whole test
            // and lose the rows that work without root.
            std::cout << "[  SKIPPED ] needs loop devices (root): " << c.script << "\n";
            continue;
        }
        // The configuration is built anew for each row, so a setting that one row takes away is
        // back for the next.
        diskpart::Config config = DrivesOnly(image);
        if (c.setting == Setting::kNoLoopDevice) {
            config.loopControl = Path("no-such-dir/loop-control");
        } else if (c.setting == Setting::kNoNtfsTools) {
            // The test's own folder holds the image but no ntfsresize, so the search for the tool
            // comes up empty.
            config.toolDirs = {dir_};
        }
        Result r = RunSession(c.script, config);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // The closing message belongs to a run that reached its end, so it must be absent after
        // each of these failures.
        EXPECT_EQ(r.out.find("Leaving DiskPart..."), std::string::npos) << r.out;
        // The comparison is wrapped in EXPECT_TRUE so that a failure prints the short message and
        // not the contents of two disk images.
        EXPECT_TRUE(images::DataOf(image) == before) << "the image changed";
        EXPECT_TRUE(images::LoopsLeftOf(image).empty());
    }
}

TEST_F(DiskpartRun, CommandsRunInOrderAndNoerrLetsTheScriptGoOn) {
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, SmallPc()));
    // Partition 1 is a recovery partition, which cannot be shrunk, so the fourth line fails under
    // noerr. Unlike a failed selection, this failure keeps the focus: the attributes on the next
    // line still go to partition 1 without selecting it again.
    Result r = RunSession("rem a comment\r\n"
                          "SEL DISK 0\r\n"
                          "sel part 1\r\n"
                          "shrink desired=1 noerr\r\n"
                          "gpt attributes=0x4000000000000001\r\n"
                          "exit\r\n"
                          "gpt attributes=0x1\r\n",
                          DrivesOnly(image));
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_NE(r.out.find("cannot be shrunk"), std::string::npos) << r.out;
    // The command after the forgiven failure ran; the one after exit did not.
    EXPECT_EQ(images::SgdiskInfo(image, 1).attributes, "4000000000000001");
    // Setting the attributes rewrites the entry, and its type must come through that unchanged.
    EXPECT_EQ(images::SgdiskInfo(image, 1).type, kRecovery);
    EXPECT_NE(r.out.find("Leaving DiskPart..."), std::string::npos);
}

TEST_F(DiskpartRun, SetIdAndGptAttributesChangeTheSelectedPartitionOnly) {
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, SmallPc()));
    std::vector<GptEntry> before;
    // The state of all five partitions is recorded first. Partition i is at index i - 1, so
    // before[4] is the one the script changes and the others must come out as they went in.
    for (int i = 1; i <= 5; ++i) {
        before.push_back(images::SgdiskInfo(image, i));
    }
    Result r = RunSession("sel disk 0\nsel part 5\nset id={DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}\n"
                          "GPT ATTRIBUTES=0x8000000000000001\n",
                          DrivesOnly(image));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out;
    GptEntry after = images::SgdiskInfo(image, 5);
    EXPECT_EQ(after.type, kRecovery);
    EXPECT_EQ(after.attributes, "8000000000000001");
    // Type and attributes are edited in place. The partition must not move or change its size, or
    // its volume would no longer match it.
    EXPECT_EQ(after.first, before[4].first);
    EXPECT_EQ(after.sectors, before[4].sectors);
    for (int i = 1; i <= 4; ++i) {
        GptEntry other = images::SgdiskInfo(image, i);
        EXPECT_EQ(other.type, before[i - 1].type) << i;
        EXPECT_EQ(other.attributes, before[i - 1].attributes) << i;
    }
}

TEST_F(DiskpartRun, PartitionNumbersAreWindowsNumbers) {
    // GPT: entry 3 unused, so Windows' partition 3 is entry 4.
    std::string gpt = Path("gpt.img");
    // The last value of each row is the entry in the table. Windows' number counts only the
    // entries in use, so entries 1, 2 and 4 are partitions 1, 2 and 3.
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(
        gpt, 100 * kMiB,
        {{1, 10, "0700", "", "", 1}, {11, 10, "0700", "", "", 2}, {31, 10, "0700", "", "", 4}}));
    Result r = RunSession("sel disk 0\nsel part 3\ngpt attributes=0x8000000000000000", DrivesOnly(gpt));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_EQ(images::SgdiskInfo(gpt, 4).attributes, "8000000000000000");
    // Entry 2 is the neighbour that a wrong count would hit. Number 4 is refused further down
    // because only three partitions exist, even though an entry 4 does.
    EXPECT_EQ(images::SgdiskInfo(gpt, 2).attributes, "0000000000000000");
    EXPECT_EQ(RunSession("sel disk 0\nsel part 4", DrivesOnly(gpt)).code, diskpart::kExitBadParameters);

    // MBR: two primaries, an extended partition (no number), two logicals (Linux's 5 and 6).
    std::string mbr = Path("mbr.img");
    // The extended partition is skipped in the count: the primaries are 1 and 2, and the logical
    // partitions that Linux calls 5 and 6 become 3 and 4.
    ASSERT_NO_FATAL_FAILURE(images::MakeMbr(
        mbr, 100 * kMiB,
        {{1, 10, "7"}, {11, 10, "c"}, {21, 60, "5"}, {22, 10, "7", "", "", 5}, {33, 10, "83", "", "", 6}}));
    // The two logical partitions get different types, so a mix-up between them would show. The
    // extended partition keeping type 5 proves that number 3 did not mean it, and "b" is the
    // reported form of 0b, without the leading zero.
    r = RunSession("sel disk 0\nsel part 4\nset id=0b\nsel part 3\nset id=27", DrivesOnly(mbr));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_EQ(images::MbrType(mbr, 6), "b");
    EXPECT_EQ(images::MbrType(mbr, 5), "27");
    EXPECT_EQ(images::MbrType(mbr, 3), "5");
    EXPECT_EQ(images::MbrType(mbr, 2), "c");
    EXPECT_EQ(RunSession("sel disk 0\nsel part 5", DrivesOnly(mbr)).code, diskpart::kExitBadParameters);
    // An MBR disk has neither GPT types nor GPT attributes.
    EXPECT_EQ(
        RunSession("sel disk 0\nsel part 1\nset id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", DrivesOnly(mbr))
            .code,
        diskpart::kExitBadParameters);
    // The exit codes differ on purpose. For set id the command fits an MBR disk and only the GUID
    // is unusable as its value, whereas the gpt command as a whole does not apply to such a disk.
    EXPECT_EQ(RunSession("sel disk 0\nsel part 1\ngpt attributes=0x1", DrivesOnly(mbr)).code,
              diskpart::kExitSyntax);
}

TEST_F(DiskpartRun, CreatePrimaryFillsTheLargestFreeExtentAndTakesTheFocus) {
    // Free: 20 MiB after entry 1, 89 MiB after entry 2 (the largest), under 10 MiB at the end.
    std::string image = Path("gaps.img");
    // In MiB, the partitions cover 1 to 21, 41 to 61 and 150 to 190. That leaves gaps of 41 - 21 =
    // 20 and 150 - 61 = 89, and the last 10 are cut short by the backup table. The largest gap is
    // not the first, so a first-fit choice would fail here.
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(
        image, 200 * kMiB,
        {{1, 20, "0700", "", "", 1}, {41, 20, "0700", "", "", 2}, {150, 40, "0700", "", "", 4}}));
    GptEntry fourth = images::SgdiskInfo(image, 4);
    // No partition is selected between the two commands. The attributes can reach the new
    // partition only if create partition has moved the focus to it.
    Result r = RunSession("sel disk 0\ncreate partition primary\ngpt attributes=0x8000000000000000",
                          DrivesOnly(image));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out;
    // The first unused entry, 3, is Windows' partition 3 and has the focus.
    GptEntry created = images::SgdiskInfo(image, 3);
    ASSERT_TRUE(created.exists);
    EXPECT_EQ(created.type, kBasicData);
    EXPECT_EQ(created.first, 61 * kSectorsPerMiB);
    EXPECT_EQ(created.sectors, 89 * kSectorsPerMiB);
    EXPECT_EQ(created.attributes, "8000000000000000");
    // The single quotes are part of the text that is compared, not of the partition's name.
    EXPECT_EQ(created.name, "'Basic data partition'");
    // Entry 4 was Windows' partition 3 until now and becomes partition 4, because the new entry
    // before it is counted. Only its number may change, so its start and attributes are compared
    // with the earlier ones.
    GptEntry fourthAfter = images::SgdiskInfo(image, 4);
    EXPECT_EQ(fourthAfter.first, fourth.first);
    EXPECT_EQ(fourthAfter.attributes, fourth.attributes);
}

TEST_F(DiskpartRun, MbrPrimaryIsType06UntilFormattedWithNtfs) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    std::string image = Path("mbr.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeMbr(image, 100 * kMiB, {{1, 20, "7"}}));
    Result r = RunSession("sel disk 0\ncreate partition primary", DrivesOnly(image));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_EQ(images::MbrType(image, 2), "6");
    // The second run starts without a focus and has to select the disk and the partition again.
    // The type going from 6 to 7 shows that format also updates the partition table, not just the
    // volume.
    r = RunSession("sel disk 0\nsel part 2\nformat quick fs=ntfs label=\"Neu\"", DrivesOnly(image));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out << r.diag;
    EXPECT_EQ(images::MbrType(image, 2), "7");
    // The new partition starts at 21 MiB and runs to the last whole MiB of the disk.
    std::map<std::string, std::string> probe = images::BlkidRange(image, 21 * kMiB, 79 * kMiB);
    EXPECT_EQ(probe["TYPE"], "ntfs");
    EXPECT_EQ(probe["LABEL"], "Neu");
    // Offset 0x1C of an NTFS boot sector holds the number of sectors in front of the volume. It
    // has to equal the start of the partition on the disk, here 21 MiB, and not 0 as if the volume
    // began the disk.
    EXPECT_EQ(images::ReadU32(image, 21 * kMiB + 0x1C), 21 * kSectorsPerMiB) << "hidden sectors";
    EXPECT_TRUE(images::LoopsLeftOf(image).empty());
}

TEST_F(DiskpartRun, ShrinkGivesExactlyTheAmountAndKeepsTheStart) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    std::vector<Part> parts = SmallPc();
    // Index 3 is partition 4. Without a file system there is no volume to resize first, so this
    // run covers both kinds of shrink: partition 5 with NTFS and partition 4 without.
    parts[3].fs.clear(); // partition 4 without a file system: only the partition shrinks
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, parts));
    GptEntry fourth = images::SgdiskInfo(image, 4);
    GptEntry fifth = images::SgdiskInfo(image, 5);
    Result r = RunSession("sel disk 0\nsel part 5\nshrink desired=100\nsel part 4\nshrink desired=30",
                          DrivesOnly(image));
    ASSERT_EQ(r.code, diskpart::kExitOk) << r.out << r.diag;
    EXPECT_NE(r.out.find("DiskPart successfully shrunk the volume by: 100 MB"), std::string::npos) << r.out;

    GptEntry shrunk = images::SgdiskInfo(image, 5);
    // Space is given up at the end only. A changed start would cut off the beginning of the
    // volume.
    EXPECT_EQ(shrunk.first, fifth.first);
    EXPECT_EQ(shrunk.sectors, fifth.sectors - 100 * kSectorsPerMiB);
    images::NtfsCheck ntfs = images::NtfsInfo(image, shrunk.first * kSector, shrunk.sectors * kSector);
    EXPECT_EQ(ntfs.exitCode, 0) << ntfs.output;
    // A size of 0 would satisfy the upper bound on the next line, so it is ruled out first. The
    // volume must not reach past the smaller partition, but may stop up to 64 KiB short of its
    // end, which leaves room for rounding to whole clusters.
    EXPECT_GT(ntfs.volumeBytes, 0u);
    EXPECT_LE(ntfs.volumeBytes, shrunk.sectors * kSector);
    EXPECT_GE(ntfs.volumeBytes, shrunk.sectors * kSector - 64 * 1024);

    GptEntry shrunkFourth = images::SgdiskInfo(image, 4);
    EXPECT_EQ(shrunkFourth.first, fourth.first);
    EXPECT_EQ(shrunkFourth.sectors, fourth.sectors - 30 * kSectorsPerMiB);
    EXPECT_TRUE(images::LoopsLeftOf(image).empty());
}

TEST_F(DiskpartRun, AFailedTableWriteGrowsTheVolumeBack) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, SmallPc()));
    GptEntry fifth = images::SgdiskInfo(image, 5);
    images::NtfsCheck original = images::NtfsInfo(image, fifth.first * kSector, fifth.sectors * kSector);
    ASSERT_EQ(original.exitCode, 0) << original.output;

    diskpart::Config config = DrivesOnly(image);
    bool asked = false;
    // The hook runs when the volume has already been shrunk and the table is about to be written;
    // returning false makes that write fail. This is the dangerous moment, as volume and partition
    // then disagree until the volume is grown again.
    config.beforeShrinkWrite = [&asked] {
        asked = true;
        return false;
    };
    Result r = RunSession("sel disk 0\nsel part 5\nshrink desired=100", config);
    // Without this check, a run that failed before touching the volume would look much like one
    // that restored it.
    EXPECT_TRUE(asked);
    EXPECT_EQ(r.code, diskpart::kExitServiceFailed) << r.out;
    EXPECT_NE(r.out.find("grown back"), std::string::npos) << r.out << r.diag;

    GptEntry after = images::SgdiskInfo(image, 5);
    EXPECT_EQ(after.first, fifth.first);
    EXPECT_EQ(after.sectors, fifth.sectors);
    images::NtfsCheck grown = images::NtfsInfo(image, fifth.first * kSector, fifth.sectors * kSector);
    EXPECT_EQ(grown.exitCode, 0) << grown.output;
    // The size of the volume is compared rather than the bytes of the image, because ntfsresize
    // writes to the volume when it shrinks it and again when it grows it.
    EXPECT_EQ(grown.volumeBytes, original.volumeBytes);
    EXPECT_TRUE(images::LoopsLeftOf(image).empty());
}

// The programs, as the reset tool runs them.
class DiskpartProgram : public images::ImageTest {
  protected:
    static std::string Program(const char* name) { return std::string(DRUMLIN_BIN_DIR) + "/" + name; }

    // The disk and the run directory reach the program through the environment, as it has no
    // arguments for them. The last argument is its standard input, which is empty here.
    diskpart::ProcessResult RunDiskpart(const std::vector<std::string>& args, const std::string& drives) {
        return diskpart::RunProgram(Program("diskpart"), args,
                                    {"DRUMLIN_DRIVES=" + drives, "DRUMLIN_RUNDIR=" + dir_}, "");
    }

    // The script file as the tool leaves it: the 342 bytes, in a folder whose name has a space.
    std::string WriteResetScript() {
        std::string folder = Path("Windows dir");
        // These checks are EXPECT and not ASSERT because a function that returns a value cannot
        // use the fatal kind. O_EXCL below makes a second call in the same test fail rather than
        // overwrite the script.
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string path = folder + "/VkScript.txt";
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_EQ(write(fd.Get(), app::kResetScript.data(), app::kResetScript.size()),
                  static_cast<ssize_t>(app::kResetScript.size()));
        return path;
    }
};

TEST_F(DiskpartProgram, CommandLineAndScriptFileFailures) {
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kSmallPcBytes, SmallPc()));
    std::string unknown = Path("unknown.txt");
    {
        UniqueFd fd(open(unknown.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(write(fd.Get(), "list disk\r\n", 11), 11);
    }
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Three kinds of failure are kept apart: a wrong command line, a script that cannot be read
    // (missing, or a directory) and a script with an error in it. The "/S" row ends in a syntax
    // error from "list disk", which proves that the capital letter was accepted and the file was
    // read.
    const Case cases[] = {
        {{}, diskpart::kExitBadParameters},
        {{"/s"}, diskpart::kExitBadParameters},
        {{"/x", unknown}, diskpart::kExitBadParameters},
        {{"/s", Path("missing.txt")}, diskpart::kExitScriptUnreadable},
        {{"/s", dir_}, diskpart::kExitScriptUnreadable},
        {{"/S", unknown}, diskpart::kExitSyntax},
        {{"/?"}, diskpart::kExitOk},
        {{"--help"}, diskpart::kExitOk},
        {{"-V"}, diskpart::kExitOk},
        {{"/s", unknown, "more"}, diskpart::kExitBadParameters},
    };
    const std::string before = images::DataOf(image);
    for (const Case& c : cases) {
        diskpart::ProcessResult run = RunDiskpart(c.args, image);
        // An exit code means something only if the program ended by itself. A crash by signal is
        // therefore caught here before the codes are compared.
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, c.code) << (c.args.empty() ? "" : c.args[0]) << "\n" << run.output;
    }
    EXPECT_TRUE(images::DataOf(image) == before);
}

using images::kTerabyte;
using images::TerabytePc;

// What the reset leaves on the disk, checked with sgdisk, blkid and ntfsresize.
void ExpectResetDone(const std::string& image, const GptEntry& fifthBefore) {
    // The caller has to record partition 5 before the run, since the image no longer shows its old
    // size. A fatal check in here leaves only this function, so the caller's own checks still run
    // after it.
    GptEntry fifth = images::SgdiskInfo(image, 5);
    EXPECT_EQ(fifth.type, kRecovery);
    EXPECT_EQ(fifth.attributes, "8000000000000001");
    EXPECT_EQ(fifth.first, fifthBefore.first);
    EXPECT_EQ(fifth.sectors, fifthBefore.sectors - 465920 * kSectorsPerMiB);
    images::NtfsCheck ntfs = images::NtfsInfo(image, fifth.first * kSector, fifth.sectors * kSector);
    EXPECT_EQ(ntfs.exitCode, 0) << ntfs.output;
    EXPECT_LE(ntfs.volumeBytes, fifth.sectors * kSector);

    GptEntry sixth = images::SgdiskInfo(image, 6);
    ASSERT_TRUE(sixth.exists);
    EXPECT_EQ(sixth.type, kBasicData);
    EXPECT_EQ(sixth.attributes, "0000000000000000");
    // From the first MiB boundary after partition 5 to the last whole MiB before the backup table.
    std::uint64_t expectedFirst = (fifth.last + 1 + kSectorsPerMiB - 1) / kSectorsPerMiB * kSectorsPerMiB;
    // Sectors count from 0, and the backup GPT takes the last 33 with 512-byte sectors: 32 for the
    // entries and 1 for the header. That makes the total less 34 the last usable one. The start
    // above is rounded up: with 2048 sectors per MiB, a partition 5 ending at 4095 gives 4096, and
    // one ending at 4096 gives 6144.
    std::uint64_t lastUsable = kTerabyte / kSector - 34;
    EXPECT_EQ(sixth.first, expectedFirst);
    EXPECT_EQ(sixth.sectors % kSectorsPerMiB, 0u);
    // Together the two bounds fix the end exactly: the partition stays inside the usable area, and
    // one more MiB would no longer fit.
    EXPECT_LE(sixth.last, lastUsable);
    EXPECT_GT(sixth.last + kSectorsPerMiB, lastUsable);
    std::map<std::string, std::string> probe =
        images::BlkidRange(image, sixth.first * kSector, sixth.sectors * kSector);
    EXPECT_EQ(probe["TYPE"], "ntfs");
    EXPECT_EQ(probe["LABEL"], "Data");
    EXPECT_EQ(images::ReadU32(image, sixth.first * kSector + 0x1C), sixth.first) << "hidden sectors";
    // The reset adds exactly one partition, so nothing may follow the sixth.
    EXPECT_FALSE(images::SgdiskInfo(image, 7).exists);
    EXPECT_TRUE(images::LoopsLeftOf(image).empty());
}

TEST_F(DiskpartProgram, TheResetScriptOnATerabyteImage) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kTerabyte, TerabytePc()));
    GptEntry fifth = images::SgdiskInfo(image, 5);
    // The shrink is possible only if the partition is larger than the amount, which is 455 GiB. It
    // also keeps the unsigned subtraction in ExpectResetDone from wrapping round.
    ASSERT_GT(fifth.sectors, 465920 * kSectorsPerMiB);
    std::vector<GptEntry> others;
    for (int i = 1; i <= 4; ++i) {
        others.push_back(images::SgdiskInfo(image, i));
    }

    // The folder name contains a blank, so the path arrives intact only because it is passed as
    // one argument and not split by a shell.
    std::string script = WriteResetScript();
    diskpart::ProcessResult run = RunDiskpart({"/s", script}, image);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("DiskPart successfully shrunk the volume by: 465920 MB"), std::string::npos)
        << run.output;
    ExpectResetDone(image, fifth);
    // The reset may touch only partition 5 and the space it frees. The four before it must keep
    // type, place, size and attributes.
    for (int i = 1; i <= 4; ++i) {
        GptEntry e = images::SgdiskInfo(image, i);
        EXPECT_EQ(e.type, others[i - 1].type);
        EXPECT_EQ(e.first, others[i - 1].first);
        EXPECT_EQ(e.sectors, others[i - 1].sectors);
        EXPECT_EQ(e.attributes, others[i - 1].attributes);
    }
}

} // namespace

TEST_F(DiskpartProgram, VkdrumlinAnsweredYesResetsTheTerabyteImage) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs loop devices (root)";
    }
    // This program can be absent from a build, and the diskpart tests above do not need it, so its
    // absence skips the test and does not fail it.
    if (access(Program("vkdrumlin").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "vkdrumlin is not built";
    }
    std::string image = Path("pc.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image, kTerabyte, TerabytePc()));
    GptEntry fifth = images::SgdiskInfo(image, 5);
    // The tool writes its script here and passes the path to diskpart as one argument.
    std::string windows = Path("Windows dir");
    ASSERT_EQ(mkdir(windows.c_str(), 0700), 0);

    // The "y" on standard input answers the tool's question. DRUMLIN_WINDIR is where it puts its
    // script, and DRUMLIN_SYSDIR points to the build folder, which holds the diskpart under test.
    diskpart::ProcessResult run =
        diskpart::RunProgram(Program("vkdrumlin"), {},
                             {"DRUMLIN_DRIVES=" + image, "DRUMLIN_WINDIR=" + windows,
                              "DRUMLIN_SYSDIR=" + std::string(DRUMLIN_BIN_DIR)},
                             "y\n");
    ASSERT_TRUE(run.exited);
    // The tool has an exit code of its own, 18, where diskpart run directly gives 0. Whether the
    // reset worked is therefore judged by diskpart's closing message and by the disk itself.
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("Leaving DiskPart..."), std::string::npos) << run.output;
    ExpectResetDone(image, fifth);
    // A result other than 0 from access means that the file is gone: the tool has to remove its
    // script after the run.
    EXPECT_NE(access((windows + "/VkScript.txt").c_str(), F_OK), 0) << "the script file is left behind";
}
