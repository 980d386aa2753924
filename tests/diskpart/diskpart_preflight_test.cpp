// diskpart for Linux checks before the first command of a run what the run's commands need, and a
// run that could not finish changes nothing: the plan worked out from the parsed script (which disk
// each command may write, which tool it starts), then the reset tool's script on copies of the PC it
// is made for, with one thing missing at a time (the journal layer, loop devices, ntfsresize, root),
// each compared byte for byte with the untouched image afterwards, and scripts that need less than
// what is missing, which must still run.
#include "app/DiskpartScript.h"
#include "diskpart_images.h"
#include "platform/posix/journal/Journal.h"
#include "tools/diskpart/PartitionDevice.h"
#include "tools/diskpart/Preflight.h"
#include "tools/diskpart/Session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using diskpart::Tool;
using images::kMiB;

std::string Program(const char* name) {
    return std::string(DRUMLIN_BIN_DIR) + "/" + name;
}

// ---- the plan, from the parsed script alone ----

// Disks 0 and 1 exist; disk 0 has partitions 1 to 5, disk 1 partitions 1 and 2; only partition 5 of
// disk 0 holds NTFS that a shrink would start ntfsresize on.
diskpart::DiskFacts FakeFacts() {
    diskpart::DiskFacts facts;
    facts.diskExists = [](std::uint32_t disk) { return disk <= 1; };
    facts.partitionExists = [](std::uint32_t disk, std::uint32_t partition) {
        return partition >= 1 && partition <= (disk == 0 ? 5u : 2u);
    };
    facts.shrinkStartsTool = [](std::uint32_t disk, std::uint32_t partition, std::uint64_t) {
        return disk == 0 && partition == 5;
    };
    return facts;
}

// The plan as "line:disk:tool" items, tool "-" for none.
std::string Plan(const std::string& script) {
    const std::vector<diskpart::ScriptLine> lines = diskpart::ParseScript(script);
    std::string out;
    for (const diskpart::CommandNeeds& need : diskpart::PlanRun(lines, FakeFacts())) {
        out += std::to_string(need.line->number) + ":" +
               (need.writesDisk ? std::to_string(*need.writesDisk) : std::string("?")) + ":" +
               (need.tool == Tool::kNone ? "-" : diskpart::ToolName(need.tool)) + " ";
    }
    return out;
}

TEST(PreflightPlan, WhatEachCommandThatWillRunNeeds) {
    struct Case {
        const char* what;
        std::string script;
        const char* plan;
    } const cases[] = {
        {"the reset tool's script", std::string(app::kResetScript),
         "3:0:- 4:0:- 7:0:ntfsresize 10:0:- 11:0:- 13:0:- 14:0:mkntfs "},
        {"selections only", "sel disk 0\nsel part 5\nsel disk 1\nsel part\nsel disk\nrem shrink desired=1\n",
         ""},
        {"nothing after exit", "sel disk 0\nsel part 5\nexit\nset id=07\n", ""},
        {"nothing from a syntax error on", "sel disk 0\nsel part 5\nlist disk\nshrink desired=10\n", ""},
        {"nothing past a disk that is not there", "sel disk 3\nsel part 1\ngpt attributes=0x1\n", ""},
        {"under noerr the run goes on without the disk", "sel disk 3 noerr\nsel part 1\ngpt attributes=0x1\n",
         ""},
        {"then with the next disk", "sel disk 3 noerr\nsel disk 0\nsel part 1\ngpt attributes=0x1\n",
         "4:0:- "},
        {"nothing past a partition that is not there", "sel disk 0\nsel part 9\ngpt attributes=0x1\n", ""},
        {"a command without its partition fails", "sel disk 0\ngpt attributes=0x1\nsel part 1\nset id=07\n",
         ""},
        {"... and under noerr the run goes on",
         "sel disk 0\ngpt attributes=0x1 noerr\nsel part 1\ngpt attributes=0x2\n", "4:0:- "},
        {"a malformed selection drops the focus",
         "sel disk 0\nsel part 1\nsel disk x noerr\ngpt attributes=0x1\n", ""},
        {"a malformed value fails its command", "sel disk 0\nsel part 1\nset id=xyz\ngpt attributes=0x1\n",
         ""},
        {"... under noerr the next one runs",
         "sel disk 0\nsel part 1\nset id=xyz noerr\ngpt attributes=0x1\n", "4:0:- "},
        {"shrink without NTFS starts no tool", "sel disk 0\nsel part 1\nshrink desired=10\n", "3:0:- "},
        {"shrink on NTFS starts ntfsresize", "sel disk 0\nsel part 5\nshrink desired=10 noerr\n",
         "3:0:ntfsresize "},
        {"a volume formatted by the run is NTFS",
         "sel disk 0\nsel part 1\nformat quick fs=ntfs\nshrink desired=10\n", "3:0:mkntfs 4:0:ntfsresize "},
        {"once the run made a partition, numbers may move",
         "sel disk 0\ncreate partition primary\nsel part 9\nshrink desired=10\n", "2:0:- 4:0:ntfsresize "},
        {"the partition just made", "sel disk 0\ncreate partition primary\nshrink desired=10\n",
         "2:0:- 3:0:ntfsresize "},
        {"create partition needs a disk", "create partition primary\n", ""},
        {"assign writes nothing", "sel disk 0\nsel part 1\nassign\n", ""},
        {"two disks",
         "sel disk 0\nsel part 2\ngpt attributes=0x1\nsel disk 1\nsel part 2\nset id=07\nsel part 3\n",
         "3:0:- 6:1:- "},
        {"a selection of another disk drops the partition",
         "sel disk 0\nsel part 5\nsel disk 1\nshrink desired=10\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Plan(c.script), c.plan) << c.script;
    }
}

// ---- on the reset tool's PC ----

using Outcome = images::ScriptRun;

Outcome OutcomeOf(const diskpart::ProcessResult& p) {
    return {p.exited ? p.exitCode : -1, p.output, ""};
}

constexpr uid_t kNobody = 64000; // no passwd entry needed
// Runs what follows as that user, without groups or capabilities.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=64000",   "--regid=64000",
                                            "--clear-groups",   "--inh-caps=-all", "--"};

class PreflightOnThePc : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        if (::testing::Test::IsSkipped()) {
            return;
        }
        pristine_ = Path("pristine.img");
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(pristine_, images::kTerabyte, images::TerabytePc()));
        image_ = Path("pc.img");
        run_ = Path("run");
        script_ = Path("VkScript.txt");
        std::ofstream(script_, std::ios::binary) << app::kResetScript;
    }

    // A fresh copy of the PC and an empty run directory.
    void Fresh() {
        unlink(image_.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(run_, ignored);
        ASSERT_EQ(images::Run("cp", {"--sparse=always", pristine_, image_}).exitCode, 0);
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    }

    diskpart::Config InProcessConfig() const {
        diskpart::Config config;
        config.drives = {image_};
        config.runDir = run_;
        return config;
    }

    // The program diskpart on the image, run through prefix (a program and its arguments) if given.
    diskpart::ProcessResult RunDiskpart(const std::string& diskpart,
                                        const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> args = prefix;
        std::string program = diskpart;
        if (!prefix.empty()) {
            program = args.front();
            args.erase(args.begin());
            args.push_back(diskpart);
        }
        args.insert(args.end(), {"/s", script_});
        return diskpart::RunProgram(program, args, {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + run_},
                                    "");
    }

    // The image byte for byte as it was, no journal left, no loop device bound to it.
    void ExpectUnchanged() {
        const std::optional<std::uint64_t> differs = images::FirstDifference(image_, pristine_);
        EXPECT_FALSE(differs) << "the image changed at byte " << differs.value_or(0);
        EXPECT_TRUE(std::filesystem::is_empty(run_)) << "something was left in the run directory";
        EXPECT_TRUE(images::LoopsLeftOf(image_).empty());
    }

    std::string pristine_;
    std::string image_;
    std::string run_;
    std::string script_;
};

// A thing the run lacks, and the line of the reset tool's script that needs it first.
struct Lacking {
    std::string reason;
    const char* line;
};
const char* const kRetype = "Line 3 of the script needs it: set id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
const char* const kShrink = "Line 7 of the script needs it: SHRINK DESIRED=465920";

// What the refusal says: each missing thing once, with the first line that needs it, and that
// nothing was carried out. No command ran: not even a selection was reported.
void ExpectRefused(const Outcome& r, const std::vector<Lacking>& lacking) {
    EXPECT_EQ(r.code, diskpart::kExitServiceFailed) << r.out;
    for (const Lacking& l : lacking) {
        EXPECT_NE(r.out.find("DiskPart has encountered an error: " + l.reason + " Nothing was changed.\n" +
                             l.line + "\n"),
                  std::string::npos)
            << "missing: " << l.reason << "\n"
            << r.out;
    }
    std::size_t errors = 0;
    for (std::size_t at = r.out.find("has encountered an error"); at != std::string::npos;
         at = r.out.find("has encountered an error", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, lacking.size()) << r.out;
    EXPECT_NE(r.out.find("DiskPart carried out none of the script's commands: before the first of them it "
                         "checks that everything they need is there."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("is now the selected"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Leaving DiskPart"), std::string::npos) << r.out;
}

TEST_F(PreflightOnThePc, TheResetIsRefusedWholeWhenAnythingItNeedsIsMissing) {
    if (!images::LoopDevicesUsable()) {
        GTEST_SKIP() << "needs root and loop devices";
    }
    // diskpart copied into a folder of its own, with the journal layer beside it as a case places it.
    const std::string folder = Path("bin");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string copy = folder + "/diskpart";
    ASSERT_EQ(images::Run("cp", {Program("diskpart"), copy}).exitCode, 0);
    const std::string layer = folder + "/" + diskpart::kLayerFileName;
    const auto placeLayer = [&](mode_t mode, uid_t owner) {
        ASSERT_EQ(images::Run("cp", {Program(diskpart::kLayerFileName), layer}).exitCode, 0);
        ASSERT_EQ(chmod(layer.c_str(), mode), 0);
        ASSERT_EQ(chown(layer.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    const std::string refusedLayer =
        "DiskPart's journal layer cannot be used: " + layer +
        " is not an ELF file owned by root or by the program's owner that only its "
        "owner may write.";
    // Tools without ntfsresize: mkntfs alone.
    const std::string tools = Path("tools");
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/usr/sbin/mkntfs", (tools + "/mkntfs").c_str()), 0);
    const std::string notLoopControl = Path("not-loop-control");
    std::ofstream(notLoopControl) << "";

    struct Case {
        const char* what;
        std::function<Outcome()> run;
        std::vector<Lacking> lacking;
    };
    const auto program = [this](const std::string& diskpart) { return OutcomeOf(RunDiskpart(diskpart)); };
    const Case cases[] = {
        {"the layer missing",
         [&] { return program(copy); },
         {{"DiskPart's journal layer cannot be used: " + layer + ": No such file or directory.", kShrink}}},
        {"the layer writable by its group",
         [&] {
             placeLayer(0664, 0);
             return program(copy);
         },
         {{refusedLayer, kShrink}}},
        {"the layer owned by another user",
         [&] {
             placeLayer(0644, kNobody);
             return program(copy);
         },
         {{refusedLayer, kShrink}}},
        {"no loop-control",
         [&] {
             diskpart::Config config = InProcessConfig();
             config.loopControl = Path("no-such-dir/loop-control");
             return images::RunSession(std::string(app::kResetScript), config);
         },
         {{"No loop device is available to reach the partition (" + Path("no-such-dir/loop-control") +
               ": No such file or directory).",
           kShrink}}},
        {"a loop-control that is no device",
         [&] {
             diskpart::Config config = InProcessConfig();
             config.loopControl = notLoopControl;
             return images::RunSession(std::string(app::kResetScript), config);
         },
         {{"No loop device is available to reach the partition (Inappropriate ioctl for device).", kShrink}}},
        {"no ntfsresize in the tool folders",
         [&] {
             diskpart::Config config = InProcessConfig();
             config.toolDirs = {tools};
             return images::RunSession(std::string(app::kResetScript), config);
         },
         {{"ntfsresize (ntfs-3g) was not found: DiskPart runs it only from " + tools +
               ", as a program owned by root that no one else may write.",
           kShrink}}},
        {"not root",
         [&] {
             // The user may read the image and the build, and owns the run directory; it may not
             // write the image, nor open loop-control.
             EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
             EXPECT_EQ(chown(run_.c_str(), kNobody, kNobody), 0);
             return OutcomeOf(RunDiskpart(Program("diskpart"), kAsNobody));
         },
         {{"The disk " + image_ + " cannot be opened for writing: Permission denied.", kRetype},
          {"No loop device is available to reach the partition (/dev/loop-control: Permission denied).",
           kShrink}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        unlink(layer.c_str());
        const Outcome r = c.run();
        ExpectRefused(r, c.lacking);
        ExpectUnchanged();
    }

    // With everything there, the same copy of diskpart carries out the reset as before.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    placeLayer(0644, 0);
    const images::GptEntry fifth = images::SgdiskInfo(image_, 5);
    const Outcome r = program(copy);
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_NE(r.out.find("DiskPart successfully shrunk the volume by: 465920 MB"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Leaving DiskPart..."), std::string::npos) << r.out;
    const images::GptEntry shrunk = images::SgdiskInfo(image_, 5);
    EXPECT_EQ(shrunk.attributes, "8000000000000001");
    EXPECT_EQ(shrunk.sectors, fifth.sectors - 465920 * (kMiB / images::kSector));
    EXPECT_EQ(
        images::BlkidRange(image_, images::SgdiskInfo(image_, 6).first * images::kSector, 64 * kMiB)["LABEL"],
        "Data");
    EXPECT_TRUE(std::filesystem::is_empty(run_));
}

// What a script does not use is not asked for: without loop devices, without the file-system tools
// and without the journal layer, a script that only selects runs, and so does one that only edits
// the table (a shrink of a partition without a file system is one). A command under noerr that
// lacks what it needs fails alone, changing nothing, and the run goes on.
TEST_F(PreflightOnThePc, WhatTheRunDoesNotUseIsNotAskedFor) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    diskpart::Config lacking = InProcessConfig();
    lacking.loopControl = Path("no-such-dir/loop-control");
    lacking.toolDirs = {Path("no-tools")};

    Outcome r =
        images::RunSession("sel disk 0\r\nsel part 5\r\nsel disk\r\nexit\r\nshrink desired=10\r\n", lacking);
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    ExpectUnchanged();

    // Partition 1 (recovery, no file system) retyped and shrunk: the table alone changes.
    r = images::RunSession(
        "sel disk 0\nsel part 1\nset id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\nshrink desired=100\n", lacking);
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_NE(r.out.find("DiskPart successfully shrunk the volume by: 100 MB"), std::string::npos) << r.out;
    const images::GptEntry first = images::SgdiskInfo(image_, 1);
    EXPECT_EQ(first.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(first.sectors, 900 * (kMiB / images::kSector));
    EXPECT_TRUE(std::filesystem::is_empty(run_));

    // noerr: the shrink of the NTFS volume fails alone, the attributes after it are set.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    r = images::RunSession(
        "sel disk 0\nsel part 5\nset id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\nshrink desired=10 noerr\n"
        "gpt attributes=0x8000000000000000\n",
        lacking);
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_NE(
        r.out.find("ntfsresize (ntfs-3g) was not found: DiskPart runs it only from " + Path("no-tools") +
                   ", as a program owned by root that no one else may write. The command changed nothing."),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Nothing was changed."), std::string::npos) << r.out;
    EXPECT_EQ(images::SgdiskInfo(image_, 5).attributes, "8000000000000000");
    EXPECT_EQ(images::SgdiskInfo(image_, 5).sectors, images::SgdiskInfo(pristine_, 5).sectors);
    EXPECT_TRUE(std::filesystem::is_empty(run_));
}

// A user who may write the image but not use loop devices: the table edits run, the reset does not
// start.
TEST_F(PreflightOnThePc, NotRootButTheImagesOwner) {
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(run_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(image_.c_str(), kNobody, kNobody), 0);
    diskpart::ProcessResult p = RunDiskpart(Program("diskpart"), kAsNobody);
    ExpectRefused(
        OutcomeOf(p),
        {{"No loop device is available to reach the partition (/dev/loop-control: Permission denied).",
          kShrink}});
    ExpectUnchanged();

    std::ofstream(script_, std::ios::binary | std::ios::trunc) << "sel disk 0\r\nsel part 5\r\nset id="
                                                                  "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\r\n";
    p = RunDiskpart(Program("diskpart"), kAsNobody);
    EXPECT_EQ(p.exitCode, diskpart::kExitOk) << p.output;
    EXPECT_EQ(images::SgdiskInfo(image_, 5).type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_TRUE(std::filesystem::is_empty(run_));
}

// The whole script is checked, not command by command: a second disk that another program holds
// keeps the first one, which the run would change before it, unchanged.
TEST_F(PreflightOnThePc, EveryDiskTheRunWritesIsTakenBeforeTheFirstChange) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::string second = Path("second.img");
    ASSERT_NO_FATAL_FAILURE(images::MakeGpt(second, 64 * kMiB, {{1, 16, "0700"}, {33, 28, "0700"}}));
    const std::string secondBefore = images::DataOf(second);
    platform::posix::UniqueFd held(open(second.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    diskpart::Config config = InProcessConfig();
    config.drives.push_back(second);
    const std::string script = "sel disk 0\nsel part 5\ngpt attributes=0x8000000000000000\n"
                               "sel disk 1\nsel part 2\ngpt attributes=0x1\n";
    Outcome r = images::RunSession(script, config);
    EXPECT_EQ(r.code, diskpart::kExitServiceFailed) << r.out;
    EXPECT_NE(
        r.out.find("DiskPart has encountered an error: The disk " + second +
                   " is in use by another program, which holds its lock. Nothing was changed.\nLine 6 of "
                   "the script needs it: gpt attributes=0x1\n"),
        std::string::npos)
        << r.out;
    ExpectUnchanged();
    EXPECT_TRUE(images::DataOf(second) == secondBefore);

    held.Reset();
    r = images::RunSession(script, config);
    EXPECT_EQ(r.code, diskpart::kExitOk) << r.out;
    EXPECT_EQ(images::SgdiskInfo(image_, 5).attributes, "8000000000000000");
    EXPECT_EQ(images::SgdiskInfo(second, 2).attributes, "0000000000000001");
    EXPECT_TRUE(std::filesystem::is_empty(run_));
}

} // namespace
