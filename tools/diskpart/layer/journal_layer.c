/* The journal layer: preloaded by diskpart into the file-system tools it runs on a partition
 * (ntfsresize, mkntfs), it holds every call that could change the partition's device until diskpart
 * has saved the old bytes it would overwrite, durably, in the run's undo journal.
 *
 * How it is safe:
 * - It acts only when DRUMLIN_JOURNAL_SOCKET names a socket; diskpart loads it through a descriptor
 *   of the file it checked (LD_PRELOAD=/proc/self/fd/N), never by a name from the environment.
 * - Before the tool's main, it greets diskpart, which only then binds the loop device the tool was
 *   given: a tool that runs without the layer (it failed to load) finds an unbound device and can
 *   write nothing. Any failure of the greeting ends the tool.
 * - The device is recognised by its device number on every call, whatever descriptor reaches it.
 *   Writes (write, pwrite, the vector forms, fallocate, discard and zero-out ioctls) wait for
 *   diskpart's go; what cannot be journaled is refused on the device: shared memory mappings,
 *   copies and splices into it, writable stdio streams, dprintf, POSIX AIO, ioctls that rebind the
 *   loop device. Kernel AIO and io_uring are refused for the whole tool by a seccomp filter that
 *   diskpart sets before the tool starts.
 * - When diskpart is gone (the socket fails), the tool kills itself at once, before the write: a
 *   kill of diskpart is a kill of its work.
 * The tools are single-threaded; the layer keeps no lock. */
#define _GNU_SOURCE
#include "layer_protocol.h"

#include <aio.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

struct range {
    uint64_t from;
    uint64_t to;
};

static int g_socket = -1;
static int g_armed;
static dev_t g_device;
static uint64_t g_size;
/* What diskpart has protected, sorted and disjoint. */
static struct range* g_protected;
static size_t g_count;
static size_t g_capacity;

static void die(void) {
    kill(getpid(), SIGKILL);
    _exit(127);
}

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        die();
    }
    return symbol;
}

/* The C library's own function of that name, found once. */
#define REAL(name)                                                                                           \
    static __typeof__(name)* real_##name;                                                                    \
    if (real_##name == NULL) {                                                                               \
        real_##name = (__typeof__(name)*)next_symbol(#name);                                                 \
    }

static int parse_fd(const char* text) {
    if (text == NULL || *text == '\0' || strlen(text) > 9) {
        return -1;
    }
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        value = value * 10 + (*p - '0');
    }
    return value;
}

static int exchange(const struct drumlin_layer_request* request, struct drumlin_layer_reply* reply) {
    ssize_t n;
    do {
        n = send(g_socket, request, sizeof *request, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof *request) {
        return -1;
    }
    do {
        n = recv(g_socket, reply, sizeof *reply, 0);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)sizeof *reply ? 0 : -1;
}

__attribute__((constructor)) static void layer_start(void) {
    const char* socket_text = getenv(DRUMLIN_LAYER_SOCKET_VARIABLE);
    if (socket_text == NULL) {
        return;
    }
    int fd = parse_fd(socket_text);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        die();
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int library = parse_fd(getenv(DRUMLIN_LAYER_LIBRARY_VARIABLE));
    if (library >= 0) {
        fcntl(library, F_SETFD, FD_CLOEXEC);
    }
    unsetenv(DRUMLIN_LAYER_SOCKET_VARIABLE);
    unsetenv(DRUMLIN_LAYER_LIBRARY_VARIABLE);
    unsetenv("LD_PRELOAD");
    g_socket = fd;
    struct drumlin_layer_request hello = {DRUMLIN_LAYER_HELLO, (uint32_t)getpid(), 0, 0};
    struct drumlin_layer_reply reply;
    if (exchange(&hello, &reply) != 0) {
        die();
    }
    if (reply.status != 0) {
        _exit(reply.status == EAGAIN ? 75 : 126);
    }
    g_device = (dev_t)reply.device;
    g_size = reply.size;
    g_armed = 1;
}

static int is_device(int fd) {
    struct stat st;
    return g_armed && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == g_device;
}

static int covered(uint64_t from, uint64_t to) {
    size_t low = 0;
    size_t high = g_count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (g_protected[mid].to <= from) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < g_count && g_protected[low].from <= from && to <= g_protected[low].to;
}

static void remember(uint64_t from, uint64_t to) {
    if (g_count == g_capacity) {
        size_t capacity = g_capacity ? 2 * g_capacity : 64;
        struct range* grown = realloc(g_protected, capacity * sizeof *grown);
        if (grown == NULL) {
            return; /* only a shortcut is lost: the next write asks again */
        }
        g_protected = grown;
        g_capacity = capacity;
    }
    size_t at = 0;
    while (at < g_count && g_protected[at].from < from) {
        ++at;
    }
    memmove(g_protected + at + 1, g_protected + at, (g_count - at) * sizeof *g_protected);
    g_protected[at].from = from;
    g_protected[at].to = to;
    ++g_count;
    /* Merge overlapping and touching neighbours. */
    size_t out = 0;
    for (size_t i = 1; i < g_count; ++i) {
        if (g_protected[i].from <= g_protected[out].to) {
            if (g_protected[i].to > g_protected[out].to) {
                g_protected[out].to = g_protected[i].to;
            }
        } else {
            g_protected[++out] = g_protected[i];
        }
    }
    g_count = out + 1;
}

/* 0 when [offset, offset + length) of the device may be written now; -1 with errno set when not. */
static int protect(int64_t offset, uint64_t length) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    uint64_t from = (uint64_t)offset;
    if (length == 0 || from >= g_size) {
        return 0; /* nothing of the device: the kernel answers */
    }
    uint64_t to = length > g_size - from ? g_size : from + length;
    if (covered(from, to)) {
        return 0;
    }
    struct drumlin_layer_request request = {DRUMLIN_LAYER_WRITE, (uint32_t)getpid(), from, to - from};
    struct drumlin_layer_reply reply;
    if (exchange(&request, &reply) != 0) {
        die();
    }
    if (reply.status != 0) {
        errno = reply.status;
        return -1;
    }
    if (reply.from <= from && to <= reply.to) {
        remember(reply.from, reply.to);
    }
    return 0;
}

static int guard_at(int fd, int64_t offset, uint64_t length) {
    if (!g_armed || !is_device(fd)) {
        return 0;
    }
    return protect(offset, length);
}

static int guard_here(int fd, uint64_t length) {
    if (!g_armed || !is_device(fd)) {
        return 0;
    }
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) {
        return -1;
    }
    return protect(here, length);
}

static uint64_t total(const struct iovec* iov, int count) {
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += iov[i].iov_len;
    }
    return sum;
}

static int refuse_on_device(int fd, int error) {
    if (g_armed && is_device(fd)) {
        errno = error;
        return -1;
    }
    return 0;
}

ssize_t write(int fd, const void* buffer, size_t count) {
    REAL(write);
    return guard_here(fd, count) != 0 ? -1 : real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    REAL(pwrite);
    return guard_at(fd, offset, count) != 0 ? -1 : real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    REAL(pwrite64);
    return guard_at(fd, offset, count) != 0 ? -1 : real_pwrite64(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    REAL(writev);
    return guard_here(fd, total(iov, count)) != 0 ? -1 : real_writev(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
    REAL(pwritev);
    return guard_at(fd, offset, total(iov, count)) != 0 ? -1 : real_pwritev(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
    REAL(pwritev64);
    return guard_at(fd, offset, total(iov, count)) != 0 ? -1 : real_pwritev64(fd, iov, count, offset);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    REAL(pwritev2);
    int guarded = offset == -1 ? guard_here(fd, total(iov, count)) : guard_at(fd, offset, total(iov, count));
    return guarded != 0 ? -1 : real_pwritev2(fd, iov, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
    REAL(pwritev64v2);
    int guarded = offset == -1 ? guard_here(fd, total(iov, count)) : guard_at(fd, offset, total(iov, count));
    return guarded != 0 ? -1 : real_pwritev64v2(fd, iov, count, offset, flags);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    REAL(fallocate);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return guard_at(fd, offset, (uint64_t)length) != 0 ? -1 : real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    REAL(fallocate64);
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return guard_at(fd, offset, (uint64_t)length) != 0 ? -1 : real_fallocate64(fd, mode, offset, length);
}

/* These report their error as the return value, not in errno. */
int posix_fallocate(int fd, off_t offset, off_t length) {
    REAL(posix_fallocate);
    if (length < 0) {
        return EINVAL;
    }
    return guard_at(fd, offset, (uint64_t)length) != 0 ? errno : real_posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
    REAL(posix_fallocate64);
    if (length < 0) {
        return EINVAL;
    }
    return guard_at(fd, offset, (uint64_t)length) != 0 ? errno : real_posix_fallocate64(fd, offset, length);
}

int ioctl(int fd, unsigned long request, ...) {
    REAL(ioctl);
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (g_armed && is_device(fd)) {
        if (request == BLKDISCARD || request == BLKSECDISCARD || request == BLKZEROOUT) {
            uint64_t range[2];
            memcpy(range, argument, sizeof range);
            if (range[0] > INT64_MAX || protect((int64_t)range[0], range[1]) != 0) {
                return -1;
            }
        } else if ((request >= LOOP_SET_FD && request <= LOOP_CONFIGURE) && request != LOOP_GET_STATUS &&
                   request != LOOP_GET_STATUS64) {
            /* The device stays bound where diskpart bound it. */
            errno = EPERM;
            return -1;
        }
    }
    return real_ioctl(fd, request, argument);
}

static int shared(int flags) {
    return (flags & MAP_TYPE) != MAP_PRIVATE;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    REAL(mmap);
    if (fd >= 0 && shared(flags) && refuse_on_device(fd, ENODEV) != 0) {
        return MAP_FAILED;
    }
    return real_mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
    REAL(mmap64);
    if (fd >= 0 && shared(flags) && refuse_on_device(fd, ENODEV) != 0) {
        return MAP_FAILED;
    }
    return real_mmap64(address, length, protection, flags, fd, offset);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    REAL(sendfile);
    return refuse_on_device(out, EINVAL) != 0 ? -1 : real_sendfile(out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
    REAL(sendfile64);
    return refuse_on_device(out, EINVAL) != 0 ? -1 : real_sendfile64(out, in, offset, count);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length,
                        unsigned int flags) {
    REAL(copy_file_range);
    return refuse_on_device(out, EINVAL) != 0
               ? -1
               : real_copy_file_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t splice(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length, unsigned int flags) {
    REAL(splice);
    return refuse_on_device(out, EINVAL) != 0 ? -1
                                              : real_splice(in, in_offset, out, out_offset, length, flags);
}

/* stdio writes through the C library's own calls, which no layer sees: no writable stream on the
 * device. */
static int writable_mode(const char* mode) {
    return mode != NULL && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

static FILE* checked_stream(FILE* stream, const char* mode) {
    REAL(fclose);
    if (stream != NULL && writable_mode(mode) && g_armed && is_device(fileno(stream))) {
        real_fclose(stream);
        errno = EACCES;
        return NULL;
    }
    return stream;
}

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen);
    return checked_stream(real_fopen(path, mode), mode);
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64);
    return checked_stream(real_fopen64(path, mode), mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
    REAL(freopen);
    return checked_stream(real_freopen(path, mode, stream), mode);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
    REAL(freopen64);
    return checked_stream(real_freopen64(path, mode, stream), mode);
}

FILE* fdopen(int fd, const char* mode) {
    REAL(fdopen);
    if (writable_mode(mode) && refuse_on_device(fd, EACCES) != 0) {
        return NULL;
    }
    return real_fdopen(fd, mode);
}

int vdprintf(int fd, const char* format, va_list args) {
    REAL(vdprintf);
    return refuse_on_device(fd, EINVAL) != 0 ? -1 : real_vdprintf(fd, format, args);
}

int dprintf(int fd, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vdprintf(fd, format, args);
    va_end(args);
    return n;
}

/* POSIX AIO writes from threads of the C library's own. */
int aio_write(struct aiocb* request) {
    REAL(aio_write);
    return refuse_on_device(request->aio_fildes, ENOSYS) != 0 ? -1 : real_aio_write(request);
}

int aio_write64(struct aiocb64* request) {
    REAL(aio_write64);
    return refuse_on_device(request->aio_fildes, ENOSYS) != 0 ? -1 : real_aio_write64(request);
}

int lio_listio(int mode, struct aiocb* const list[], int count, struct sigevent* event) {
    REAL(lio_listio);
    for (int i = 0; i < count; ++i) {
        if (list[i] != NULL && list[i]->aio_lio_opcode == LIO_WRITE &&
            refuse_on_device(list[i]->aio_fildes, ENOSYS) != 0) {
            return -1;
        }
    }
    return real_lio_listio(mode, list, count, event);
}

int lio_listio64(int mode, struct aiocb64* const list[], int count, struct sigevent* event) {
    REAL(lio_listio64);
    for (int i = 0; i < count; ++i) {
        if (list[i] != NULL && list[i]->aio_lio_opcode == LIO_WRITE &&
            refuse_on_device(list[i]->aio_fildes, ENOSYS) != 0) {
            return -1;
        }
    }
    return real_lio_listio64(mode, list, count, event);
}
