// The Linux backend's answers to who can see the question and to the clock, and the record's file
// operations: the question stays on the terminal (a visible station, never session 0), our diskpart
// needs no pause, the clock only goes forward, a file reads back what was written, and the folder of
// a new file is flushed.
#include "platform/posix/PosixTool.h"
#include "tool_file_round_trip.h"

#include "platform/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(PosixToolSession, TheQuestionStaysWithWhoeverStartedTheTool) {
    platform::posix::PosixTool tool;
    const HWINSTA station = tool.GetProcessWindowStation();
    ASSERT_NE(station, nullptr);
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    ASSERT_TRUE(tool.GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed));
    EXPECT_EQ(needed, sizeof(USEROBJECTFLAGS));
    EXPECT_NE(flags.dwFlags & WSF_VISIBLE, 0u);
    EXPECT_FALSE(tool.GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags - 1, &needed));
    EXPECT_EQ(tool.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tool.GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    DWORD session = 0;
    ASSERT_TRUE(tool.ProcessIdToSessionId(tool.GetCurrentProcessId(), &session));
    EXPECT_NE(session, 0u);
    // What only an unseen question would need is not there, and says so.
    char16_t* buffer = reinterpret_cast<char16_t*>(&session);
    DWORD bytes = 7;
    EXPECT_FALSE(
        tool.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &buffer, &bytes));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(tool.GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    DWORD response = 99;
    EXPECT_FALSE(
        tool.WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, 1, u"t", 2, u"m", 2, MB_YESNO, 1, &response, TRUE));
    EXPECT_EQ(response, 0u);
}

TEST(PosixToolSession, OurDiskpartNeedsNoPauseAndTheClockGoesForward) {
    platform::posix::PosixTool tool;
    EXPECT_EQ(tool.MillisecondsBetweenDiskpartRuns(), 0u);
    const ULONGLONG before = tool.GetTickCount64();
    tool.Sleep(30);
    const ULONGLONG after = tool.GetTickCount64();
    EXPECT_GE(after - before, 30u);
    EXPECT_LT(after - before, 30000u);
}

TEST(PosixToolSession, AFileReadsBackAndItsFolderIsFlushed) {
    char pattern[] = "/tmp/drumlin-session-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const std::u16string path = platform::FromUtf8((root / "VkDrumlin-disk0.pending").string());
    platform::posix::PosixTool tool;
    HANDLE in = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(fixtures::ExpectFileRoundTrip(tool, path, in));
    ASSERT_TRUE(tool.CloseHandle(in));
    char buffer[16] = {};
    DWORD got = 0;
    EXPECT_FALSE(tool.ReadFile(in, buffer, sizeof buffer, &got));
    EXPECT_EQ(tool.GetLastError(), ERROR_INVALID_HANDLE);

    // A link at the name is never read through; a folder that is not there cannot be flushed.
    const fs::path link = root / "link.pending";
    fs::create_symlink(root / "VkDrumlin-disk0.pending", link);
    EXPECT_EQ(tool.CreateFileW(platform::FromUtf8(link.string()).c_str(), GENERIC_READ, FILE_SHARE_READ,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(tool.MakeNameDurable(platform::FromUtf8((root / "gone" / "x").string()).c_str()));
    EXPECT_FALSE(tool.MakeNameDurable(u"relative/x"));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
