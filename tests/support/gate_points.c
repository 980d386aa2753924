/* Test-only: preloaded into a program by the attack tests, never shipped. It stops the program at a
 * chosen call and waits at a gate that the test controls, so that what another user does "between
 * two steps" of the program happens there, on every run, without any timing:
 *
 *   DRUMLIN_TEST_GATE_DIR=DIR      the gate: FIFOs DIR/reached and DIR/go. At the chosen call the
 *                                  program writes one byte to "reached", then waits for one byte
 *                                  from "go", then makes the call.
 *   DRUMLIN_TEST_GATE_CALL=NAME    open (open, open64, openat, openat64 and their fortified forms),
 *                                  or pread (pread, pread64)
 *   DRUMLIN_TEST_GATE_PATH=TEXT    for open: the path opened contains TEXT
 *   DRUMLIN_TEST_GATE_FD_VARIABLE=VAR   for pread: the descriptor read is the number in $VAR
 *   DRUMLIN_TEST_GATE_COUNT=N      the N-th such call (from 1; unset: the first)
 *   DRUMLIN_TEST_GATE_PROGRAM=NAME only in the program of that name (its argv[0]'s last part), not
 *                                  in the others that inherit the environment
 *
 * and, apart from the gate:
 *
 *   DRUMLIN_TEST_REALTIME=SECONDS  clock_gettime(CLOCK_REALTIME) and time() say that Unix time, so
 *                                  that names made of the time are known to the test beforehand.
 *
 * Only the first matching call waits. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long g_matches;
static int g_passed;

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        abort();
    }
    return symbol;
}

static int gate_for(const char* call) {
    const char* wanted = getenv("DRUMLIN_TEST_GATE_CALL");
    const char* program = getenv("DRUMLIN_TEST_GATE_PROGRAM");
    return !g_passed && wanted != NULL && getenv("DRUMLIN_TEST_GATE_DIR") != NULL &&
           strcmp(wanted, call) == 0 &&
           (program == NULL || strcmp(program, program_invocation_short_name) == 0);
}

/* Counts a matching call and, at the chosen one, waits at the gate. errno is kept as it was. */
static void at_match(void) {
    const char* count = getenv("DRUMLIN_TEST_GATE_COUNT");
    long wanted = count != NULL ? strtol(count, NULL, 10) : 1;
    if (++g_matches != wanted) {
        return;
    }
    g_passed = 1;
    int saved = errno;
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))next_symbol("open");
    char path[4096];
    snprintf(path, sizeof path, "%s/reached", getenv("DRUMLIN_TEST_GATE_DIR"));
    int reached = real_open(path, O_WRONLY | O_CLOEXEC);
    if (reached >= 0) {
        (void)!write(reached, "1", 1);
        close(reached);
    }
    snprintf(path, sizeof path, "%s/go", getenv("DRUMLIN_TEST_GATE_DIR"));
    int go = real_open(path, O_RDONLY | O_CLOEXEC);
    if (go >= 0) {
        char byte;
        while (read(go, &byte, 1) < 0 && errno == EINTR) {
        }
        close(go);
    }
    errno = saved;
}

static void check_path(const char* path) {
    const char* text = getenv("DRUMLIN_TEST_GATE_PATH");
    if (gate_for("open") && path != NULL && text != NULL && strstr(path, text) != NULL) {
        at_match();
    }
}

static void check_fd(int fd) {
    const char* variable = getenv("DRUMLIN_TEST_GATE_FD_VARIABLE");
    const char* value = variable != NULL ? getenv(variable) : NULL;
    if (gate_for("pread") && value != NULL && *value != '\0' && fd == (int)strtol(value, NULL, 10)) {
        at_match();
    }
}

#define MODE_ARGUMENT(flags)                                                                                 \
    mode_t mode = 0;                                                                                         \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                   \
        va_list args;                                                                                        \
        va_start(args, flags);                                                                               \
        mode = va_arg(args, mode_t);                                                                         \
        va_end(args);                                                                                        \
    }

int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))next_symbol("open");
    }
    MODE_ARGUMENT(flags);
    check_path(path);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(const char*, int, ...))next_symbol("open64");
    }
    MODE_ARGUMENT(flags);
    check_path(path);
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, ...))next_symbol("openat");
    }
    MODE_ARGUMENT(flags);
    check_path(path);
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) {
        real = (int (*)(int, const char*, int, ...))next_symbol("openat64");
    }
    MODE_ARGUMENT(flags);
    check_path(path);
    return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    static int (*real)(const char*, int);
    if (real == NULL) {
        real = (int (*)(const char*, int))next_symbol("__open_2");
    }
    check_path(path);
    return real(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
    static int (*real)(int, const char*, int);
    if (real == NULL) {
        real = (int (*)(int, const char*, int))next_symbol("__openat_2");
    }
    check_path(path);
    return real(dir, path, flags);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, void*, size_t, off_t))next_symbol("pread");
    }
    check_fd(fd);
    return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL) {
        real = (ssize_t(*)(int, void*, size_t, off_t))next_symbol("pread64");
    }
    check_fd(fd);
    return real(fd, buffer, size, offset);
}

static int fixed_time(time_t* seconds) {
    const char* text = getenv("DRUMLIN_TEST_REALTIME");
    if (text == NULL) {
        return 0;
    }
    *seconds = (time_t)strtoll(text, NULL, 10);
    return 1;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    static int (*real)(clockid_t, struct timespec*);
    if (real == NULL) {
        real = (int (*)(clockid_t, struct timespec*))next_symbol("clock_gettime");
    }
    time_t seconds;
    if (clock == CLOCK_REALTIME && fixed_time(&seconds)) {
        now->tv_sec = seconds;
        now->tv_nsec = 0;
        return 0;
    }
    return real(clock, now);
}

time_t time(time_t* out) {
    static time_t (*real)(time_t*);
    if (real == NULL) {
        real = (time_t(*)(time_t*))next_symbol("time");
    }
    time_t seconds;
    if (!fixed_time(&seconds)) {
        return real(out);
    }
    if (out != NULL) {
        *out = seconds;
    }
    return seconds;
}
