// The reset tool as a user and an administrator meet it, on sparse images with diskpart for Linux,
// answered through a terminal: a disk changed while the question waits is not touched; two runs on
// one disk act once; the verdict is true to the disk (free space after partition 5, a formatter
// that outlives diskpart); an extra attribute bit needs no second diskpart; a torn table is put back
// whole; a 4096-byte-sector backup loads with sgdisk; the log on a full file system holds whole
// blocks; a run that never went past the question leaves no file.
#include "reset_images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// The debug lines as the log keeps them: the terminal's copy shows a line feed within a line
// escaped (\x0a, so that one line stays one line), the log the text as it is.
std::string AsLogged(std::string shown) {
    for (std::size_t at = shown.find("\\x0a"); at != std::string::npos; at = shown.find("\\x0a", at + 1)) {
        shown.replace(at, 4, "\n");
    }
    return shown;
}

using namespace reset_images;
using images::kMiB;
using images::kSector;

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteWhole(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// vkdrumlin on a terminal of its own, as a user runs it: the test sees the question and answers it
// when it chooses. Standard error, the debug lines, goes to a file.
class ToolOnTerminal {
  public:
    // tostop: the terminal stops a background process that writes to it.
    ToolOnTerminal(const std::vector<std::string>& env, std::string errPath, bool tostop = false)
        : errPath_(std::move(errPath)) {
        int master = -1;
        int terminal = -1;
        if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        master_.Reset(master);
        const std::string program = Program("vkdrumlin");
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (std::string& e : envCopy) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            ioctl(terminal, TIOCSCTTY, 0);
            dup2(terminal, 0);
            dup2(terminal, 1);
            if (tostop) {
                termios mode{};
                tcgetattr(0, &mode);
                mode.c_lflag |= TOSTOP;
                tcsetattr(0, TCSANOW, &mode);
            }
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            char* argv[] = {const_cast<char*>("vkdrumlin"), nullptr};
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        close(terminal);
    }
    ~ToolOnTerminal() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ToolOnTerminal(const ToolOnTerminal&) = delete;
    ToolOnTerminal& operator=(const ToolOnTerminal&) = delete;

    // Reads the terminal until the question's "[y/N] " shows; false at the end of its output or
    // after the time-out.
    bool WaitForQuestion(int seconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (shown_.find("[y/N] ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ReadSome(200) == Read::kEnd) {
                return false;
            }
        }
        return true;
    }
    // Waits until standard error holds text.
    bool WaitForError(const std::string& text, int seconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (Err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void Answer(const std::string& line) {
        ASSERT_EQ(write(master_.Get(), line.data(), line.size()), ssize_t(line.size()));
    }
    // Reads the terminal to its end and waits for the program; its exit code, -1 when a signal ended
    // it (the test's own kill after `seconds` included).
    int Finish(int seconds = 300) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        for (;;) {
            ReadSome(200);
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the tool did not end in " << seconds << " s";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
        }
        while (ReadSome(0) == Read::kData) {
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Err() const { return ReadWhole(errPath_); }

  private:
    enum class Read { kData, kNothing, kEnd };
    // Reads what the terminal shows within the time given; kEnd once it closed (the program ended).
    Read ReadSome(int milliseconds) {
        pollfd p{master_.Get(), POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0) {
            return Read::kNothing;
        }
        char buffer[4096];
        const ssize_t n = read(master_.Get(), buffer, sizeof buffer);
        if (n <= 0) {
            return Read::kEnd;
        }
        shown_.append(buffer, static_cast<std::size_t>(n));
        return Read::kData;
    }

    pid_t pid_ = -1;
    bool ended_ = false;
    platform::posix::UniqueFd master_;
    std::string shown_;
    std::string errPath_;
};

class ResetHoldOnImages : public ResetSafetyOnImages {
  protected:
    std::vector<std::string> Env(const std::string& windows, const std::string& run,
                                 const std::string& sys = DRUMLIN_BIN_DIR) {
        return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_, "DRUMLIN_WINDIR=" + windows,
                "DRUMLIN_SYSDIR=" + sys, "DRUMLIN_RUNDIR=" + run};
    }

    // A diskpart in sys/ that counts its runs in the file "runs", waits, when the FIFO "gate" is
    // there, until the test lets it through, then is ours.
    void CountingDiskpart() {
        WriteWhole(Path("sys/diskpart"),
                   "#!/bin/sh\necho run >> '" + Path("runs") + "'\n[ -p '" + Path("gate") +
                       "' ] && read go < '" + Path("gate") + "'\nexec '" + Program("diskpart") + "' \"$@\"\n",
                   0700);
    }
    int DiskpartRuns() {
        const std::string runs = ReadWhole(Path("runs"));
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

// Whatever changes the table or partition 5's boot sector while the question waits, diskpart does
// not run: one line says what changed, and the disk stays byte for byte as it was changed.
TEST_F(ResetHoldOnImages, ADiskChangedWhileTheQuestionWaitsIsNotTouched) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string pc = Path("pc-made.img");
    ASSERT_EQ(rename(image_.c_str(), pc.c_str()), 0);
    const std::uint64_t p5 = fifth_.first * kSector;
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string line;
    };
    const Case cases[] = {
        {"entries 4 and 5 swapped",
         [&] {
             Sgdisk({"--transpose=4:5", image_});
         },
         "partition 4 has another place, another type, another GUID and other attributes; partition 5 has "
         "another place, another type, another GUID and other attributes"},
        {"partition 5 retyped",
         [&] {
             Sgdisk({"-t", "5:0700", image_});
         },
         "partition 5 has another type"},
        {"partition 5 shrunk",
         [&] {
             Sgdisk({"-d", "5", "-n",
                     "5:" + std::to_string(fifth_.first) + ":" + std::to_string(fifth_.last - 2048), "-t",
                     "5:2700", "-u", "5:" + fifth_.guid, "-A", "5:set:0", "-A", "5:set:63", image_});
         },
         "partition 5 has another place"},
        {"partition 5 turned into BitLocker", [&] { WriteAt(image_, p5 + 3, "-FVE-FS-"); },
         "partition 5's boot sector is another"},
        {"partition 5's boot sector wiped", [&] { WriteAt(image_, p5, std::string(512, '\0')); },
         "partition 5's boot sector is another"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(images::Run("cp", {"--sparse=always", pc, image_}).exitCode, 0);
        ToolOnTerminal tool(Env(Path("windows"), Path("run")), Path("err"));
        ASSERT_TRUE(tool.WaitForQuestion()) << tool.Err();
        c.change();
        const std::string changed = images::DataOf(image_);
        tool.Answer("y\n");
        EXPECT_EQ(tool.Finish(), 18);
        const std::string err = tool.Err();
        EXPECT_NE(
            err.find("before reset\nNot run: disk 0 changed since the check: " + c.line + ".\nafter reset\n"),
            std::string::npos)
            << err;
        EXPECT_EQ(err.find("diskpart"), std::string::npos) << err;
        EXPECT_TRUE(images::DataOf(image_) == changed) << "the image changed after the question";
        EXPECT_TRUE(Backups().empty());
        unlink(image_.c_str());
    }
}

// Two runs with run directories of their own (two users, two instance locks) on one disk: the first
// to say Yes holds the disk and acts; the other does not run diskpart, nor does a diskpart started by
// hand.
TEST_F(ResetHoldOnImages, TwoRunsOnOneDiskActOnce) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    CountingDiskpart();
    ASSERT_EQ(mkfifo(Path("gate").c_str(), 0600), 0);
    for (const char* dir : {"windows2", "run2"}) {
        ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
    }
    ToolOnTerminal first(Env(Path("windows"), Path("run"), Path("sys")), Path("err1"));
    ToolOnTerminal second(Env(Path("windows2"), Path("run2"), Path("sys")), Path("err2"));
    ASSERT_TRUE(first.WaitForQuestion()) << first.Err();
    ASSERT_TRUE(second.WaitForQuestion()) << second.Err();
    // The first says Yes; its diskpart holds on at the gate, with the drive held.
    first.Answer("y\n");
    ASSERT_TRUE(first.WaitForError("Table of disk 0 saved")) << first.Err();
    second.Answer("y\n");
    EXPECT_EQ(second.Finish(60), 18);
    EXPECT_NE(
        second.Err().find("before reset\nNot run: disk 0 is held by another program that changes disks.\n"
                          "after reset\n"),
        std::string::npos)
        << second.Err();
    // A diskpart started by hand meanwhile, with a run directory of its own, refuses the drive too.
    const std::string script = Path("by-hand.txt");
    WriteWhole(script, "select disk 0\nselect partition 5\ngpt attributes=0x8000000000000001\n", 0600);
    const diskpart::ProcessResult byHand = diskpart::RunProgram(
        Program("diskpart"), {"/s", script},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + Path("run2")},
        "");
    EXPECT_EQ(byHand.exitCode, 4) << byHand.output;
    std::ofstream(Path("gate")) << "go\n";
    EXPECT_EQ(first.Finish(), 18);
    EXPECT_NE(first.Err().find("Reset complete: "), std::string::npos) << first.Err();
    EXPECT_EQ(DiskpartRuns(), 1);
    ExpectSafe();
}

// diskpart's create partition takes the largest free extent: the freed space and the free space
// behind partition 5 together. Every step is done: the reset is complete.
TEST_F(ResetHoldOnImages, FreeSpaceAfterPartitionFiveStillMakesACompleteReset) {
    ASSERT_NO_FATAL_FAILURE(MakePc("ntfs", 850000));
    const diskpart::ProcessResult run = RunTool();
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("\nReset complete: "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Putting back"), std::string::npos) << run.output;
    const images::GptEntry sixth = images::SgdiskInfo(image_, 6);
    ASSERT_TRUE(sixth.exists);
    EXPECT_GT(sixth.sectors, 465920 * kSectorsPerMiB); // more than the freed space
    ExpectSafe();
}

// Partition 5 with an attribute besides the two the script sets: after a complete reset it has
// the script's attributes, and no second diskpart rewrites them.
TEST_F(ResetHoldOnImages, AnExtraAttributeBitNeedsNoSecondDiskpart) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    Sgdisk({"-A", "5:set:62", image_});
    ASSERT_EQ(images::SgdiskInfo(image_, 5).attributes, "C000000000000001");
    CountingDiskpart();
    const diskpart::ProcessResult run = RunTool(Path("sys"));
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("\nReset complete: "), std::string::npos) << run.output;
    EXPECT_EQ(DiskpartRuns(), 1) << run.output;
    EXPECT_EQ(images::SgdiskInfo(image_, 5).attributes, "8000000000000001");
}

// diskpart ends while a formatter it started still runs: the check after waits for what diskpart
// started, and its verdict is what the disk holds in the end. (Our diskpart's own tools die with it;
// this stand-in leaves its formatter behind on purpose, two seconds late.)
TEST_F(ResetHoldOnImages, TheCheckWaitsForWhatDiskpartLeftRunning) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    WriteWhole(Path("sys/diskpart"),
               "#!/bin/bash\nreal='" + Program("diskpart") + "'\nimage='" + image_ + "'\nscript='" +
                   Path("unformatted.txt") + "'\n" + R"(grep -q SHRINK "$2" || exec "$real" "$@"
grep -v '^format' "$2" >"$script"
# A script of its own: not the one the tool handed down.
unset DRUMLIN_SCRIPT_FD
"$real" /s "$script" || exit $?
first=$(/usr/sbin/sgdisk -i 6 "$image" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
size=$(/usr/sbin/sgdisk -i 6 "$image" | sed -n 's/^Partition size: \([0-9]*\).*/\1/p')
(
    sleep 2
    loop=$(/usr/sbin/losetup -f --show -o $((first * 512)) --sizelimit $((size * 512)) "$image")
    /usr/sbin/mkntfs -Q -F -L Data "$loop" >/dev/null 2>&1
    /usr/sbin/losetup -d "$loop"
) </dev/null >/dev/null 2>&1 &
exit 0
)",
               0700);
    const diskpart::ProcessResult run = RunTool(Path("sys"));
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("diskpart successful\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(", file system NTFS, label \"Data\".\nReset complete: "), std::string::npos)
        << run.output;
    const images::GptEntry sixth = images::SgdiskInfo(image_, 6);
    ASSERT_TRUE(sixth.exists);
    const auto found = images::BlkidRange(image_, sixth.first * kSector, sixth.sectors * kSector);
    EXPECT_EQ(found.count("TYPE") ? found.at("TYPE") : "", "ntfs");
    EXPECT_TRUE(images::LoopsLeftOf(image_).empty());
}

// diskpart died between writing the two copies of the table: the primary says recovery, the backup
// basic data. The tool names it and puts partition 5 back, and diskpart writes both copies whole.
TEST_F(ResetHoldOnImages, ATornTableIsPutBackWhole) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    // The backup copy of the table as it is after the retype, taken from a copy of the image.
    const std::string retyped = Path("retyped.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, retyped}).exitCode, 0);
    Sgdisk({"-t", "5:0700", retyped});
    const std::uint64_t tailSectors = 33;
    const std::uint64_t tailAt = kTerabyte / kSector - tailSectors;
    ASSERT_EQ(images::Run("dd", {"if=" + retyped, "of=" + Path("tail.bin"), "bs=512",
                                 "skip=" + std::to_string(tailAt), "count=" + std::to_string(tailSectors)})
                  .exitCode,
              0);
    unlink(retyped.c_str());
    WriteWhole(Path("sys/diskpart"),
               "#!/bin/sh\ngrep -q SHRINK \"$2\" || exec '" + Program("diskpart") + "' \"$@\"\n" + "dd if='" +
                   Path("tail.bin") + "' of='" + image_ + "' bs=512 seek=" + std::to_string(tailAt) +
                   " conv=notrunc 2>/dev/null\nexit 137\n",
               0700);
    const diskpart::ProcessResult run = RunTool(Path("sys"));
    EXPECT_EQ(run.exitCode, 18) << run.output;
    EXPECT_NE(run.output.find("After: the two copies of disk 0's GPT are at odds: "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Putting back partition 5: "), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find("Put back: partition 5 is a recovery partition with attributes 0x8000000000000001 "
                        "again"),
        std::string::npos)
        << run.output;
    ExpectSafe(); // sgdisk -v finds no problem: the copies agree again
}

// The run log on a Windows directory whose file system fills up: the log holds whole blocks or
// none, never a block cut short, a line cut or two lines joined; the run is the same either way.
TEST_F(ResetHoldOnImages, TheLogOnAFullFileSystemHoldsWholeBlocks) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = Path("windows");
    if (mount("tmpfs", windows.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{windows};
    WriteWhole(Path("sys/diskpart"), "#!/bin/sh\nexit 0\n", 0700);
    const std::string log = windows + "/Logs/VkDrumlin.log";
    const auto clean = [&] {
        images::Run("rm", {"-rf", windows + "/Logs", windows + "/filler"});
        for (const std::string& b : Backups()) {
            unlink(b.c_str());
        }
    };
    // A run with room, for the block's first append: its header and the lines up to the answer.
    ASSERT_EQ(RunTool(Path("sys")).exitCode, 18);
    const std::string reference = ReadWhole(log);
    const std::size_t firstAppend = reference.find("try show\n") + 9;
    ASSERT_GT(firstAppend, 9u) << reference;
    struct statvfs fs {};
    ASSERT_EQ(statvfs(windows.c_str(), &fs), 0);
    const std::uint64_t page = fs.f_bsize;
    // An old log that ends just after the first append would fit the page it is in: with no room
    // kept for the rest, the rest would be lost.
    for (const std::size_t before : {std::size_t(0), std::size_t(page - firstAppend - 10)}) {
        for (const std::uint64_t freePages : {0u, 1u, 16u, 17u, 18u, 30u}) {
            SCOPED_TRACE("log of " + std::to_string(before) + " bytes, " + std::to_string(freePages) +
                         " pages free");
            clean();
            mkdir((windows + "/Logs").c_str(), 0700);
            const std::string old = before ? std::string(before - 1, 'x') + "\n" : "";
            if (before) {
                WriteWhole(log, old, 0600);
            }
            ASSERT_EQ(statvfs(windows.c_str(), &fs), 0);
            const std::uint64_t available = fs.f_bavail * fs.f_bsize;
            if (available > freePages * page) {
                WriteWhole(windows + "/filler", std::string(available - freePages * page, 'f'), 0600);
            }
            const diskpart::ProcessResult run = RunTool(Path("sys"));
            EXPECT_EQ(run.exitCode, 18) << run.output;
            EXPECT_NE(run.output.find("\nafter reset\n"), std::string::npos) << run.output;
            const std::string text = ReadWhole(log);
            ASSERT_EQ(text.compare(0, old.size(), old), 0);
            const std::string block = text.substr(old.size());
            if (!block.empty()) {
                // Whole: the header, every line the run wrote in its order, the end.
                const std::size_t lineStart = block.find('\n') + 1;
                const std::size_t end = block.rfind("== exit code 18\n");
                EXPECT_EQ(block.rfind("== ", 0), 0u) << block;
                ASSERT_NE(end, std::string::npos) << block;
                EXPECT_EQ(end + 16, block.size()) << block;
                EXPECT_EQ(AsLogged(run.output), block.substr(lineStart, end - lineStart)) << block;
            }
            if (freePages >= 30) {
                EXPECT_FALSE(block.empty());
            }
        }
    }
}

// diskpart writes its messages to the terminal the tool runs on; a terminal that stops background
// processes which write to it (tostop) must not stop diskpart, or the tool would wait for it for
// ever while it holds the drive.
TEST_F(ResetHoldOnImages, DiskpartWritesToATerminalThatStopsBackgroundWriters) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    WriteWhole(Path("sys/diskpart"), "#!/bin/sh\necho 'DiskPart successfully did nothing.'\nexit 0\n", 0700);
    ToolOnTerminal tool(Env(Path("windows"), Path("run"), Path("sys")), Path("err"), true);
    ASSERT_TRUE(tool.WaitForQuestion()) << tool.Err();
    tool.Answer("y\n");
    ASSERT_TRUE(tool.WaitForError("after reset", 60)) << tool.Err();
    EXPECT_EQ(tool.Finish(), 18);
    EXPECT_NE(tool.Err().find("diskpart successful\n"), std::string::npos) << tool.Err();
}

// A run that never goes past the question, answered No or declined by the check, leaves no file.
TEST_F(ResetHoldOnImages, RunsThatNeverPassTheQuestionLeaveNoFile) {
    for (const char* fs : {"ntfs", ""}) {
        SCOPED_TRACE(*fs ? "answered No" : "declined: partition 5 holds no file system");
        unlink(image_.c_str());
        entries_.clear();
        data_.clear();
        ASSERT_NO_FATAL_FAILURE(MakePc(fs));
        ToolOnTerminal tool(Env(Path("windows"), Path("run")), Path("err"));
        if (*fs) {
            ASSERT_TRUE(tool.WaitForQuestion()) << tool.Err();
            tool.Answer("n\n");
        }
        EXPECT_EQ(tool.Finish(), 18);
        EXPECT_EQ(images::Run("find", {Path("windows"), "-mindepth", "1"}).output, "") << tool.Err();
    }
}

// On a drive with 4096-byte sectors the backup is sgdisk's layout, and sgdisk loads it: a disk whose
// table is wiped gets it back as it was.
TEST_F(ResetHoldOnImages, TheBackupOfA4096ByteSectorDriveLoadsWithSgdisk) {
    const std::string file = Path("big-sectors.img");
    ASSERT_EQ(images::Run("truncate", {"-s", std::to_string(kTerabyte), file}).exitCode, 0);
    const diskpart::ProcessResult attach =
        images::Run("losetup", {"-f", "--show", "--sector-size", "4096", file});
    if (attach.exitCode != 0) {
        GTEST_SKIP() << "no loop device with 4096-byte sectors: " << attach.output;
    }
    const std::string loop = attach.output.substr(0, attach.output.find('\n'));
    struct Detach {
        std::string loop;
        ~Detach() { images::Run("losetup", {"-d", loop}); }
    } detach{loop};
    ASSERT_EQ(
        images::Run("sgdisk", {"-n", "1:1M:+1000M", "-t", "1:2700", "-n", "2:0:+260M",    "-t", "2:ef00",
                               "-n", "3:0:+128M",   "-t", "3:0c01", "-n", "4:0:+100000M", "-t", "4:0700",
                               "-n", "5:0:0",       "-t", "5:2700", "-A", "5:set:0",      "-A", "5:set:63",
                               loop})
            .exitCode,
        0);
    const images::GptEntry fifth = images::SgdiskInfo(loop, 5);
    ASSERT_TRUE(fifth.exists);
    const diskpart::ProcessResult volume = images::Run(
        "losetup", {"-f", "--show", "--sector-size", "4096", "--offset", std::to_string(fifth.first * 4096),
                    "--sizelimit", std::to_string(fifth.sectors * 4096), file});
    ASSERT_EQ(volume.exitCode, 0) << volume.output;
    const std::string part = volume.output.substr(0, volume.output.find('\n'));
    const diskpart::ProcessResult made =
        images::Run("mkntfs", {"-Q", "-F", "-s", "4096", "-p", std::to_string(fifth.first), "-H", "255", "-S",
                               "63", "-L", "Recovery", part});
    images::Run("losetup", {"-d", part});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string table = Table(loop);

    WriteWhole(Path("sys/diskpart"), "#!/bin/sh\nexit 0\n", 0700);
    const diskpart::ProcessResult run = diskpart::RunProgram(
        Program("vkdrumlin"), {},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + loop, "DRUMLIN_WINDIR=" + Path("windows"),
         "DRUMLIN_SYSDIR=" + Path("sys"), "DRUMLIN_RUNDIR=" + Path("run")},
        "y\n");
    EXPECT_EQ(run.exitCode, 18) << run.output;
    const std::vector<std::string> backups = Backups();
    ASSERT_EQ(backups.size(), 1u) << run.output;
    EXPECT_NE(run.output.find("(17920 bytes)"), std::string::npos) << run.output;

    ASSERT_EQ(images::Run("sgdisk", {"-Z", loop}).exitCode, 0);
    const diskpart::ProcessResult load = images::Run("sgdisk", {"--load-backup=" + backups[0], loop});
    EXPECT_EQ(load.exitCode, 0) << load.output;
    EXPECT_EQ(Table(loop), table);
    EXPECT_NE(Sgdisk({"-v", loop}).find("No problems found"), std::string::npos) << Sgdisk({"-v", loop});
}

} // namespace
