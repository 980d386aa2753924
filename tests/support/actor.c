/* Test-only: what another user does in the attack tests, run by the test under
 * setpriv --reuid=N --regid=N --clear-groups, never shipped. One action per start:
 *
 *   exchange A B       swaps the two names at once (renameat2 RENAME_EXCHANGE)
 *   rename A B         puts A in B's place (rename)
 *   write FILE         writes its standard input into FILE, truncated first, made with mode 0755 when
 *                      it is not there (a program planted, or one rewritten)
 *   hold-lock FILE     opens FILE for reading, takes flock(LOCK_EX) on it, prints "locked" and holds
 *                      the lock until its standard input ends
 *   hold-fifo FIFO     opens the FIFO for reading (a reader for a writer that does not block), prints
 *                      "open" and keeps it open until its standard input ends
 *   private-run PROG ARGS...   (as root) runs PROG with a mount namespace of its own in which /run is
 *                      an empty tmpfs, so that root's default directories are the test's alone
 *   peak FILE PROG ARGS...     runs PROG and writes "PEAK_KIB STATUS" into FILE: PROG's own peak
 *                      resident size, which a test program cannot measure itself: a process it
 *                      starts takes the starter's peak along at exec, and this one is small
 *
 * Exits 0 when the action was done, 1 with a line on standard error when not. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char* what) {
    fprintf(stderr, "drumlin-test-actor: %s: %s\n", what, strerror(errno));
    return 1;
}

static void wait_for_end_of_input(void) {
    char byte;
    for (;;) {
        ssize_t n = read(0, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        return;
    }
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "exchange") == 0) {
        return renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) == 0 ? 0 : fail("exchange");
    }
    if (argc == 4 && strcmp(argv[1], "rename") == 0) {
        return rename(argv[2], argv[3]) == 0 ? 0 : fail("rename");
    }
    if (argc == 3 && strcmp(argv[1], "write") == 0) {
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0) {
            return fail("write");
        }
        char buffer[4096];
        for (;;) {
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return fail("write");
            }
            if (n == 0) {
                break;
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t put = write(fd, buffer + done, (size_t)(n - done));
                if (put < 0 && errno != EINTR) {
                    return fail("write");
                }
                done += put > 0 ? put : 0;
            }
        }
        return close(fd) == 0 ? 0 : fail("write");
    }
    if (argc == 3 && strcmp(argv[1], "hold-lock") == 0) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            return fail("hold-lock");
        }
        printf("locked\n");
        fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "hold-fifo") == 0) {
        int fd = open(argv[2], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return fail("hold-fifo");
        }
        printf("open\n");
        fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "private-run") == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            return fail("private-run");
        }
        execv(argv[2], argv + 2);
        return fail("exec");
    }
    if (argc >= 4 && strcmp(argv[1], "peak") == 0) {
        pid_t pid = fork();
        if (pid < 0) {
            return fail("fork");
        }
        if (pid == 0) {
            execv(argv[3], argv + 3);
            _exit(127);
        }
        int status = 0;
        struct rusage usage;
        memset(&usage, 0, sizeof usage);
        if (wait4(pid, &status, 0, &usage) != pid) {
            return fail("wait4");
        }
        FILE* out = fopen(argv[2], "we");
        if (out == NULL) {
            return fail("peak");
        }
        fprintf(out, "%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return fclose(out) == 0 ? 0 : fail("peak");
    }
    fprintf(stderr, "drumlin-test-actor: unknown action\n");
    return 2;
}
