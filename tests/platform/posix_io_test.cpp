// The I/O loops written once (platform/posix/Io.h): a write larger than a pipe holds goes through in
// the pieces the kernel takes, a read stops only at the size or the end, the positional forms leave
// the file offset alone, and a failure says errno, its text and how much went through.
#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace posix = platform::posix;
using posix::UniqueFd;

std::vector<std::uint8_t> Bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    }
    return bytes;
}

// A pipe takes 64 KiB at most at once: the writer sees short writes, the reader short reads.
TEST(PosixIo, APipeTakesAndGivesEverythingInPieces) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const std::vector<std::uint8_t> sent = Bytes(1 << 20);
    std::vector<std::uint8_t> received(sent.size() + 100, 0);
    base::Result<std::size_t, posix::IoError> got = posix::IoError{};
    std::thread reader([&] { got = posix::ReadAll(readEnd.Get(), received.data(), received.size()); });
    const base::Result<void, posix::IoError> written =
        posix::WriteAll(writeEnd.Get(), sent.data(), sent.size());
    writeEnd.Reset();
    reader.join();
    ASSERT_TRUE(written) << written.Message();
    ASSERT_TRUE(got) << got.Message();
    // Fewer than asked only at the end, and every byte in its place.
    EXPECT_EQ(*got, sent.size());
    received.resize(*got);
    EXPECT_TRUE(received == sent);
}

TEST(PosixIo, PositionalReadsAndWritesLeaveTheOffsetAlone) {
    char pattern[] = "/tmp/drumlin-io-test-XXXXXX";
    UniqueFd fd(::mkstemp(pattern));
    ASSERT_TRUE(fd);
    ::unlink(pattern);
    const std::vector<std::uint8_t> bytes = Bytes(10000);
    ASSERT_TRUE(posix::PwriteAll(fd.Get(), bytes.data(), bytes.size(), 5000));
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);
    std::vector<std::uint8_t> back(bytes.size());
    EXPECT_TRUE(posix::PreadExactly(fd.Get(), back.data(), back.size(), 5000));
    EXPECT_TRUE(back == bytes);
    // Past the end: PreadAll gives what there is, PreadExactly refuses with EIO.
    std::vector<std::uint8_t> tail(100, 0xAA);
    const base::Result<std::size_t, posix::IoError> some =
        posix::PreadAll(fd.Get(), tail.data(), tail.size(), 14950);
    ASSERT_TRUE(some) << some.Message();
    EXPECT_EQ(*some, 50u);
    EXPECT_EQ(tail[0], bytes[9950]);
    EXPECT_FALSE(posix::PreadExactly(fd.Get(), tail.data(), tail.size(), 14950));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);
    // Nothing to do is done.
    EXPECT_TRUE(posix::WriteAll(fd.Get(), bytes.data(), 0));
    EXPECT_TRUE(posix::PreadExactly(fd.Get(), back.data(), 0, 1u << 30));
}

// A failure says why in errno's words and how far it got; errno says the same.
TEST(PosixIo, AFailureSaysWhyAndHowFarItGot) {
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::vector<std::uint8_t> bytes = Bytes(4096);
    const base::Result<void, posix::IoError> written =
        posix::WriteAll(full.Get(), bytes.data(), bytes.size());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.Reason().error, ENOSPC);
    EXPECT_EQ(written.Message(), posix::ErrnoText(ENOSPC));
    EXPECT_EQ(written.Reason().done, 0u);
    EXPECT_EQ(errno, ENOSPC);

    std::uint8_t byte = 0;
    const base::Result<std::size_t, posix::IoError> read = posix::ReadAll(-1, &byte, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.Reason().error, EBADF);
    EXPECT_EQ(posix::ErrnoText(ENOENT), "No such file or directory");
}

} // namespace
