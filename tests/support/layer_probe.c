/* Test-only: a stand-in for a file-system tool, run on a partition's device under diskpart's
 * journal layer. It changes the device through every kind of call a tool could use and prints, one
 * line each, whether the call went through ("write ok") or was refused ("mmap refused 19"), so the
 * test can see that each write was journaled (a roll back gives the old bytes back) and that what
 * cannot be journaled was refused. Each call writes 4 MiB further than the one before, so that no
 * two share a unit of the journal. Usage: layer_probe DEVICE (at least 28 MiB) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

static void say(const char* what, int ok) {
    if (ok) {
        printf("%s ok\n", what);
    } else {
        printf("%s refused %d\n", what, errno);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    char block[4096];
    memset(block, 0xA5, sizeof block);
    say("pwrite", pwrite(fd, block, sizeof block, 0) == (ssize_t)sizeof block);
    say("write",
        lseek(fd, 4 << 20, SEEK_SET) >= 0 && write(fd, block, sizeof block) == (ssize_t)sizeof block);
    struct iovec parts[2] = {{block, 2048}, {block, 2048}};
    say("writev", lseek(fd, 8 << 20, SEEK_SET) >= 0 && writev(fd, parts, 2) == 4096);
    say("pwritev", pwritev(fd, parts, 2, 12 << 20) == 4096);
    say("pwritev2", pwritev2(fd, parts, 2, 16 << 20, 0) == 4096);
    say("fallocate", fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 20 << 20, 1 << 20) == 0);
    uint64_t range[2] = {24 << 20, 1 << 20};
    say("zeroout", ioctl(fd, BLKZEROOUT, range) == 0);
    void* map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    say("mmap", map != MAP_FAILED);
    FILE* stream = fdopen(dup(fd), "r+");
    say("fdopen", stream != NULL);
    return 0;
}
