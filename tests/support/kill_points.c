/* Test-only: preloaded into diskpart by the kill tests and the journal benchmark, never shipped. It
 * counts diskpart's flushes (fsync, fdatasync) and the tools it starts, and kills diskpart with
 * SIGKILL at a chosen one, so that a kill lands at the same point on every run:
 *
 *   DRUMLIN_TEST_FLUSH_LOG=FILE       one line per flush: its number, the call, what it flushes and
 *                                     that file's size then ("flush 3 fdatasync /run/x.journal 13312");
 *                                     and per child started and reaped, its number and the time in
 *                                     milliseconds ("fork 2 51234", "wait 2 52034")
 *   DRUMLIN_TEST_KILL_AT_FLUSH=N      SIGKILL as flush N (from 1) is called, before it runs
 *   DRUMLIN_TEST_KILL_AT_FORK=K       SIGKILL after the K-th child (from 1) is started ...
 *   DRUMLIN_TEST_KILL_DELAY_MS=T      ... T milliseconds later (0 or unset: at once)
 *   DRUMLIN_TEST_KILL_AFTER_WAIT=K    SIGKILL as soon as the K-th child has ended and been reaped
 *
 * diskpart gives its tools an environment of its own, so none of this reaches them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long g_flushes;
static long g_forks;
static long g_waits;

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

pid_t fork(void) {
    static pid_t (*real)(void);
    if (real == NULL) {
        real = (pid_t(*)(void))next_symbol("fork");
    }
    pid_t pid = real();
    if (pid <= 0) {
        return pid;
    }
    log_line("fork %ld %lld\n", ++g_forks, milliseconds());
    if (g_forks == number("DRUMLIN_TEST_KILL_AT_FORK")) {
        long delay = number("DRUMLIN_TEST_KILL_DELAY_MS");
        pthread_t thread;
        if (delay <= 0 || pthread_create(&thread, NULL, kill_later, (void*)delay) != 0) {
            die();
        }
    }
    return pid;
}

pid_t waitpid(pid_t pid, int* status, int options) {
    static pid_t (*real)(pid_t, int*, int);
    if (real == NULL) {
        real = (pid_t(*)(pid_t, int*, int))next_symbol("waitpid");
    }
    pid_t reaped = real(pid, status, options);
    if (reaped <= 0) {
        return reaped;
    }
    log_line("wait %ld %lld\n", ++g_waits, milliseconds());
    if (g_waits == number("DRUMLIN_TEST_KILL_AFTER_WAIT")) {
        die();
    }
    return reaped;
}
