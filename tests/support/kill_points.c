/* Test-only: preloaded into diskpart by the kill tests and the journal benchmark, never shipped. It
 * counts diskpart's flushes (fsync, fdatasync) and the tools it runs, and kills diskpart with
 * SIGKILL at a chosen one, so that a kill lands at the same point on every run:
 *
 *   DRUMLIN_TEST_FLUSH_LOG=FILE       one line per flush: its number, the call, what it flushes and
 *                                     that file's size then ("flush 3 fdatasync /run/x.journal 13312");
 *                                     and per loop device bound to a partition for a tool, and
 *                                     unbound once the tool has ended, its number and the time in
 *                                     milliseconds ("bind 2 51234", "unbind 2 52034")
 *   DRUMLIN_TEST_KILL_AT_FLUSH=N      SIGKILL as flush N (from 1) is called, before it runs
 *   DRUMLIN_TEST_KILL_AT_BIND=K       SIGKILL once the K-th tool's device (from 1) is bound, the
 *                                     tool about to start its work ...
 *   DRUMLIN_TEST_KILL_DELAY_MS=T      ... T milliseconds later (0 or unset: at once)
 *   DRUMLIN_TEST_KILL_AFTER_UNBIND=K  SIGKILL once the K-th tool has ended and its device is unbound
 *
 * Tools and devices are counted by the binds that succeed: a tool that diskpart starts again because
 * another process took its loop device first is not counted twice.
 * diskpart gives its tools an environment of its own, so none of this reaches them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/loop.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long g_flushes;
static long g_binds;
static long g_unbinds;

static long number(const char* name) {
    const char* text = getenv(name);
    return text != NULL ? strtol(text, NULL, 10) : 0;
}

static void die(void) {
    kill(getpid(), SIGKILL);
}

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        abort();
    }
    return symbol;
}

static void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void log_line(const char* format, ...) {
    const char* log = getenv("DRUMLIN_TEST_FLUSH_LOG");
    if (log == NULL) {
        return;
    }
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
        va_list args;
        va_start(args, format);
        vdprintf(out, format, args);
        va_end(args);
        close(out);
    }
}

static long long milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void flush_point(const char* call, int fd) {
    long n = __atomic_add_fetch(&g_flushes, 1, __ATOMIC_SEQ_CST);
    if (getenv("DRUMLIN_TEST_FLUSH_LOG") != NULL) {
        char link[64];
        char target[PATH_MAX] = "?";
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        target[len > 0 ? len : 1] = '\0';
        struct stat st;
        long long size = fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
        log_line("flush %ld %s %s %lld\n", n, call, target, size);
    }
    if (n == number("DRUMLIN_TEST_KILL_AT_FLUSH")) {
        die();
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))next_symbol("fsync");
    }
    flush_point("fsync", fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) {
        real = (int (*)(int))next_symbol("fdatasync");
    }
    flush_point("fdatasync", fd);
    return real(fd);
}

static void* kill_later(void* arg) {
    long ms = (long)arg;
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    die();
    return NULL;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (real == NULL) {
        real = (int (*)(int, unsigned long, ...))next_symbol("ioctl");
    }
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    int result = real(fd, request, argument);
    if (result != 0) {
        return result;
    }
    if (request == LOOP_CONFIGURE || request == LOOP_SET_FD) {
        log_line("bind %ld %lld\n", ++g_binds, milliseconds());
        if (g_binds == number("DRUMLIN_TEST_KILL_AT_BIND")) {
            long delay = number("DRUMLIN_TEST_KILL_DELAY_MS");
            pthread_t thread;
            if (delay <= 0 || pthread_create(&thread, NULL, kill_later, (void*)delay) != 0) {
                die();
            }
        }
    } else if (request == LOOP_CLR_FD) {
        log_line("unbind %ld %lld\n", ++g_unbinds, milliseconds());
        if (g_unbinds == number("DRUMLIN_TEST_KILL_AFTER_UNBIND")) {
            die();
        }
    }
    return result;
}
