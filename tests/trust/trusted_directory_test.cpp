// The rules by which the Linux programs trust a directory (platform/posix/TrustedDirectory.h), a
// file in it, XDG_RUNTIME_DIR, a handed-down script and a handed-down drive lock: each checked on
// what was opened. The cases with another user's directories need root (to give them away); they are
// left out otherwise.
#include "platform/posix/DriveLock.h"
#include "platform/posix/RunDirectory.h"
#include "platform/posix/ScriptHandDown.h"
#include "platform/posix/TrustedDirectory.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::posix::TrustedDirectory;
using platform::posix::UniqueFd;

constexpr uid_t kOther = 64123;

// Why a step refused, "" when it did not.
template <typename R> std::string Why(const R& result) {
    return result ? std::string() : result.Message();
}

class TrustedDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/drumlin-trust-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        savedXdg_ = xdg != nullptr ? std::optional<std::string>(xdg) : std::nullopt;
    }
    void TearDown() override {
        if (savedXdg_) {
            setenv("XDG_RUNTIME_DIR", savedXdg_->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string P(const std::string& name) const { return root + "/" + name; }
    void Dir(const std::string& name, mode_t mode, uid_t owner = geteuid()) const {
        ASSERT_EQ(mkdir(P(name).c_str(), 0700), 0) << name;
        ASSERT_EQ(chown(P(name).c_str(), owner, owner), 0) << name;
        ASSERT_EQ(chmod(P(name).c_str(), mode), 0) << name;
    }

    std::string root;

  private:
    std::optional<std::string> savedXdg_;
};

TEST_F(TrustedDirectoryTest, EachComponentIsCheckedAsItIsOpened) {
    const bool asRoot = geteuid() == 0;
    const std::string me = std::to_string(geteuid());
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string path;    // under root
        std::string refused; // the refusal, "" when it opens
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"ours, owner only", [&] { Dir("a", 0700); }, "a", ""},
        {"ours, readable by all", [&] { Dir("a", 0755); }, "a", ""},
        {"writable by its group", [&] { Dir("a", 0775); }, "a", P("a") + " is writable by its group"},
        {"writable by others", [&] { Dir("a", 0777); }, "a", P("a") + " is writable by others"},
        {"sticky and shared, as the directory itself", [&] { Dir("t", 01777, 0); }, "t",
         P("t") + " is writable by others", true},
        {"ours in a sticky shared directory of root's",
         [&] {
             Dir("t", 01777, 0);
             Dir("t/mine", 0700);
         },
         "t/mine", "", true},
        {"another user's in a sticky shared directory",
         [&] {
             Dir("t", 01777, 0);
             Dir("t/theirs", 0700, kOther);
         },
         "t/theirs", P("t/theirs") + " belongs to another user (uid 64123)", true},
        {"ours under a shared directory that is not sticky",
         [&] {
             Dir("s", 0777);
             Dir("s/mine", 0700);
         },
         "s/mine", P("s") + " is writable by others"},
        {"a sticky shared directory that is not root's",
         [&] {
             Dir("t", 01777, kOther);
             Dir("t/mine", 0700);
         },
         "t/mine", P("t") + " belongs to another user (uid 64123)", true},
        {"another user's parent", [&] { Dir("u", 0755, kOther); }, "u",
         P("u") + " belongs to another user (uid 64123)", true},
        {"a link in a trusted directory to a trusted one, as /var/run to /run",
         [&] {
             Dir("run", 0755);
             Dir("var", 0755);
             ASSERT_EQ(symlink(P("run").c_str(), P("var/run").c_str()), 0);
         },
         "var/run", ""},
        {"a relative link going up",
         [&] {
             Dir("run", 0755);
             Dir("var", 0755);
             ASSERT_EQ(symlink("../run", P("var/run").c_str()), 0);
         },
         "var/run", ""},
        {"a link that leads to a directory others may write",
         [&] {
             Dir("open", 0777);
             ASSERT_EQ(symlink(P("open").c_str(), P("link").c_str()), 0);
         },
         "link", P("open") + " is writable by others"},
        {"a link that leads to another user's directory",
         [&] {
             Dir("theirs", 0755, kOther);
             ASSERT_EQ(symlink(P("theirs").c_str(), P("link").c_str()), 0);
         },
         "link", P("theirs") + " belongs to another user (uid 64123)", true},
        {"a link in a sticky shared directory",
         [&] {
             Dir("t", 01777, 0);
             Dir("mine", 0700);
             ASSERT_EQ(symlink(P("mine").c_str(), P("t/link").c_str()), 0);
         },
         "t/link", P("t/link") + " is a symbolic link in a directory others may write to", true},
        {"a link that leads to itself", [&] { ASSERT_EQ(symlink(P("loop").c_str(), P("loop").c_str()), 0); },
         "loop", P("loop") + " is a symbolic link that leads nowhere usable"},
        {"a file", [&] { std::ofstream(P("file")) << "x"; }, "file", P("file") + " is not a directory"},
        {"a name that is not there", [] {}, "gone/a", P("gone") + " does not exist"},
        {"dot-dot back to where the walk came from",
         [&] {
             Dir("a", 0755);
             Dir("b", 0700);
         },
         "a/../b", ""},
        {"dot-dot out of a directory others may write to, ending there",
         [&] {
             Dir("t", 01777, 0);
             Dir("t/mine", 0700);
         },
         "t/mine/..", P("t") + " is writable by others", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !asRoot) {
            continue;
        }
        c.make();
        const auto dir = TrustedDirectory::Open(P(c.path), false);
        EXPECT_EQ(dir.Ok(), c.refused.empty()) << Why(dir);
        EXPECT_EQ(Why(dir), c.refused);
        if (dir) {
            EXPECT_EQ(dir->Path(), P(c.path));
            struct stat st {};
            ASSERT_EQ(fstat(dir->Fd(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        std::error_code ignored;
        for (const fs::directory_entry& e : fs::directory_iterator(root)) {
            fs::remove_all(e.path(), ignored);
        }
    }
}

TEST_F(TrustedDirectoryTest, TheLastComponentIsMadeWhenAsked) {
    const auto made = TrustedDirectory::Open(P("new"), true);
    ASSERT_TRUE(made) << Why(made);
    struct stat st {};
    ASSERT_EQ(lstat(P("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(made->Owner(), geteuid());
    EXPECT_EQ(made->Mode(), 0700u);
    // Only the last: a missing parent is not made, and is said to be missing.
    const auto gone = TrustedDirectory::Open(P("gone/new"), true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.Message(), P("gone") + " does not exist");
    EXPECT_TRUE(gone.Reason().missing);
    // Without create, a missing directory is only missing.
    const auto other = TrustedDirectory::Open(P("other"), false);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.Reason().missing);
    EXPECT_FALSE(fs::exists(P("other")));
    // A child by one name, by the same rules.
    const auto child = made->OpenChild("windows", true);
    ASSERT_TRUE(child) << Why(child);
    EXPECT_EQ(child->Path(), P("new/windows"));
    ASSERT_EQ(chmod(P("new/windows").c_str(), 0777), 0);
    const auto shared = made->OpenChild("windows", false);
    EXPECT_FALSE(shared);
    EXPECT_EQ(Why(shared), P("new/windows") + " is writable by others");
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(made->OpenChild(name, true)) << name;
    }
    // Relative paths name nothing.
    const auto relative = TrustedDirectory::Open("relative/dir", true);
    EXPECT_FALSE(relative);
    EXPECT_EQ(Why(relative), "relative/dir is not an absolute path");
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(TrustedDirectoryTest, TheSystemsOwnDirectoriesPass) {
    for (const char* path : {"/", "/tmp/..", "/run"}) {
        const auto dir = TrustedDirectory::Open(path, false);
        EXPECT_TRUE(dir) << path << ": " << Why(dir);
    }
    struct stat st {};
    if (lstat("/var/run", &st) == 0 && S_ISLNK(st.st_mode)) {
        const auto dir = TrustedDirectory::Open("/var/run", false);
        EXPECT_TRUE(dir) << Why(dir);
    }
    // /tmp itself is shared: a parent only.
    const auto tmp = TrustedDirectory::Open("/tmp", false);
    EXPECT_FALSE(tmp);
    EXPECT_EQ(Why(tmp), "/tmp is writable by others");
}

// XDG_RUNTIME_DIR counts only while it is ours with mode 0700; otherwise the default is used, as if
// it were unset.
TEST_F(TrustedDirectoryTest, TheRuntimeDirectoryCountsOnlyWhenItIsOurs) {
    const std::string fallback =
        geteuid() == 0 ? std::string("/run/drumlin") : "/tmp/drumlin-" + std::to_string(geteuid());
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string value;
        bool used;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"ours, mode 0700", [&] { Dir("xdg", 0700); }, P("xdg"), true},
        {"ours, mode 0700, with a slash at its end", [&] { Dir("xdg", 0700); }, P("xdg") + "/", true},
        {"ours, mode 0755", [&] { Dir("xdg", 0755); }, P("xdg"), false},
        {"another user's, mode 0700", [&] { Dir("xdg", 0700, kOther); }, P("xdg"), false, true},
        {"missing", [] {}, P("xdg"), false},
        {"relative", [] {}, "xdg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        c.make();
        setenv("XDG_RUNTIME_DIR", c.value.c_str(), 1);
        EXPECT_EQ(platform::posix::RuntimeDirectory().has_value(), c.used);
        EXPECT_EQ(platform::posix::ToolDirectoryPath(), c.used ? P("xdg") + "/drumlin" : fallback);
        std::error_code ignored;
        fs::remove_all(P("xdg"), ignored);
    }
}

TEST_F(TrustedDirectoryTest, AFileIsJudgedOnItsDescriptor) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string why;
        bool needsRoot = false;
    };
    const auto file = [](mode_t mode) {
        return [mode](const std::string& p) {
            std::ofstream(p) << "x";
            ASSERT_EQ(chmod(p.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"ours, 0600", file(0600), ""},
        {"ours, readable by all", file(0644), ""},
        {"writable by its group", file(0620), "others may write to it"},
        {"writable by others", file(0602), "others may write to it"},
        {"two names",
         [&](const std::string& p) {
             file(0600)(p);
             ASSERT_EQ(link(p.c_str(), P("second").c_str()), 0);
         },
         "it has 2 names"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"another user's",
         [&](const std::string& p) {
             file(0600)(p);
             ASSERT_EQ(chown(p.c_str(), kOther, kOther), 0);
         },
         "it belongs to another user (uid 64123)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            continue;
        }
        unlink(P("f").c_str());
        unlink(P("second").c_str());
        c.make(P("f"));
        const UniqueFd fd(open(P("f").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(Why(platform::posix::CheckOwnFile(fd.Get())), c.why);
    }
}

// The script handed down is used only while the path names that very file.
TEST_F(TrustedDirectoryTest, AHandedDownScriptIsTheFileThePathNames) {
    const std::string script = P("VkScript.txt");
    std::ofstream(script) << "sel disk 0\r\n";
    const UniqueFd handed(open(script.c_str(), O_RDONLY));
    ASSERT_TRUE(handed);
    const std::string number = std::to_string(handed.Get());
    const auto found = platform::posix::HandedDownScript(number.c_str(), script);
    ASSERT_TRUE(found) << Why(found);
    EXPECT_EQ(*found, handed.Get());
    EXPECT_NE(fcntl(handed.Get(), F_GETFD) & FD_CLOEXEC, 0); // not for our own children

    struct Case {
        const char* what;
        std::string value;
        std::function<void()> change;
        std::string why;
    };
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd readEnd(fds[0]);
    const UniqueFd writeEnd(fds[1]);
    const std::string other = P("other.txt");
    const std::string kept = P("kept.txt"); // a second name that keeps the file handed down
    ASSERT_EQ(link(script.c_str(), kept.c_str()), 0);
    const std::string swapped = "it is no longer the file that the program which started DiskPart wrote and "
                                "handed down";
    const Case cases[] = {
        {"no number", "", [] {}, "DRUMLIN_SCRIPT_FD names no descriptor"},
        {"not a number", "3x", [] {}, "DRUMLIN_SCRIPT_FD names no descriptor"},
        {"negative", "-1", [] {}, "DRUMLIN_SCRIPT_FD names no descriptor"},
        {"not open", "999999", [] {}, "DRUMLIN_SCRIPT_FD names no open descriptor"},
        {"a pipe", std::to_string(readEnd.Get()), [] {}, "the script handed down is not a regular file"},
        {"the name now another file", number,
         [&] {
             std::ofstream(other) << "sel disk 0\r\nsel part 4\r\n";
             ASSERT_EQ(rename(other.c_str(), script.c_str()), 0);
         },
         swapped},
        {"the name now a link to the file handed down", number,
         [&] {
             ASSERT_EQ(unlink(script.c_str()), 0);
             ASSERT_EQ(symlink(kept.c_str(), script.c_str()), 0);
         },
         swapped},
        {"the name gone", number, [&] { unlink(script.c_str()); }, swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(script.c_str());
        unlink(other.c_str());
        ASSERT_EQ(link(kept.c_str(), script.c_str()), 0); // the name names the file handed down again
        c.change();
        const auto refused = platform::posix::HandedDownScript(c.value.c_str(), script);
        EXPECT_FALSE(refused);
        EXPECT_EQ(Why(refused), c.why);
    }
}

// A handed-down drive descriptor counts only while its own open file holds the exclusive lock; that
// is read from the kernel's list, never by taking the lock.
TEST_F(TrustedDirectoryTest, AHeldLockIsSeenWithoutTakingIt) {
    const std::string drive = P("disk.img");
    std::ofstream(drive) << std::string(4096, '\0');
    const UniqueFd locked(open(drive.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd other(open(drive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(locked && other);
    namespace posix = platform::posix;
    EXPECT_FALSE(posix::HoldsExclusiveFlock(locked.Get()));
    ASSERT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(posix::HoldsExclusiveFlock(locked.Get()));
    const UniqueFd duplicate(dup(locked.Get())); // the same open file
    EXPECT_TRUE(posix::HoldsExclusiveFlock(duplicate.Get()));
    EXPECT_FALSE(posix::HoldsExclusiveFlock(other.Get()));
    // Looking did not take it: the other open file still cannot have it, and once let go it can.
    EXPECT_NE(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(locked.Get(), LOCK_UN), 0);
    EXPECT_FALSE(posix::HoldsExclusiveFlock(locked.Get()));
    ASSERT_EQ(flock(locked.Get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_FALSE(posix::HoldsExclusiveFlock(locked.Get())); // shared is not the drive's lock
    EXPECT_FALSE(posix::HoldsExclusiveFlock(-1));

    // DriveLock::Take on a descriptor without the lock takes its own, and lets it go.
    ASSERT_EQ(flock(locked.Get(), LOCK_UN), 0);
    {
        const auto lock = posix::DriveLock::Take(drive, other.Get());
        ASSERT_TRUE(lock) << Why(lock);
        EXPECT_FALSE(posix::HoldsExclusiveFlock(other.Get()));
        EXPECT_NE(flock(locked.Get(), LOCK_EX | LOCK_NB), 0); // held, by diskpart's own descriptor
    }
    EXPECT_EQ(flock(locked.Get(), LOCK_EX | LOCK_NB), 0);
    // And on one that holds it, uses it as it is.
    const auto lock = posix::DriveLock::Take(drive, locked.Get());
    ASSERT_TRUE(lock) << Why(lock);
    EXPECT_TRUE(posix::HoldsExclusiveFlock(locked.Get()));
}

// The descriptors named as handed-down drive locks: only open ones, and none for our own children.
TEST(HeldDriveFds, OnlyOpenDescriptorsAreTakenAndOurChildrenGetNone) {
    const UniqueFd fd(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    const std::string list = "abc,," + std::to_string(fd.Get()) + ",1000000000,-3,99999";
    const std::vector<int> held = platform::posix::TakeHeldDriveFds(list.c_str());
    EXPECT_EQ(held, std::vector<int>{fd.Get()});
    EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(platform::posix::TakeHeldDriveFds(nullptr).empty());
}

} // namespace
