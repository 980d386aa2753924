#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using platform::posix::UniqueFd;

int OpenNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
    int raw = OpenNull();
    ASSERT_GE(raw, 0);
    {
        UniqueFd fd(raw);
        EXPECT_TRUE(fd);
        EXPECT_EQ(fd.Get(), raw);
    }
    EXPECT_FALSE(IsOpen(raw));

    // A failed open owns nothing.
    UniqueFd failed(-1);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.Close(), 0);
}

TEST(UniqueFd, MovesHandOnOwnership) {
    int first = OpenNull();
    int second = OpenNull();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), first);

    UniqueFd c(second);
    c = std::move(b); // the descriptor c held is closed, first now belongs to c
    EXPECT_FALSE(IsOpen(second));
    EXPECT_TRUE(IsOpen(first));
    EXPECT_FALSE(b);
    EXPECT_EQ(c.Get(), first);

    int released = c.Release();
    EXPECT_EQ(released, first);
    EXPECT_FALSE(c);
    c.Reset();
    EXPECT_TRUE(IsOpen(first)); // released: no longer c's to close
    UniqueFd again(released);
    EXPECT_EQ(again.Close(), 0);
    EXPECT_FALSE(IsOpen(first));
}

TEST(UniqueFd, ResetKeepsErrnoAndCloseReports) {
    int raw = OpenNull();
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    errno = ENOTDIR; // what a caller is about to report
    fd.Reset(OpenNull());
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(IsOpen(raw));
    ASSERT_TRUE(fd);

    int held = fd.Get();
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(IsOpen(held));
}

} // namespace
