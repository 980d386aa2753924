/*
 * Checks the mapping from errno values to Windows error codes, first with a table of fixed pairs
 * and then with errors that the kernel sets when an open fails below a temporary folder. The
 * second argument of the mapping is the code the caller wants back when no fixed pair applies.
 * Where a fixed answer is expected, that argument is a different code, so falling through to it
 * would fail the check.
 */
#include "platform/posix/errors.h"

#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using platform::posix::Win32Error;

TEST(Win32Error, WhatWindowsSaysForTheSameCondition) {
    struct Case {
        int error;
        DWORD expected;
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENXIO, ERROR_FILE_NOT_FOUND},
        {ENODEV, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {ELOOP, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {ETXTBSY, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENAMETOOLONG, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Win32Error(c.error, ERROR_NOT_READY), c.expected) << "errno " << c.error;
    }
    // Errors without one Windows counterpart are the caller's.
    for (int error : {EIO, ENOSPC, EAGAIN, EPIPE}) {
        // Two fallbacks prove that the answer follows the argument: EIO gives ERROR_NOT_READY here
        // and ERROR_WRITE_FAULT on the next line.
        EXPECT_EQ(Win32Error(error, ERROR_NOT_READY), ERROR_NOT_READY) << "errno " << error;
        EXPECT_EQ(Win32Error(error, ERROR_WRITE_FAULT), ERROR_WRITE_FAULT) << "errno " << error;
    }
}

// A file where a folder should be is a path not found, a missing last name a file not found: the
// two errors Linux gives for them.
TEST(Win32Error, PathsThroughAFileAndMissingNames) {
    char folder[] = "/tmp/drumlin-errors-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string file = std::string(folder) + "/file";
    ASSERT_TRUE(
        platform::posix::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));

    // Cleared so that an error left by an earlier call cannot pass for this one's; errno 0 would
    // map to ERROR_SUCCESS and fail the check.
    errno = 0;
    EXPECT_LT(::open((file + "/below").c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(Win32Error(errno, ERROR_INVALID_FUNCTION), ERROR_PATH_NOT_FOUND);
    errno = 0;
    EXPECT_LT(::open((std::string(folder) + "/missing").c_str(), O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(Win32Error(errno, ERROR_INVALID_FUNCTION), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(::rmdir(folder), 0);
}

} // namespace
