// The Linux operations behind the table backup and the run log, with real files: a backup is only
// ever a new file, the log is appended to only as a plain file of one name, neither follows a link
// planted at its name, and a drive's sectors are read as Windows reads them.
#include "platform/posix/PosixDisk.h"
#include "platform/posix/PosixTool.h"

#include "platform/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PosixToolFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/drumlin-files-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::u16string W(const fs::path& p) const { return platform::FromUtf8(p.string()); }
    BOOL Append(const fs::path& p, const std::string& text) {
        return tool.AppendWhole(W(p).c_str(), text.data(), static_cast<DWORD>(text.size()), 0);
    }

    fs::path root;
    platform::posix::PosixTool tool;
};

TEST_F(PosixToolFiles, CreateNewMakesANewOwnerOnlyFileOrNone) {
    const fs::path backup = root / "backup.gpt";
    const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = tool.CreateFileW(W(backup).c_str(), GENERIC_WRITE, 0, CREATE_NEW, flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(tool.WriteFile(h, "table", 5, &written));
    EXPECT_TRUE(tool.CloseHandle(h));
    struct stat st {};
    ASSERT_EQ(::lstat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second one of the same name, a link of that name (dangling or not): refused, nothing changed.
    const fs::path victim = root / "victim";
    const fs::path dangling = root / "dangling.gpt";
    const fs::path toFile = root / "linked.gpt";
    fs::create_symlink(victim, dangling);
    std::ofstream(root / "kept") << "kept";
    fs::create_symlink(root / "kept", toFile);
    for (const fs::path& p : {backup, dangling, toFile}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(tool.CreateFileW(W(p).c_str(), GENERIC_WRITE, 0, CREATE_NEW, flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(tool.GetLastError(), ERROR_FILE_EXISTS);
    }
    EXPECT_EQ(Read(backup), "table");
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_EQ(Read(root / "kept"), "kept");
}

TEST_F(PosixToolFiles, AppendGoesOnlyToAPlainFileOfOneName) {
    const fs::path log = root / "log";
    EXPECT_TRUE(Append(log, "one\n"));
    EXPECT_TRUE(Append(log, "two\n"));
    EXPECT_EQ(Read(log), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::ofstream(root / "target") << "target";
    const fs::path symlink = root / "symlink";
    fs::create_symlink(root / "target", symlink);
    const fs::path dangling = root / "dangling";
    fs::create_symlink(root / "nowhere", dangling);
    const fs::path hardlink = root / "hardlink";
    fs::create_hard_link(root / "target", hardlink);
    const fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path directory = root / "directory";
    fs::create_directory(directory);
    for (const fs::path& p : {symlink, dangling, hardlink, fifo, directory}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(Append(p, "x"));
    }
    EXPECT_EQ(Read(root / "target"), "target");
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

// A log another program holds locked is waited for a short while only: the append fails, one line
// says so (once), a later append does not wait again, and one made once the lock is let go lands.
TEST_F(PosixToolFiles, AppendDoesNotWaitLongForALockedLog) {
    const fs::path log = root / "log";
    ASSERT_TRUE(Append(log, "one\n"));
    const platform::posix::UniqueFd holder(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
    const platform::posix::UniqueFd err(
        ::open((root / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::posix::PosixTool held(platform::posix::Streams{0, 1, err.Get()});
    const std::u16string path = W(log);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(held.AppendWhole(path.c_str(), "two\n", 4, 0));
    EXPECT_EQ(held.GetLastError(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(held.AppendWhole(path.c_str(), "two\n", 4, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(platform::posix::kLogLockPatienceMs + 5000));
    EXPECT_EQ(Read(root / "stderr"),
              std::string(program_invocation_short_name) + ": the log " + log.string() +
                  " is locked by another program: this run's lines are written to it only "
                  "once it lets go.\n");
    ASSERT_EQ(::flock(holder.Get(), LOCK_UN), 0);
    EXPECT_TRUE(held.AppendWhole(path.c_str(), "two\n", 4, 0));
    EXPECT_EQ(Read(log), "one\ntwo\n");
}

TEST_F(PosixToolFiles, DirectoryAttributesAndRotation) {
    const fs::path logs = root / "Logs";
    EXPECT_TRUE(tool.CreateDirectoryW(W(logs).c_str()));
    struct stat st {};
    ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(tool.CreateDirectoryW(W(logs).c_str()));
    EXPECT_EQ(tool.GetLastError(), ERROR_ALREADY_EXISTS);

    const fs::path log = logs / "VkDrumlin.log";
    ASSERT_TRUE(Append(log, std::string(1000, 'x')));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(tool.GetFileAttributesExW(W(log).c_str(), &data));
    EXPECT_EQ(data.nFileSizeLow, 1000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // A link is reported as a link, not as what it points to.
    fs::create_symlink(log, logs / "link");
    ASSERT_TRUE(tool.GetFileAttributesExW(W(logs / "link").c_str(), &data));
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

    const fs::path old = logs / "VkDrumlin.log.1";
    std::ofstream(old) << "older";
    EXPECT_FALSE(tool.MoveFileExW(W(log).c_str(), W(old).c_str(), 0));
    EXPECT_TRUE(tool.MoveFileExW(W(log).c_str(), W(old).c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read(old), std::string(1000, 'x'));
    EXPECT_FALSE(fs::exists(log));
    // Relative paths are refused, as for every file operation of this backend.
    EXPECT_FALSE(tool.CreateDirectoryW(u"relative"));
    EXPECT_FALSE(tool.AppendWhole(u"relative", "x", 1, 0));
}

TEST_F(PosixToolFiles, SystemTimeIsUtcNow) {
    SYSTEMTIME t{};
    const std::time_t before = std::time(nullptr);
    tool.GetSystemTime(&t);
    std::tm utc{};
    gmtime_r(&before, &utc);
    EXPECT_EQ(t.wYear, utc.tm_year + 1900);
    EXPECT_EQ(t.wMonth, utc.tm_mon + 1);
    EXPECT_EQ(t.wDay, utc.tm_mday);
    EXPECT_EQ(t.wHour, utc.tm_hour);
}

// The sectors of a drive through its handle, as the backup reads them: whole sectors at sector
// boundaries, the bytes that are there, a short count at the end of the drive.
TEST_F(PosixToolFiles, DriveSectorsAreReadWholeAndAligned) {
    const fs::path image = root / "disk.img";
    {
        std::ofstream out(image, std::ios::binary);
        out << std::string(512, 'a') << "EFI PART" << std::string(504, 'b');
    }
    fs::resize_file(image, 4096);
    platform::posix::PosixDisk disk({image.string()});
    HANDLE h = disk.CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string buffer(1024, '\0');
    DWORD got = 0;
    LARGE_INTEGER at{};
    at.QuadPart = 512;
    ASSERT_TRUE(disk.SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(disk.ReadFile(h, buffer.data(), 512, &got));
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(buffer.substr(0, 8), "EFI PART");
    // The position moved on: the next read is sector 2, all zeros.
    ASSERT_TRUE(disk.ReadFile(h, buffer.data(), 512, &got));
    EXPECT_EQ(buffer.substr(0, 512), std::string(512, '\0'));
    // Not whole sectors, or not at a boundary: refused, as Windows refuses them on a drive.
    EXPECT_FALSE(disk.ReadFile(h, buffer.data(), 100, &got));
    EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_PARAMETER);
    at.QuadPart = 100;
    ASSERT_TRUE(disk.SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(disk.ReadFile(h, buffer.data(), 512, &got));
    // At the end of the drive a read comes back short.
    at.QuadPart = 3584;
    ASSERT_TRUE(disk.SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(disk.ReadFile(h, buffer.data(), 1024, &got));
    EXPECT_EQ(got, 512u);
    EXPECT_TRUE(disk.CloseHandle(h));
    EXPECT_FALSE(disk.ReadFile(h, buffer.data(), 512, &got));
    EXPECT_EQ(disk.GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
