// What another user of the machine can do to the programs that root runs on a disk, tried as that
// user would: a journal of their own played back onto root's disk, a script of their own carried out
// by root's diskpart, a log or a backup name placed where root writes, a lock or a FIFO that would
// hold the reset tool for ever, a drive descriptor that would leave the drive locked. Every attack
// must be refused (the exit status and the one line that says so) and leave the disk byte for byte as
// it was. The other user is an unused uid (no account is needed) acting through setpriv; what it does
// "between two steps" of a program it does at a gate where a test-only library preloaded into that
// program waits (tests/support/gate_points.c), so every race is run the same way each time.
#include "app/DiskpartScript.h"
#include "format/JournalFormat.h"
#include "platform/gpt_bytes.h"
#include "platform/little_endian.h"
#include "platform/posix/PosixTool.h"
#include "platform/posix/UniqueFd.h"
#include "platform/posix/journal/Journal.h"
#include "reset_images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using images::kMiB;
using platform::posix::UniqueFd;
using reset_images::Program;
namespace journal = platform::posix::journal;
namespace journal_file = format::journal;

// The other user: an unused uid and gid.
constexpr uid_t kOther = 64123;
const char* const kSetpriv = "/usr/bin/setpriv";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& text, mode_t mode) {
    unlink(path.c_str());
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(fchmod(fd.Get(), mode), 0);
}

bool IsDirectoryEmpty(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_empty(path, error) && !error;
}

// The other user does one thing (tests/support/actor.c), and it is done when this returns.
diskpart::ProcessResult AsOther(const std::vector<std::string>& action, const std::string& input = "") {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                     "--clear-groups", Program("drumlin-test-actor")};
    args.insert(args.end(), action.begin(), action.end());
    return diskpart::RunProgram(kSetpriv, args, {"PATH=/usr/bin:/bin"}, input);
}

// A program started and not waited for: its standard input from a pipe of ours (closed by Finish),
// standard output and error together into a file.
class Started {
  public:
    Started(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& input, const std::string& outputPath)
        : output_(outputPath) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        UniqueFd readEnd(in[0]);
        input_.Reset(in[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, readEnd.Get(), 0);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && !input.empty()) {
            (void)!write(input_.Get(), input.data(), input.size());
        }
        if (pid_ > 0) {
            pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        }
    }
    ~Started() {
        if (pid_ > 0) {
            Finish();
        }
    }
    pid_t Pid() const { return pid_; }
    int PidFd() const { return pidfd_.Get(); }
    // Ends its input, waits for it to end, and gives what it wrote.
    diskpart::ProcessResult Finish() {
        diskpart::ProcessResult result;
        input_.Reset();
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            result.started = true;
            result.exited = WIFEXITED(status);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        result.output = ReadAll(output_);
        return result;
    }
    // The first line it wrote (for a holder that says when it holds), or "" when it ended first.
    std::string FirstLine() {
        for (;;) {
            const std::string text = ReadAll(output_);
            if (text.find('\n') != std::string::npos) {
                return text.substr(0, text.find('\n'));
            }
            pollfd ended{pidfd_.Get(), POLLIN, 0};
            // The file has no readiness to wait on; the holder writes its line at once, so a short
            // poll on its end is all that is waited between looks.
            if (poll(&ended, 1, 20) > 0) {
                return ReadAll(output_).substr(0, ReadAll(output_).find('\n'));
            }
        }
    }

  private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd pidfd_;
    std::string output_;
};

// The gate of tests/support/gate_points.c: the program waits at the chosen call until Open.
class Gate {
  public:
    explicit Gate(const std::string& dir) : dir_(dir) {
        mkdir(dir.c_str(), 0700);
        mkfifo((dir + "/reached").c_str(), 0600);
        mkfifo((dir + "/go").c_str(), 0600);
        reached_.Reset(open((dir + "/reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // The settings that put the gate in program at the count-th call of kind call matching match
    // (a path's part for "open", the variable naming the descriptor for "pread").
    std::vector<std::string> Env(const std::string& program, const std::string& call,
                                 const std::string& match, int count = 1) const {
        return {"LD_PRELOAD=" + Program("drumlin-test-gate-points.so"),
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                "DRUMLIN_TEST_GATE_DIR=" + dir_,
                "DRUMLIN_TEST_GATE_PROGRAM=" + program,
                "DRUMLIN_TEST_GATE_CALL=" + call,
                (call == "open" ? "DRUMLIN_TEST_GATE_PATH=" : "DRUMLIN_TEST_GATE_FD_VARIABLE=") + match,
                "DRUMLIN_TEST_GATE_COUNT=" + std::to_string(count)};
    }
    // Whether the started program came to the gate (it waits there) before it ended.
    bool Reached(const Started& program) { return Reached(program.PidFd()); }
    // The same, where ended becomes readable once whatever runs the program is done.
    bool Reached(int ended) {
        pollfd fds[2] = {{reached_.Get(), POLLIN, 0}, {ended, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                return false;
            }
            char byte;
            if ((fds[0].revents & POLLIN) != 0 && read(reached_.Get(), &byte, 1) == 1) {
                return true;
            }
            if (fds[1].revents != 0) {
                return false;
            }
        }
    }
    // Lets the program at the gate go on.
    void Open() {
        const UniqueFd go(open((dir_ + "/go").c_str(), O_WRONLY | O_CLOEXEC));
        (void)!write(go.Get(), "1", 1);
    }

  private:
    std::string dir_;
    UniqueFd reached_;
};

class TrustAttack : public images::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "the attacks are on what root runs: needs root";
        }
        if (access(kSetpriv, X_OK) != 0 || access(Program("diskpart").c_str(), X_OK) != 0 ||
            access(Program("vkdrumlin").c_str(), X_OK) != 0 ||
            access(Program("drumlin-test-actor").c_str(), X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv, diskpart, vkdrumlin and drumlin-test-actor";
        }
        // The other user may pass through the test's folder; only what a test opens to it is theirs.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        image_ = Path("disk.img");
    }

    // A directory of the other user's, or one that everyone may write to.
    std::string OthersDirectory(const std::string& name, mode_t mode = 0755) {
        const std::string path = Path(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chown(path.c_str(), kOther, kOther), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string SharedDirectory(const std::string& name) {
        const std::string path = Path(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chmod(path.c_str(), 0777), 0);
        return path;
    }
    std::string RootDirectory(const std::string& name, mode_t mode = 0755) {
        const std::string path = Path(name);
        EXPECT_EQ(mkdir(path.c_str(), mode), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    // The PC the reset is for.
    void MakePc() {
        ASSERT_NO_FATAL_FAILURE(reset_images::MakePcImage(image_));
        SaveBefore();
    }
    void MakeSmallDisk() {
        ASSERT_NO_FATAL_FAILURE(images::MakeGpt(image_, 64 * kMiB, {{1, 16, "0700"}, {33, 28, "0700"}}));
        SaveBefore();
    }
    void SaveBefore() {
        before_ = Path("before.img");
        unlink(before_.c_str());
        ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, before_}).exitCode, 0);
    }
    void ExpectDiskAsBefore() {
        const std::optional<std::uint64_t> at = images::FirstDifference(image_, before_);
        EXPECT_FALSE(at) << "the disk differs from before at byte " << at.value_or(0);
    }

    // A stub diskpart that keeps the path it was given and does nothing; its folder for DRUMLIN_SYSDIR.
    std::string StubDiskpart() {
        const std::string sys = RootDirectory("stub-sys");
        WriteAll(sys + "/diskpart", "#!/bin/sh\nprintf '%s\\n' \"$2\" >'" + Path("stub-got") + "'\nexit 0\n",
                 0700);
        return sys;
    }

    // vkdrumlin answered Yes with this environment; started, with the gate if one is given.
    std::vector<std::string> ToolEnv(const std::vector<std::string>& settings) const {
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DRUMLIN_DRIVES=" + image_};
        env.insert(env.end(), settings.begin(), settings.end());
        return env;
    }
    diskpart::ProcessResult RunTool(const std::vector<std::string>& settings) {
        return diskpart::RunProgram(Program("vkdrumlin"), {}, ToolEnv(settings), "y\n");
    }
    // vkdrumlin answered Yes, with the real diskpart on the Windows directory windows, started with
    // the gate at diskpart's first opening of the script's name.
    std::unique_ptr<Started> StartToolGatedAtTheScript(const std::string& windows, const Gate& gate) {
        std::vector<std::string> env =
            ToolEnv({"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" DRUMLIN_BIN_DIR,
                     "DRUMLIN_RUNDIR=" + RootDirectory("run", 0700)});
        for (const std::string& setting : gate.Env("diskpart", "open", "VkScript.txt")) {
            env.push_back(setting);
        }
        return std::make_unique<Started>(Program("vkdrumlin"), std::vector<std::string>{}, env, "y\n",
                                         Path("tool.out"));
    }

    std::string image_;
    std::string before_;
};

// ---- the journal ----

// A journal as another user would make it from the documented format (version 1, which every
// diskpart reads): the drive's identity, and records that put another partition table in place.
std::vector<std::uint8_t> ForgedJournal(const std::string& image, const std::string& forgedImage,
                                        const std::string& path) {
    const std::uint64_t size = std::filesystem::file_size(image);
    std::vector<std::uint8_t> lba1(512);
    const UniqueFd disk(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(pread(disk.Get(), lba1.data(), 512, 512), 512);
    const UniqueFd forged(open(forgedImage.c_str(), O_RDONLY | O_CLOEXEC));
    const journal_file::ByteRange areas[] = {{0, 34 * 512}, {size - 33 * 512, 33 * 512}};
    std::vector<std::vector<std::uint8_t>> old;
    for (const journal_file::ByteRange& area : areas) {
        std::vector<std::uint8_t> bytes(area.length);
        EXPECT_EQ(pread(forged.Get(), bytes.data(), bytes.size(), static_cast<off_t>(area.offset)),
                  static_cast<ssize_t>(bytes.size()));
        old.push_back(std::move(bytes));
    }
    using platform::le::Put32;
    using platform::le::Put64;
    std::vector<std::uint8_t> h(512, 0);
    std::memcpy(h.data(), "DRJOURNL", 8);
    Put32(&h[8], 1);
    Put32(&h[12], 512);
    Put64(&h[24], size);
    Put32(&h[32], 512);
    Put32(&h[36], 2); // GPT
    std::memcpy(&h[40], lba1.data() + 56, 16);
    Put64(&h[56], journal_file::kUnitBytes);
    Put64(&h[64], 1700000000);
    Put32(&h[72], 4242);
    const std::string command = "diskpart /s x";
    Put32(&h[76], static_cast<std::uint32_t>(path.size()));
    Put32(&h[80], static_cast<std::uint32_t>(command.size()));
    Put32(&h[84], 2);
    std::size_t at = 88;
    std::memcpy(&h[at], path.data(), path.size());
    at += path.size();
    std::memcpy(&h[at], command.data(), command.size());
    at += command.size();
    for (std::size_t i = 0; i < 2; ++i, at += 16) {
        Put64(&h[at], areas[i].offset);
        Put32(&h[at + 8], static_cast<std::uint32_t>(areas[i].length));
        Put32(&h[at + 12], platform::gpt::Crc32(old[i].data(), old[i].size()));
    }
    Put32(&h[16], platform::gpt::Crc32(h.data(), h.size()));
    journal_file::Slot slot;
    slot.sequence = 1;
    slot.records = 2;
    const auto a = journal_file::EncodeSlot(slot);
    h.insert(h.end(), a.begin(), a.end());
    h.resize(h.size() + journal_file::kSlotBytes, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::vector<std::uint8_t> record =
            journal_file::EncodeRecord(i, areas[i].offset, old[i].data(), old[i].size());
        h.insert(h.end(), record.begin(), record.end());
    }
    return h;
}

// The run directory can be written by the other user: a journal of theirs, put in the place of a
// file of root's between diskpart's look at the journal and its opening of it, would be played back
// onto root's disk. The directory is refused before any journal in it is looked at.
TEST_F(TrustAttack, APlantedJournalSwappedInIsNeverPlayedBack) {
    ASSERT_NO_FATAL_FAILURE(MakeSmallDisk());
    const std::string forgedImage = Path("forged.img");
    ASSERT_EQ(images::Run("cp", {"--sparse=always", image_, forgedImage}).exitCode, 0);
    ASSERT_EQ(images::Run("sgdisk", {"-c", "1:PWNED", forgedImage}).exitCode, 0);
    const std::string run = SharedDirectory("shared-run");
    const std::string name = journal::JournalName(image_);
    // A file of root's (the reset tool's instance lock) that the other user renamed to the journal's name.
    WriteAll(run + "/" + name, "", 0600);
    const std::vector<std::uint8_t> forged = ForgedJournal(image_, forgedImage, image_);
    WriteAll(run + "/forged", std::string(forged.begin(), forged.end()), 0600);
    ASSERT_EQ(chown((run + "/forged").c_str(), kOther, kOther), 0);
    const std::string script = Path("select.txt");
    WriteAll(script, "sel disk 0\r\n", 0600);

    Gate gate(Path("gate"));
    std::vector<std::string> env = {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + run};
    for (const std::string& setting : gate.Env("diskpart", "open", ".journal")) {
        env.push_back(setting);
    }
    Started diskpart(Program("diskpart"), {"/s", script}, env, "", Path("diskpart.out"));
    ASSERT_GT(diskpart.Pid(), 0);
    if (gate.Reached(diskpart)) {
        // Between the look and the opening: the other user's journal takes the name.
        const diskpart::ProcessResult swapped = AsOther({"exchange", run + "/forged", run + "/" + name});
        EXPECT_EQ(swapped.exitCode, 0) << swapped.output;
        gate.Open();
    }
    const diskpart::ProcessResult result = diskpart.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("DiskPart did not look for journals of interrupted runs: the run directory "
                                 "cannot be used (" +
                                 run + " is writable by others)."),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("rolled back"), std::string::npos) << result.output;
    EXPECT_EQ(images::SgdiskInfo(image_, 1).name.find("PWNED"), std::string::npos);
    ExpectDiskAsBefore();
}

// ---- the script ----

const char* const kPlantedScript =
    "sel disk 0\r\nsel part 4\r\nset id=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\r\nexit\r\n";

// The Windows directory can be written by the other user, who would put a script of their own in
// the place of the tool's between the tool's closing it and diskpart's reading it. The directory is
// refused: no script, no backup, no diskpart.
TEST_F(TrustAttack, AWindowsDirectoryOthersMayWriteIsRefused) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = SharedDirectory("shared-windows");
    WriteAll(windows + "/planted.txt", kPlantedScript, 0644);
    ASSERT_EQ(chown((windows + "/planted.txt").c_str(), kOther, kOther), 0);
    Gate gate(Path("gate"));
    const std::unique_ptr<Started> tool = StartToolGatedAtTheScript(windows, gate);
    ASSERT_GT(tool->Pid(), 0);
    if (gate.Reached(*tool)) {
        const diskpart::ProcessResult swapped =
            AsOther({"rename", windows + "/planted.txt", windows + "/VkScript.txt"});
        EXPECT_EQ(swapped.exitCode, 0) << swapped.output;
        gate.Open();
    }
    const diskpart::ProcessResult result = tool->Finish();
    EXPECT_EQ(result.exitCode, 18) << result.output;
    EXPECT_NE(result.output.find("vkdrumlin: the Windows directory " + windows + " cannot be used (" +
                                 windows + " is writable by others).\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(
        result.output.find("Not run: the Windows directory is unknown, so the table cannot be backed up.\n"),
        std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("DiskPart"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(windows + "/VkScript.txt"));
    EXPECT_FALSE(std::filesystem::exists(windows + "/Logs"));
    ExpectDiskAsBefore();
}

// In a Windows directory that passes the rules, the script's name comes to name another file all
// the same (whatever did that): diskpart, handed the file the tool wrote, refuses to run another,
// and nothing is done.
TEST_F(TrustAttack, AScriptSwappedInATrustedDirectoryIsStillCaught) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    WriteAll(windows + "/planted.txt", kPlantedScript, 0600);
    Gate gate(Path("gate"));
    const std::unique_ptr<Started> tool = StartToolGatedAtTheScript(windows, gate);
    ASSERT_GT(tool->Pid(), 0);
    ASSERT_TRUE(gate.Reached(*tool)) << tool->Finish().output;
    ASSERT_EQ(rename((windows + "/planted.txt").c_str(), (windows + "/VkScript.txt").c_str()), 0);
    gate.Open();
    const diskpart::ProcessResult result = tool->Finish();
    EXPECT_EQ(result.exitCode, 18) << result.output;
    EXPECT_NE(result.output.find("DiskPart was unable to open the script file " + windows +
                                 "/VkScript.txt: it is no longer the file that the program which started "
                                 "DiskPart wrote and handed down.\ndiskpart error because 3\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Reset not complete: "), std::string::npos) << result.output;
    ExpectDiskAsBefore();
}

// The name changes after diskpart has found it naming the file handed down, before diskpart reads:
// what diskpart carries out is what the tool wrote, read from the descriptor, never the other file.
// (The reset tool's own flow, with a script that only changes an attribute.)
TEST_F(TrustAttack, AScriptSwappedAfterDiskpartsCheckIsNeverRead) {
    ASSERT_NO_FATAL_FAILURE(MakeSmallDisk());
    const std::string windows = RootDirectory("windows");
    WriteAll(windows + "/planted.txt",
             "sel disk 0\r\nsel part 1\r\nset id=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\r\n", 0600);
    Gate gate(Path("gate"));
    std::vector<std::string> settings = {"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" DRUMLIN_BIN_DIR,
                                         "DRUMLIN_DRIVES=" + image_,
                                         "DRUMLIN_RUNDIR=" + RootDirectory("run", 0700)};
    for (const std::string& setting : gate.Env("diskpart", "pread", "DRUMLIN_SCRIPT_FD")) {
        settings.push_back(setting);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& setting : settings) {
        const std::string name = setting.substr(0, setting.find('='));
        const char* value = std::getenv(name.c_str());
        saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        setenv(name.c_str(), setting.substr(name.size() + 1).c_str(), 1);
    }
    const UniqueFd out(open(Path("tool.out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int ended[2];
    ASSERT_EQ(pipe2(ended, O_CLOEXEC), 0);
    UniqueFd endedRead(ended[0]);
    UniqueFd endedWrite(ended[1]);
    DWORD code = app::kNoExitCode;
    {
        platform::posix::PosixTool tool(platform::posix::Streams{0, out.Get(), out.Get()});
        platform::ScopedToolApi use(tool);
        std::thread runner([&] {
            app::RunScriptFile(u"VkScript.txt",
                               "sel disk 0\r\nsel part 2\r\ngpt attributes=0x8000000000000000\r\n",
                               app::kResetScriptLines, &code);
            endedWrite.Reset();
        });
        const bool reached = gate.Reached(endedRead.Get());
        if (reached) {
            ASSERT_EQ(rename((windows + "/planted.txt").c_str(), (windows + "/VkScript.txt").c_str()), 0);
            gate.Open();
        }
        runner.join();
        EXPECT_TRUE(reached) << "diskpart read no handed-down script";
    }
    for (const auto& [name, value] : saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    EXPECT_EQ(code, 0u) << ReadAll(Path("tool.out"));
    EXPECT_EQ(images::SgdiskInfo(image_, 2).attributes, "8000000000000000") << ReadAll(Path("tool.out"));
    // Only the attribute the tool's script set changed: the planted script's retype never ran.
    EXPECT_EQ(images::SgdiskInfo(image_, 1).type, images::SgdiskInfo(before_, 1).type);
    EXPECT_EQ(images::SgdiskInfo(image_, 2).type, images::SgdiskInfo(before_, 2).type);
}

// XDG_RUNTIME_DIR left as another user's (su without -): root's private directory is not made in
// it, whatever that user does there; the default /run/drumlin is used instead (here /run of a mount
// namespace of the test's own).
TEST_F(TrustAttack, AnotherUsersRuntimeDirectoryIsNotUsed) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string xdg = OthersDirectory("xdg-other", 0700);
    const std::string sys = StubDiskpart();
    const diskpart::ProcessResult probe =
        diskpart::RunProgram(Program("drumlin-test-actor"), {"private-run", "/bin/true"}, {}, "");
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "no mount namespace of our own here: " << probe.output;
    }
    const diskpart::ProcessResult result =
        diskpart::RunProgram(Program("drumlin-test-actor"), {"private-run", Program("vkdrumlin")},
                             ToolEnv({"XDG_RUNTIME_DIR=" + xdg, "DRUMLIN_SYSDIR=" + sys}), "y\n");
    EXPECT_EQ(result.exitCode, 18) << result.output;
    EXPECT_EQ(ReadAll(Path("stub-got")), "/run/drumlin/windows/VkScript.txt\n") << result.output;
    EXPECT_TRUE(IsDirectoryEmpty(xdg)) << "root made something in the other user's directory";
    ExpectDiskAsBefore();
}

// ---- the log ----

// A Logs link in the Windows directory that leads into the other user's directory: the log is not
// made there, one line says why, and the run is as it would be.
TEST_F(TrustAttack, ALogsLinkIntoAnotherUsersDirectoryIsNotFollowed) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    const std::string theirs = OthersDirectory("their-logs");
    ASSERT_EQ(symlink(theirs.c_str(), (windows + "/Logs").c_str()), 0);
    RootDirectory("run", 0700);
    const diskpart::ProcessResult result = RunTool(
        {"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" + StubDiskpart(), "DRUMLIN_RUNDIR=" + Path("run")});
    EXPECT_EQ(result.exitCode, 18) << result.output;
    EXPECT_NE(result.output.find("vkdrumlin: the directory " + windows + "/Logs cannot be used (" + theirs +
                                 " belongs to another user (uid " + std::to_string(kOther) + ")).\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("diskpart successful\n"), std::string::npos) << result.output;
    EXPECT_TRUE(IsDirectoryEmpty(theirs)) << "the log was made in the other user's directory";
    ExpectDiskAsBefore();
}

// A log that the other user holds locked (it may read it): the run finishes, one line says the
// lines are not written there, the log keeps what it held; never a wait for ever.
TEST_F(TrustAttack, ALogLockedByAnotherUserLosesItsLinesNotTheRun) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    const std::string log = RootDirectory("windows/Logs") + "/VkDrumlin.log";
    WriteAll(log, "earlier\n", 0644);
    RootDirectory("run", 0700);
    Started holder(kSetpriv,
                   {"--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                    "--clear-groups", Program("drumlin-test-actor"), "hold-lock", log},
                   {"PATH=/usr/bin:/bin"}, "", Path("holder.out"));
    ASSERT_EQ(holder.FirstLine(), "locked") << holder.Finish().output;

    const diskpart::ProcessResult result = RunTool(
        {"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" + StubDiskpart(), "DRUMLIN_RUNDIR=" + Path("run")});
    EXPECT_EQ(result.exitCode, 18) << result.output;
    EXPECT_NE(result.output.find("vkdrumlin: the log " + log +
                                 " is locked by another program: this run's lines "
                                 "are written to it only once it lets go.\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("diskpart successful\n"), std::string::npos) << result.output;
    EXPECT_EQ(ReadAll(log), "earlier\n");
    EXPECT_EQ(holder.Finish().exitCode, 0);
    ExpectDiskAsBefore();
}

// A FIFO at the log's name, with a reader the other user keeps open or without one: refused at once,
// the run finishes.
TEST_F(TrustAttack, AFifoAsTheLogHoldsNothing) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    const std::string log = RootDirectory("windows/Logs") + "/VkDrumlin.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    RootDirectory("run", 0700);
    const std::string sys = StubDiskpart();
    for (const bool reader : {true, false}) {
        SCOPED_TRACE(reader ? "a reader holds it open" : "no reader");
        std::unique_ptr<Started> holder;
        if (reader) {
            holder = std::make_unique<Started>(
                kSetpriv,
                std::vector<std::string>{"--reuid=" + std::to_string(kOther),
                                         "--regid=" + std::to_string(kOther), "--clear-groups",
                                         Program("drumlin-test-actor"), "hold-fifo", log},
                std::vector<std::string>{"PATH=/usr/bin:/bin"}, "", Path("holder.out"));
            ASSERT_EQ(holder->FirstLine(), "open") << holder->Finish().output;
        }
        const diskpart::ProcessResult result =
            RunTool({"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" + sys, "DRUMLIN_RUNDIR=" + Path("run")});
        EXPECT_EQ(result.exitCode, 18) << result.output;
        EXPECT_NE(result.output.find("diskpart successful\n"), std::string::npos) << result.output;
        struct stat st {};
        EXPECT_TRUE(lstat(log.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
    ExpectDiskAsBefore();
}

// ---- the program ----

// The system directory, where the reset tool finds the diskpart it starts as root, can be written by
// the other user, or holds a program the other user can write or owns: the other user's program
// (here one that names partition 1 PWNED and leaves a mark) is put in place of diskpart, or over it.
// The program is refused before it is started: one line that names it or its directory and why,
// "Create process fail", and the disk byte for byte as it was.
TEST_F(TrustAttack, AProgramOthersCanPlantOrChangeIsNeverStarted) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    RootDirectory("run", 0700);
    const std::string mark = Path("planted-ran");
    const std::string planted =
        "#!/bin/sh\nsgdisk -c 1:PWNED '" + image_ + "' >/dev/null 2>&1\ntouch '" + mark + "'\nexit 0\n";
    const std::string good = "#!/bin/sh\nexit 0\n";
    const std::string other = " (uid " + std::to_string(kOther) + ")";
    // The refusal of the system directory name, for why.
    const auto directoryRefused = [&](const std::string& name, const std::string& why) {
        return "the program's directory " + Path(name) + " cannot be used (" + Path(name) + why + ").";
    };
    struct Case {
        const char* what;
        std::function<std::string()> place; // makes the system directory as the other user left it
        std::string says;                   // after "vkdrumlin: "
    };
    const Case cases[] = {
        {"a system directory of theirs, their diskpart planted in it",
         [&] {
             const std::string sys = OthersDirectory("their-sys");
             EXPECT_EQ(AsOther({"write", sys + "/diskpart"}, planted).exitCode, 0);
             return sys;
         },
         directoryRefused("their-sys", " belongs to another user" + other)},
        {"a system directory everyone may write, their diskpart renamed over root's",
         [&] {
             const std::string sys = SharedDirectory("shared-sys");
             WriteAll(sys + "/diskpart", good, 0755);
             EXPECT_EQ(AsOther({"write", sys + "/theirs"}, planted).exitCode, 0);
             EXPECT_EQ(AsOther({"rename", sys + "/theirs", sys + "/diskpart"}).exitCode, 0);
             return sys;
         },
         directoryRefused("shared-sys", " is writable by others")},
        {"a sticky directory everyone may write (as /tmp), their diskpart planted in it",
         [&] {
             const std::string sys = SharedDirectory("sticky-sys");
             EXPECT_EQ(chmod(sys.c_str(), 01777), 0);
             EXPECT_EQ(AsOther({"write", sys + "/diskpart"}, planted).exitCode, 0);
             return sys;
         },
         directoryRefused("sticky-sys", " is writable by others")},
        {"root's directory, a diskpart everyone may write, rewritten by them",
         [&] {
             const std::string sys = RootDirectory("writable-sys");
             WriteAll(sys + "/diskpart", good, 0777);
             EXPECT_EQ(AsOther({"write", sys + "/diskpart"}, planted).exitCode, 0);
             return sys;
         },
         "the program " + Path("writable-sys") + "/diskpart cannot be started (others may write to it)."},
        {"root's directory, a diskpart of theirs",
         [&] {
             const std::string sys = RootDirectory("their-program-sys");
             WriteAll(sys + "/diskpart", planted, 0755);
             EXPECT_EQ(chown((sys + "/diskpart").c_str(), kOther, kOther), 0);
             return sys;
         },
         "the program " + Path("their-program-sys") +
             "/diskpart cannot be started (it belongs to another user" + other + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sys = c.place();
        const diskpart::ProcessResult result =
            RunTool({"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" + sys, "DRUMLIN_RUNDIR=" + Path("run")});
        EXPECT_EQ(result.exitCode, 18) << result.output;
        EXPECT_NE(result.output.find("vkdrumlin: " + c.says + "\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("Create process fail\ndiskpart error because 4294967295\n"),
                  std::string::npos)
            << result.output;
        EXPECT_FALSE(std::filesystem::exists(mark)) << "the other user's program ran";
        EXPECT_EQ(images::SgdiskInfo(image_, 1).name.find("PWNED"), std::string::npos);
        ExpectDiskAsBefore();
    }
}

// ---- the backup ----

// Names the backup could take, made before the run (a link, a file, a directory): the reset goes on
// under the next free name, and nothing that was there is replaced or followed.
TEST_F(TrustAttack, BackupNamesTakenAheadAreGoneRoundNotFollowed) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string windows = RootDirectory("windows");
    RootDirectory("run", 0700);
    // The time the run will read (the gate library fixes it): 2026-12-16 06:30:05 UTC.
    const std::string stamp = "20261216T063005Z";
    const std::string victim = Path("victim");
    ASSERT_EQ(symlink(victim.c_str(), (windows + "/VkDrumlin-disk0-" + stamp + ".gpt").c_str()), 0);
    WriteAll(windows + "/VkDrumlin-disk0-" + stamp + "-1.gpt", "someone's", 0600);
    RootDirectory("windows/VkDrumlin-disk0-" + stamp + "-2.gpt");
    const diskpart::ProcessResult result =
        RunTool({"DRUMLIN_WINDIR=" + windows, "DRUMLIN_SYSDIR=" + StubDiskpart(),
                 "DRUMLIN_RUNDIR=" + Path("run"), "LD_PRELOAD=" + Program("drumlin-test-gate-points.so"),
                 "ASAN_OPTIONS=verify_asan_link_order=0", "DRUMLIN_TEST_REALTIME=1797402605"});
    EXPECT_EQ(result.exitCode, 18) << result.output;
    const std::string backup = windows + "/VkDrumlin-disk0-" + stamp + "-3.gpt";
    EXPECT_NE(result.output.find("Table of disk 0 saved to " + backup + " (17920 bytes).\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("diskpart successful\n"), std::string::npos) << result.output;
    struct stat st {};
    ASSERT_EQ(lstat(backup.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 17920);
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_EQ(ReadAll(windows + "/VkDrumlin-disk0-" + stamp + "-1.gpt"), "someone's");
    ExpectDiskAsBefore();
}

// ---- the drive lock ----

// A descriptor of the drive handed down without the lock (forged, or a parent's that never locked
// it): diskpart takes a lock of its own and lets it go when it ends, never one on the caller's open
// file that would outlast it.
TEST_F(TrustAttack, AHandedDownDescriptorWithoutTheLockLeavesNoLockBehind) {
    ASSERT_NO_FATAL_FAILURE(MakeSmallDisk());
    const std::string script = Path("attributes.txt");
    WriteAll(script, "sel disk 0\r\nsel part 2\r\ngpt attributes=0x8000000000000000\r\n", 0600);
    UniqueFd handed(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handed);
    diskpart::ChildLink link;
    link.keep = {handed.Get()};
    const diskpart::ProcessResult run =
        diskpart::RunProgram(Program("diskpart"), {"/s", script},
                             {"DRUMLIN_DRIVES=" + image_, "DRUMLIN_RUNDIR=" + RootDirectory("run", 0700),
                              "DRUMLIN_HELD_DRIVE_FDS=" + std::to_string(handed.Get())},
                             "", std::move(link));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(images::SgdiskInfo(image_, 2).attributes, "8000000000000000");
    // The drive is free again: nothing holds a lock on it, the descriptor that was handed down included.
    const UniqueFd probe(open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(flock(probe.Get(), LOCK_EX | LOCK_NB), 0) << "the drive is left locked";
    EXPECT_EQ(ReadAll("/proc/self/fdinfo/" + std::to_string(handed.Get())).find("lock:"), std::string::npos);
}

// ---- the run directory ----

// A run directory others may write to ends the reset tool's run as a second instance does: exit 0,
// one line, nothing done.
TEST_F(TrustAttack, ARunDirectoryOthersMayWriteEndsTheRun) {
    ASSERT_NO_FATAL_FAILURE(MakePc());
    const std::string run = SharedDirectory("shared-run");
    const diskpart::ProcessResult result =
        RunTool({"DRUMLIN_WINDIR=" + RootDirectory("windows"), "DRUMLIN_SYSDIR=" + StubDiskpart(),
                 "DRUMLIN_RUNDIR=" + run});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "vkdrumlin: the instance lock cannot be set up in " + run + " (" + run +
                                 " is writable by others), so this run ends here.\n");
    EXPECT_TRUE(IsDirectoryEmpty(run));
    EXPECT_FALSE(std::filesystem::exists(Path("stub-got")));
    ExpectDiskAsBefore();
}

} // namespace
