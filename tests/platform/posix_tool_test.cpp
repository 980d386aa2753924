// The reset tool's Linux operations with real files and real child processes: a stub diskpart,
// written by each test into its own temporary directory, records what it was given.
#include "platform/posix/PosixTool.h"

#include "app/DiskpartScript.h"
#include "platform/posix/UniqueFd.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// SetUp saves these and TearDown puts them back. A test that sets a variable outside this list,
// such as DRUMLIN_SCRIPT_FD or DRUMLIN_DRIVES, has to unset it itself, or it leaks into the tests
// that run after it.
const char* const kEnvironment[] = {"DRUMLIN_WINDIR", "DRUMLIN_SYSDIR", "DRUMLIN_RUNDIR", "XDG_RUNTIME_DIR",
                                    "STUB_OUT"};
const std::string kScript(app::kResetScript);

// A file that cannot be opened reads as "", the same as an empty one, so a check against "" does
// not prove that the file exists.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inner block closes the stream before the mode is set and before anyone runs the file: Linux
// refuses to execute a file that is still open for writing. Setting the mode afterwards also makes
// it exact, whatever the umask took away at creation.
void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::permissions(path, mode);
}

std::u16string Wide(const std::string& text) {
    return platform::FromUtf8(text);
}

// Gives each test its own directory tree, an environment that points into it, and a tool whose
// standard error is a file there. app::RunDiskpartScript takes no tool as an argument; it works on
// the one that `use` installs, while other tests call `tool` directly.
class PosixToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kEnvironment) {
            // getenv points into the environment itself, so the value is copied before the setenv
            // calls below can replace it. An unset variable is kept as nullopt, apart from an
            // empty one, so that TearDown can unset it again.
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        char pattern[] = "/tmp/drumlin-tool-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        windir = root / "Win dows"; // a space, so the path must stay one argument
        sysdir = root / "sys";
        out = root / "out";
        // root / "run" is not made here: the mutex test expects the tool to create it with
        // owner-only permissions, and one of the lock cases creates it itself.
        for (const auto& dir : {windir, sysdir, out, root / "xdg"}) {
            fs::create_directory(dir);
        }
        fs::permissions(root / "xdg", fs::perms::owner_all);
        ::setenv("DRUMLIN_WINDIR", windir.c_str(), 1);
        ::setenv("DRUMLIN_SYSDIR", sysdir.c_str(), 1);
        ::setenv("DRUMLIN_RUNDIR", (root / "run").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "xdg").c_str(), 1);
        ::setenv("STUB_OUT", out.c_str(), 1);
        // Working inside root lets the tests compare the stub's working directory with a known
        // path. It also makes relative names such as "here" and "sys/diskpart" point at real
        // files, so a refusal of them cannot come from a missing file.
        cwd_ = fs::current_path();
        fs::current_path(root);

        // O_APPEND matters because tests cut this file to zero with ftruncate, which does not move
        // the descriptor's offset. Without it, a write after 20 earlier bytes would land at offset
        // 20 and leave 20 zero bytes in front of the expected text.
        errFile.Reset(
            ::open((root / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(errFile);
        errFd = errFile.Get();
        tool = std::make_unique<platform::posix::PosixTool>(platform::posix::Streams{0, 1, errFd});
        use = std::make_unique<platform::ScopedToolApi>(*tool);
    }

    void TearDown() override {
        // Taken down in reverse order of set-up: the scope refers to the tool, and the tool writes
        // to errFile's descriptor. The working directory is restored before root, which it points
        // to until then, is removed.
        use.reset();
        tool.reset();
        errFile.Reset();
        fs::current_path(cwd_);
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A stub diskpart in the system directory: it records its argument count and arguments, its
    // working directory, the script it was pointed at and that file's mode, then runs `ending`.
    void WriteStub(const std::string& ending, fs::perms mode = fs::perms::owner_all) {
        // The recorded files double as proof that the stub ran: tests of a refused start check
        // that out / "seen" does not exist. The stub needs the script to exist at the path in its
        // second argument while it runs, since cat and stat both open or look it up by that name.
        WriteFile(sysdir / "diskpart",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$#\" \"$1\" \"$2\" > \"$STUB_OUT/args\"\n"
                  "pwd > \"$STUB_OUT/cwd\"\n"
                  "cat \"$2\" > \"$STUB_OUT/seen\"\n"
                  "stat -c %a \"$2\" > \"$STUB_OUT/mode\"\n" +
                      ending + "\n",
                  mode);
    }

    // Reads through the name with a stream of its own, so the offset of errFd plays no part and
    // the whole text since the last truncation comes back.
    std::string Stderr() { return ReadFile(root / "stderr"); }
    fs::path ScriptPath() const { return windir / "VkScript.txt"; }

    fs::path root, windir, sysdir, out;
    platform::posix::UniqueFd errFile;
    int errFd = -1; // errFile's descriptor, the tool's standard error
    std::unique_ptr<platform::posix::PosixTool> tool;
    std::unique_ptr<platform::ScopedToolApi> use;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    fs::path cwd_;
};

TEST_F(PosixToolTest, DiskpartRunsOnTheScriptAndTheScriptIsGoneAfterwards) {
    struct Case {
        const char* ending;
        const char* stderrText;
    };
    const Case cases[] = {
        {"exit 0", "diskpart successful\n"},
        {"exit 2", "diskpart error because 2\n"},
        {"kill -KILL $$", "diskpart error because 137\n"}, // a killed diskpart is no success
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        WriteStub(c.ending);
        ASSERT_EQ(::ftruncate(errFd, 0), 0);

        // The result is 1 for a failed or killed diskpart too; the outcome shows in the text on
        // standard error. A program ended by a signal is reported as 128 plus the signal number,
        // so SIGKILL, 9, gives 137.
        EXPECT_EQ(app::RunDiskpartScript(), 1);
        EXPECT_EQ(Stderr(), c.stderrText);
        // The first line is the argument count. The Windows directory's name holds a space, so a
        // path split at blanks would give 3 here instead of 2.
        EXPECT_EQ(ReadFile(out / "args"), "2\n/s\n" + ScriptPath().string() + "\n");
        EXPECT_EQ(ReadFile(out / "seen"), kScript);
        EXPECT_EQ(ReadFile(out / "mode"), "600\n"); // owner only stands in for hidden and system
        EXPECT_EQ(ReadFile(out / "cwd"), root.string() + "\n");
        // symlink_status looks at the name itself, so a dangling link left at the script's path
        // would count as present, where a plain exists would follow it and miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ScriptPath())));
    }
}

// diskpart is handed the script as the open file the tool wrote (DRUMLIN_SCRIPT_FD), whatever the
// tool's own environment said; no other program gets it, and the tool keeps no descriptor of it once
// the run is over.
TEST_F(PosixToolTest, TheScriptIsHandedDownAsTheFileWritten) {
    // cat and stat run as children of the shell, so /proc/self/fd is their own descriptor table,
    // and the script is in it only if its descriptor survives into them. With -L stat follows the
    // /proc link and prints the inode of the file behind it, not that of the link.
    WriteFile(sysdir / "diskpart",
              "#!/bin/sh\n"
              "printf '%s' \"$DRUMLIN_SCRIPT_FD\" > \"$STUB_OUT/fd\"\n"
              "cat \"/proc/self/fd/$DRUMLIN_SCRIPT_FD\" > \"$STUB_OUT/viafd\"\n"
              "stat -L -c %i \"/proc/self/fd/$DRUMLIN_SCRIPT_FD\" > \"$STUB_OUT/fdinode\"\n"
              "stat -c %i \"$2\" > \"$STUB_OUT/nameinode\"\n",
              fs::perms::owner_all);
    ::setenv("DRUMLIN_SCRIPT_FD", "0", 1); // an outer caller's: not passed on
    EXPECT_EQ(app::RunDiskpartScript(), 1);
    ::unsetenv("DRUMLIN_SCRIPT_FD");
    EXPECT_EQ(Stderr(), "diskpart successful\n");
    const std::string fd = ReadFile(out / "fd");
    EXPECT_FALSE(fd.empty());
    EXPECT_NE(fd, "0");
    EXPECT_EQ(ReadFile(out / "viafd"), kScript);
    // Equal inodes show that the descriptor and the name lead to one file; a copy with the same
    // bytes would pass the check above but not this one.
    EXPECT_EQ(ReadFile(out / "fdinode"), ReadFile(out / "nameinode"));
    // Nothing of the script stays open in the tool.
    for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
        // The listing includes the descriptor the iteration itself uses, and an entry may be gone
        // when it is looked at, so the form that does not throw is used. A deleted file's link
        // still shows its old path followed by " (deleted)", so searching for the name finds it as
        // well.
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(e.path(), error).string().find("VkScript.txt"), std::string::npos);
    }

    // Another program, or diskpart on another file: nothing handed down.
    WriteFile(sysdir / "other",
              "#!/bin/sh\nprintf '%s' \"${DRUMLIN_SCRIPT_FD-unset}\" > \"$STUB_OUT/other\"\n",
              fs::perms::owner_all);
    const std::u16string program = Wide((sysdir / "other").string());
    HANDLE file =
        tool->CreateFileW(Wide(ScriptPath().string()).c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0x86);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(tool->CloseHandle(file));
    // Both lines start the program `other`, and each misses one half of what the hand-down needs:
    // the first names the script just written but does not begin with diskpart, the second begins
    // with diskpart but names another file.
    for (const std::u16string& line : {u"other /s " + Wide(ScriptPath().string()),
                                       u"diskpart /s " + Wide((windir / "elsewhere.txt").string())}) {
        // The command line parameter is a pointer to writable characters, so the call gets a copy
        // and not the constant list element.
        std::u16string copy = line;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(tool->CreateProcessW(program.c_str(), copy.data(), CREATE_NO_WINDOW, &pi));
        EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(tool->CloseHandle(pi.hThread));
        EXPECT_TRUE(tool->CloseHandle(pi.hProcess));
        // The shell's ${NAME-unset} prints "unset" only when the variable is absent; one that was
        // passed on empty would leave an empty file here.
        EXPECT_EQ(ReadFile(out / "other"), "unset");
    }
    EXPECT_TRUE(tool->DeleteFileW(Wide(ScriptPath().string()).c_str()));
}

// A diskpart that is missing, or that fails the checks on the program file (opened without
// following a link, looked at on its descriptor), is not started: the refusal is one line that names
// the file, then the tool's own lines, and the script is deleted all the same.
TEST_F(PosixToolTest, DiskpartThatCannotStartIsReportedAndTheScriptStillDeleted) {
    struct Case {
        const char* name;
        std::function<void()> place;
        std::string refusal; // the line naming the program, "" when there is none
    };
    const fs::path program = sysdir / "diskpart";
    // Stops after the opening parenthesis: each case adds its reason and the closing part, so the
    // full line is compared and not just a piece of it.
    const std::string refused = std::string(program_invocation_short_name) + ": the program " +
                                program.string() + " cannot be started (";
    const Case cases[] = {
        {"missing", [] {}, ""},
        {"not executable", [&] { WriteStub("exit 0", fs::perms::owner_read | fs::perms::owner_write); },
         refused + "it is not executable).\n"},
        {"writable by its group", [&] { WriteStub("exit 0", fs::perms::owner_all | fs::perms::group_write); },
         refused + "others may write to it).\n"},
        {"writable by others", [&] { WriteStub("exit 0", fs::perms::owner_all | fs::perms::others_write); },
         refused + "others may write to it).\n"},
        {"a symbolic link to a good program",
         [&] {
             // The target is the user's own, executable and closed to others, so the link is the
             // one thing wrong. If it were followed, the target would create the file "seen",
             // which is checked below.
             WriteFile(root / "real-diskpart", "#!/bin/sh\ntouch \"$STUB_OUT/seen\"\n", fs::perms::owner_all);
             fs::create_symlink(root / "real-diskpart", program);
         },
         refused + "it is a symbolic link).\n"},
        {"a directory", [&] { fs::create_directory(program); }, refused + "it is not a regular file).\n"},
        {"another user's",
         [&] {
             WriteStub("exit 0");
             // Giving a file to another user needs root, so the loop skips this case for anyone
             // else. An ASSERT inside a lambda leaves the lambda but not the test; the checks
             // after it still run.
             ASSERT_EQ(::chown(program.c_str(), 64123, 64123), 0);
         },
         refused + "it belongs to another user (uid 64123)).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) {
            continue;
        }
        // remove_all copes with whatever the case before left here: a file, a link, which it
        // removes without touching the target, a directory, or nothing. The name has to be free
        // before `place` runs, as creating a link fails on an existing name.
        fs::remove_all(program);
        c.place();
        ASSERT_EQ(::ftruncate(errFd, 0), 0);

        EXPECT_EQ(app::RunDiskpartScript(), 1);
        // 4294967295 is the largest 32-bit unsigned value, the one -1 turns into; it stands where
        // an exit code would, since no program ran.
        EXPECT_EQ(Stderr(), c.refusal + "Create process fail\ndiskpart error because 4294967295\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(ScriptPath())));
        EXPECT_FALSE(fs::exists(out / "seen"));
    }
}

// The system directory is opened by the rules every directory the tool uses passes: one that others
// may write to holds no program the tool starts.
TEST_F(PosixToolTest, DiskpartInASystemDirectoryOthersMayWriteIsNotStarted) {
    WriteStub("exit 0");
    // The stub itself keeps its owner-only mode and would pass the checks on the program file, so
    // the refusal can come only from the directory.
    fs::permissions(sysdir, fs::perms::all);
    EXPECT_EQ(app::RunDiskpartScript(), 1);
    EXPECT_EQ(Stderr(),
              std::string(program_invocation_short_name) + ": the program's directory " + sysdir.string() +
                  " cannot be used (" + sysdir.string() +
                  " is writable by others).\nCreate process fail\ndiskpart error because 4294967295\n");
    EXPECT_FALSE(fs::exists(out / "seen"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ScriptPath())));
}

TEST_F(PosixToolTest, ReadOnlyLeftoverIsReplaced) {
    // Without write permission an ordinary user could not open this file for writing, so the run
    // succeeds only if the leftover is replaced and not rewritten. Root ignores that permission,
    // so under root the test shows less.
    WriteFile(ScriptPath(), "left by an earlier run", fs::perms::owner_read);
    WriteStub("exit 0");

    EXPECT_EQ(app::RunDiskpartScript(), 1);
    EXPECT_EQ(Stderr(), "diskpart successful\n");
    EXPECT_EQ(ReadFile(out / "seen"), kScript);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ScriptPath())));
}

// Whatever someone planted at the script's path, the script goes into a file of its own and the
// other file keeps its bytes and its mode.
TEST_F(PosixToolTest, NothingPlantedAtTheScriptPathIsWrittenThrough) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& victim)> plant;
        // False for the dangling link, whose target `plant` removes: there the check is that the
        // run did not create the target through the link.
        bool victimExists;
    };
    const Case cases[] = {
        {"symbolic link", [&](const fs::path& v) { fs::create_symlink(v, ScriptPath()); }, true},
        {"dangling symbolic link",
         [&](const fs::path& v) {
             fs::remove(v);
             fs::create_symlink(v, ScriptPath());
         },
         false},
        {"hard link", [&](const fs::path& v) { fs::create_hard_link(v, ScriptPath()); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path victim = root / "victim";
        // The mode is 0640, unlike the script's 0600, so changing permissions through the planted
        // name would show as well as changing bytes. With a hard link both names share one inode,
        // and even truncating the script's path would empty this file.
        WriteFile(victim, "keep me", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        c.plant(victim);
        WriteStub("exit 0");

        EXPECT_EQ(app::RunDiskpartScript(), 1);
        EXPECT_EQ(ReadFile(out / "seen"), kScript);
        EXPECT_FALSE(fs::exists(fs::symlink_status(ScriptPath())));
        ASSERT_EQ(fs::exists(victim), c.victimExists);
        if (c.victimExists) {
            EXPECT_EQ(ReadFile(victim), "keep me");
            EXPECT_EQ(fs::status(victim).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        fs::remove(victim);
    }
}

TEST_F(PosixToolTest, RelativePathsAreRefused) {
    platform::posix::PosixTool& t = *tool;
    EXPECT_EQ(t.CreateFileW(u"VkScript.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0x86), INVALID_HANDLE_VALUE);
    EXPECT_EQ(t.GetLastError(), ERROR_PATH_NOT_FOUND);
    // The working directory is root, so this is where the file would have appeared had the
    // relative name been used.
    EXPECT_FALSE(fs::exists(root / "VkScript.txt"));
    WriteFile(root / "here", "x", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(t.DeleteFileW(u"here"));
    EXPECT_FALSE(t.SetFileAttributesW(u"here", 0x86));
    EXPECT_TRUE(fs::exists(root / "here"));
    PROCESS_INFORMATION pi{};
    char16_t line[] = u"diskpart /s x";
    // A good stub at the relative path makes sure that ERROR_PATH_NOT_FOUND below is the answer to
    // a relative name and not to a missing program.
    WriteStub("exit 0");
    ASSERT_TRUE(fs::exists(root / "sys" / "diskpart"));
    EXPECT_FALSE(t.CreateProcessW(u"sys/diskpart", line, CREATE_NO_WINDOW, &pi));
    EXPECT_EQ(t.GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(PosixToolTest, ProcessWaitTimesOutThenReportsTheKillingSignal) {
    // exec turns the shell into sleep under the same process id, so the signal sent below ends the
    // sleep itself. Without it the shell alone would die, and the wait, which also covers what a
    // program started, could last the full 30 seconds.
    WriteFile(sysdir / "sleeper", "#!/bin/sh\nexec sleep 30\n", fs::perms::owner_all);
    std::u16string program = Wide((sysdir / "sleeper").string());
    char16_t line[] = u"sleeper";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(tool->CreateProcessW(program.c_str(), line, CREATE_NO_WINDOW, &pi));

    EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(tool->GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    ASSERT_EQ(::kill(static_cast<pid_t>(pi.dwProcessId), SIGTERM), 0);
    EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(tool->GetExitCodeProcess(pi.hProcess, &code));
    // SIGTERM is 15, so the code is 143. GetExitCodeProcess can be asked again after the wait, as
    // long as the process handle is open.
    EXPECT_EQ(code, 128u + SIGTERM);
    EXPECT_TRUE(tool->CloseHandle(pi.hThread));
    EXPECT_TRUE(tool->CloseHandle(pi.hProcess));
    EXPECT_FALSE(tool->CloseHandle(pi.hProcess)); // closed once only
    EXPECT_EQ(tool->GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SplitCommandLine, KeepsTheRestOfTheLineAsOneArgument) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* line;
        Args args;
    };
    // At most three arguments come out. The first two end at a space or tab; the third is the rest
    // of the line as it stands, so in the third case the double space, the quotes and the last
    // blank are kept. Blanks with nothing behind them add no empty argument.
    const Case cases[] = {
        {"diskpart /s C:\\Windows\\VkScript.txt", {"diskpart", "/s", "C:\\Windows\\VkScript.txt"}},
        {"diskpart /s /srv/my dir/VkScript.txt", {"diskpart", "/s", "/srv/my dir/VkScript.txt"}},
        {"  diskpart \t/s   /a  b \"c\" ", {"diskpart", "/s", "/a  b \"c\" "}},
        {"diskpart /s", {"diskpart", "/s"}},
        {"diskpart /s   ", {"diskpart", "/s"}},
        {"diskpart", {"diskpart"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::posix::SplitCommandLine(c.line), c.args) << "line: [" << c.line << "]";
    }
}

TEST_F(PosixToolTest, SecondHolderOfTheMutexNameSeesAlreadyExists) {
    const char16_t* name = u"VkDrumlin_2013_Extension5199";
    // The configured round has to come first, because the other one unsets DRUMLIN_RUNDIR and
    // nothing sets it again before TearDown.
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "DRUMLIN_RUNDIR" : "private directory");
        if (!configured) {
            ::unsetenv("DRUMLIN_RUNDIR");
        }
        HANDLE first = tool->CreateMutexW(name);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(tool->GetLastError(), ERROR_SUCCESS);
        // A taken name still yields a handle, which has to be closed like the first; the last
        // error is the one sign that someone else holds the name. The first call must therefore
        // set ERROR_SUCCESS explicitly for the two to be told apart.
        HANDLE second = tool->CreateMutexW(name);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(tool->GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_TRUE(tool->CloseHandle(second));
        EXPECT_TRUE(tool->CloseHandle(first));

        HANDLE third = tool->CreateMutexW(name); // the name is free again
        ASSERT_NE(third, nullptr);
        EXPECT_EQ(tool->GetLastError(), ERROR_SUCCESS);
        EXPECT_TRUE(tool->CloseHandle(third));

        fs::path dir = configured ? root / "run" : root / "xdg" / "drumlin";
        // Checked after every handle is closed: the lock file stays on disk, so its presence does
        // not mean that the name is held.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "VkDrumlin_2013_Extension5199.lock")));
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    }
}

TEST_F(PosixToolTest, UnsafeLockPlacesAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char16_t* mutexName;
        DWORD error;
    };
    const Case cases[] = {
        {"private directory is a symbolic link to a directory others may write to",
         [&] {
             ::unsetenv("DRUMLIN_RUNDIR");
             fs::create_directory(root / "elsewhere");
             fs::permissions(root / "elsewhere", fs::perms::all);
             fs::create_directory_symlink(root / "elsewhere", root / "xdg" / "drumlin");
         },
         u"guard", ERROR_ACCESS_DENIED},
        {"private directory writable by others",
         [&] {
             ::unsetenv("DRUMLIN_RUNDIR");
             fs::create_directory(root / "xdg" / "drumlin");
             fs::permissions(root / "xdg" / "drumlin", fs::perms::all);
         },
         u"guard", ERROR_ACCESS_DENIED},
        {"lock file is a symbolic link",
         [&] {
             fs::create_directory(root / "run");
             // The victim does not exist, so opening the lock file through this link would create
             // it, which is checked after the call.
             fs::create_symlink(root / "victim", root / "run" / "guard.lock");
         },
         u"guard", ERROR_ACCESS_DENIED},
        {"the run directory's parent is missing",
         [&] { ::setenv("DRUMLIN_RUNDIR", (root / "gone" / "run").c_str(), 1); }, u"guard",
         ERROR_ACCESS_DENIED},
        {"name with a slash", [] {}, u"../guard", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Standard error is not cut between these cases, so the text from this length on is what
        // the present case added.
        const std::size_t errBefore = Stderr().size();
        EXPECT_EQ(tool->CreateMutexW(c.mutexName), nullptr);
        EXPECT_EQ(tool->GetLastError(), c.error);
        // A guard that cannot be set up ends the run as another instance does, and says where.
        if (c.error == ERROR_ACCESS_DENIED) {
            const std::string said = Stderr().substr(errBefore);
            EXPECT_NE(said.find("the instance lock cannot be set up in "), std::string::npos) << said;
            // Works out which directory the message has to name: DRUMLIN_RUNDIR where the case
            // leaves it set, otherwise the private one below XDG_RUNTIME_DIR.
            const std::string dir = std::getenv("DRUMLIN_RUNDIR") ? std::getenv("DRUMLIN_RUNDIR") : "";
            const std::string named = dir.empty() ? (root / "xdg" / "drumlin").string() : dir;
            EXPECT_NE(said.find(named), std::string::npos) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
        }
        EXPECT_FALSE(fs::exists(root / "victim"));
        EXPECT_FALSE(fs::exists(root / "elsewhere" / "guard.lock"));

        std::error_code ignored;
        // Removing xdg/drumlin takes away just the link when it is one, so its target is listed
        // too. With DRUMLIN_RUNDIR set again, the next case starts from the same state as the
        // first.
        for (const auto& p : {root / "xdg" / "drumlin", root / "run", root / "elsewhere"}) {
            fs::remove_all(p, ignored);
        }
        ::setenv("DRUMLIN_RUNDIR", (root / "run").c_str(), 1);
    }
}

TEST_F(PosixToolTest, DirectoriesComeFromTheEnvironmentOrPrivateDefaults) {
    char16_t path[260] = {};
    ASSERT_TRUE(tool->SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE));
    EXPECT_EQ(std::u16string(path), Wide(windir.string()));

    ::unsetenv("DRUMLIN_WINDIR");
    // The last argument says whether a missing folder may be made: FALSE fails here, and the same
    // call with TRUE creates the default with owner-only permissions.
    EXPECT_FALSE(tool->SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, FALSE)); // not there yet
    ASSERT_TRUE(tool->SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE));
    fs::path made = root / "xdg" / "drumlin" / "windows";
    EXPECT_EQ(std::u16string(path), Wide(made.string()));
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);

    ::setenv("DRUMLIN_WINDIR", "relative/dir", 1);
    // A relative value is an error and does not fall back to the private default, although that
    // folder exists by now.
    EXPECT_FALSE(tool->SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, TRUE));

    char16_t sys[260] = {};
    // On success the count leaves out the terminating null, so it can serve as the string's
    // length; the size reported for a buffer that is too small includes it, hence n + 1 below.
    UINT n = tool->GetSystemDirectoryW(sys, 260);
    EXPECT_EQ(std::u16string(sys, n), Wide(sysdir.string()));
    EXPECT_EQ(tool->GetSystemDirectoryW(sys, 3), n + 1); // too small: the size it needs

    ::unsetenv("DRUMLIN_SYSDIR");
    n = tool->GetSystemDirectoryW(sys, 260);
    EXPECT_EQ(std::u16string(sys, n), Wide(fs::read_symlink("/proc/self/exe").parent_path().string()));
}

TEST_F(PosixToolTest, PathsJoinWithSlashesWithinTheirBuffer) {
    char16_t path[260] = u"/srv/win";
    // The result points at the terminating null after the slash: "/srv/win" has 8 characters, the
    // slash takes index 8 and the null index 9.
    EXPECT_EQ(tool->PathAddBackslashW(path), path + 9);
    EXPECT_EQ(std::u16string(path), u"/srv/win/");
    EXPECT_EQ(tool->PathAddBackslashW(path), path + 9); // already there
    EXPECT_TRUE(tool->PathAppendW(path, u"VkScript.txt"));
    EXPECT_EQ(std::u16string(path), u"/srv/win/VkScript.txt");

    char16_t bare[260] = u"/srv";
    // The leading slash of the added part is merged with the joint: the result has one slash, and
    // the part does not replace the path as an absolute one would.
    EXPECT_TRUE(tool->PathAppendW(bare, u"/x"));
    EXPECT_EQ(std::u16string(bare), u"/srv/x");

    char16_t full[260] = {};
    // 259 characters and the null fill the 260 places exactly, so not even a slash fits. Both
    // calls must find that out before they write, since the buffer is compared afterwards.
    std::u16string long259(259, u'a');
    std::copy(long259.begin(), long259.end(), full);
    EXPECT_EQ(tool->PathAddBackslashW(full), nullptr);
    EXPECT_FALSE(tool->PathAppendW(full, u"b"));
    EXPECT_EQ(std::u16string(full), long259); // unchanged
}

TEST_F(PosixToolTest, QuestionReadsOneLineAndOnlyYesMeansYes) {
    struct Case {
        const char* input;
        std::vector<int> answers;
    };
    // Blanks and a carriage return around the word are dropped and case does not count, but the
    // word must be y or yes in full. An empty line and the end of the input both mean no. In the
    // cases with two answers, the first call must leave the second line unread in the pipe.
    const Case cases[] = {
        {"yes\n", {IDYES}},
        {"Y\n", {IDYES}},
        {" YeS \r\n", {IDYES}},
        {"y", {IDYES}},
        {"no\n", {IDNO}},
        {"\n", {IDNO}},
        {"", {IDNO}},
        {"yess\n", {IDNO}},
        {"ja\n", {IDNO}},
        {"y\nn\n", {IDYES, IDNO}},
        {"n\nyes\n", {IDNO, IDYES}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const platform::posix::UniqueFd readEnd(fds[0]);
        platform::posix::UniqueFd writeEnd(fds[1]);
        std::string input = c.input;
        ASSERT_EQ(::write(writeEnd.Get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // While this process still held a write end, reading "y" or "" would wait for a line feed
        // that does not come.
        writeEnd.Reset(); // the answers end where the input ends
        platform::posix::PosixTool asker(platform::posix::Streams{readEnd.Get(), errFd, errFd});
        for (int expected : c.answers) {
            EXPECT_EQ(asker.MessageBoxW(nullptr, u"Continue?", u"Orlenza", 0x00040024), expected);
        }
    }
    EXPECT_EQ(Stderr(), ""); // without a terminal nothing is shown
}

TEST_F(PosixToolTest, QuestionOnATerminalShowsCaptionAndText) {
    int masterFd = -1;
    int terminalFd = -1;
    ASSERT_EQ(::openpty(&masterFd, &terminalFd, nullptr, nullptr, nullptr), 0);
    const platform::posix::UniqueFd master(masterFd);
    const platform::posix::UniqueFd terminal(terminalFd);
    // Output goes to a plain file and still receives the question, while the pipe test above shows
    // nothing: what counts is that the input is a terminal.
    const platform::posix::UniqueFd shown(
        ::open((root / "shown").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(shown);
    // The answer is written ahead of the question; the terminal holds the line until it is read,
    // so no second thread is needed.
    ASSERT_EQ(::write(master.Get(), "yes\n", 4), 4);

    platform::posix::PosixTool asker(platform::posix::Streams{terminal.Get(), shown.Get(), errFd});
    EXPECT_EQ(asker.MessageBoxW(
                  nullptr, u"This update will release reserved hard disk space, would you like to continue?",
                  u"Orlenza", 0x00040024),
              IDYES);
    EXPECT_EQ(
        ReadFile(root / "shown"),
        "Orlenza\nThis update will release reserved hard disk space, would you like to continue?\n[y/N] ");
}

// Ends the dialog from inside its own initialisation by posting quit code 18, so DoModal returns
// without any user. It also notes the dialog's window at that moment, because the window is gone
// again once DoModal has returned.
class QuitAtInit : public platform::DialogHooks {
  public:
    explicit QuitAtInit(platform::ToolApi& tool) : tool_(tool) {}
    BOOL OnInitDialog() override {
        windowDuringInit = tool_.DialogWindow();
        tool_.PostQuitMessage(18);
        return TRUE;
    }
    void OnBnClickedOk() override {}
    HICON DialogIcon() override { return nullptr; }
    void OnWindowPosChanging(UINT*) override {}
    HICON OnQueryDragIcon() override { return nullptr; }
    HWND windowDuringInit = nullptr;

  private:
    platform::ToolApi& tool_;
};

TEST_F(PosixToolTest, StartUpOperationsWithoutAWindow) {
    EXPECT_EQ(tool->ExitInstance(), 0); // no quit posted
    EXPECT_EQ(tool->DialogWindow(), nullptr);
    QuitAtInit hooks(*tool);
    tool->DoModal(hooks);
    EXPECT_NE(hooks.windowDuringInit, nullptr);
    EXPECT_EQ(tool->DialogWindow(), nullptr);
    EXPECT_EQ(tool->ExitInstance(), 18);

    const GUID recovery{0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
    char16_t* text = nullptr;
    ASSERT_EQ(tool->StringFromCLSID(recovery, &text), 0);
    // The first three fields print as numbers. Of the eight bytes, the first two form the fourth
    // group, A16A, and the other six the last, BFD50179D6AC.
    EXPECT_EQ(std::u16string(text), u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}");
    tool->CoTaskMemFree(text);

    // One call is one line: UTF-8, controls escaped as on every terminal line of ours, a line feed
    // at the end the line's own.
    tool->OutputDebugStringW(u"Gr\u00f6\u00dfe");
    tool->OutputDebugStringW(u"two\nlines");
    tool->OutputDebugStringW(u"a label \x1b[2J\x1b]0;owned\x07, a direction \u202e");
    tool->OutputDebugStringW(u"its own end\n");
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows:
    // the e of the word would otherwise become part of it.
    EXPECT_EQ(Stderr(), "Gr\xc3\xb6\xc3\x9f"
                        "e\ntwo\\x0alines\n"
                        "a label \\x1b[2J\\x1b]0;owned\\x07, a direction \\u202e\n"
                        "its own end\n");
}

// A drive is held with a BSD lock on the whole drive: a second hold fails while the first lasts,
// a program started meanwhile inherits the hold (and may take the lock on that descriptor, not on
// a new one), and the drive is free again once the handle is closed.
TEST_F(PosixToolTest, DriveHoldIsExclusiveAndHandedDownToPrograms) {
    const fs::path image = root / "disk.img";
    WriteFile(image, std::string(4096, '\0'), fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("DRUMLIN_DRIVES", (":" + image.string()).c_str(), 1);
    // The drive list starts with a colon, so its entry 0 is empty and the image is drive 1; that
    // is why PhysicalDrive0 is not found below.
    HANDLE held = tool->HoldDrive("\\\\.\\PhysicalDrive1");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The same drive in other letter case, so names are matched without regard to case. The lock
    // belongs to the open file description and not to the process, which is why a second open in
    // this very process is refused too.
    EXPECT_EQ(tool->HoldDrive("\\\\.\\PHYSICALDRIVE1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(tool->GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_EQ(tool->HoldDrive("\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE); // no such drive
    EXPECT_EQ(tool->GetLastError(), ERROR_FILE_NOT_FOUND);

    // The program finds the held descriptor named in its environment and locks it; a lock on a
    // descriptor of its own for the same drive is refused while the hold lasts.
    WriteFile(sysdir / "holder",
              "#!/bin/sh\n"
              "printf '%s' \"$DRUMLIN_HELD_DRIVE_FDS\" > \"$STUB_OUT/fds\"\n"
              "[ -z \"$DRUMLIN_HELD_DRIVE_FDS\" ] ||\n"
              "  { flock -n \"$DRUMLIN_HELD_DRIVE_FDS\" && echo inherited >> \"$STUB_OUT/locks\"; }\n"
              "flock -n \"$1\" true || echo refused >> \"$STUB_OUT/locks\"\n",
              fs::perms::owner_all);
    const std::u16string program = Wide((sysdir / "holder").string());
    // The path lets the program open the image afresh. Its lock on the inherited descriptor
    // succeeds because that shares the open file description holding the lock; its own open is a
    // new one and is refused.
    std::u16string line = u"holder " + Wide(image.string());
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(tool->CreateProcessW(program.c_str(), line.data(), CREATE_NO_WINDOW, &pi));
    EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(tool->CloseHandle(pi.hThread));
    EXPECT_TRUE(tool->CloseHandle(pi.hProcess));
    EXPECT_FALSE(ReadFile(out / "fds").empty());
    EXPECT_EQ(ReadFile(out / "locks"), "inherited\nrefused\n");

    // A BSD lock lasts until the last copy of its descriptor is closed, so the drive is free here
    // only because the program, which had inherited one, has ended as well.
    EXPECT_TRUE(tool->CloseHandle(held));
    HANDLE again = tool->HoldDrive("\\\\.\\PhysicalDrive1");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(tool->CloseHandle(again));

    // Without a hold nothing is handed down, whatever this process was handed itself.
    ::setenv("DRUMLIN_HELD_DRIVE_FDS", "0", 1);
    ASSERT_TRUE(tool->CreateProcessW(program.c_str(), line.data(), CREATE_NO_WINDOW, &pi));
    EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(tool->CloseHandle(pi.hThread));
    EXPECT_TRUE(tool->CloseHandle(pi.hProcess));
    // The first run left a descriptor number in this file, so an empty text shows that the second
    // run rewrote it and was not given the "0" set above.
    EXPECT_EQ(ReadFile(out / "fds"), "");
    ::unsetenv("DRUMLIN_HELD_DRIVE_FDS");
    ::unsetenv("DRUMLIN_DRIVES");
}

// The wait for a program lasts until what it started has ended too: a program that leaves a child
// writing behind is not over when it exits.
TEST_F(PosixToolTest, WaitLastsUntilWhatTheProgramStartedHasEnded) {
    // The program exits at once while its background part still sleeps. A wait for the program
    // alone would return about 0.4 seconds too early, and the file "late" would read as "".
    WriteFile(sysdir / "leaver",
              "#!/bin/sh\n"
              "(sleep 0.4; echo late > \"$STUB_OUT/late\") &\n"
              "exit 0\n",
              fs::perms::owner_all);
    const std::u16string program = Wide((sysdir / "leaver").string());
    char16_t line[] = u"leaver";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(tool->CreateProcessW(program.c_str(), line, CREATE_NO_WINDOW, &pi));
    EXPECT_EQ(tool->WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ReadFile(out / "late"), "late\n");
    // Starts as 1 so that the 0 must come from the call; it is the program's own exit code, kept
    // although the wait went on for what it had left behind.
    DWORD code = 1;
    EXPECT_TRUE(tool->GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(tool->CloseHandle(pi.hThread));
    EXPECT_TRUE(tool->CloseHandle(pi.hProcess));
}

} // namespace
