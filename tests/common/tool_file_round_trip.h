// One check of a backend's file calls as the reset's record uses them, for every backend that has
// real files (PosixTool, Win32Tool): a file made new, written, flushed and closed, its name made
// durable, then opened again and read in two pieces to its end. The file is left open in `in` for
// the caller's own checks of closing it.
#pragma once

#include "platform/tool_api.h"

#include <gtest/gtest.h>

#include <string>

namespace fixtures {

inline void ExpectFileRoundTrip(platform::ToolApi& tool, const std::u16string& path, HANDLE& in) {
    const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE out = tool.CreateFileW(path.c_str(), GENERIC_WRITE, 0, CREATE_NEW, flags);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(tool.WriteFile(out, "0123456789", 10, &written));
    ASSERT_TRUE(tool.FlushFileBuffers(out));
    ASSERT_TRUE(tool.CloseHandle(out));
    EXPECT_TRUE(tool.MakeNameDurable(path.c_str()));

    in = tool.CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(tool.ReadFile(in, buffer, 4, &got));
    EXPECT_EQ(std::string(buffer, got), "0123");
    ASSERT_TRUE(tool.ReadFile(in, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), "456789");
    ASSERT_TRUE(tool.ReadFile(in, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u); // the end of the file
}

} // namespace fixtures
