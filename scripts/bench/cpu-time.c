/* Runs a command and prints the CPU time it used (user + system, its waited-for children included)
 * in microseconds on standard error, as the last line. Wall time on a shared machine drifts with
 * its neighbours; CPU time of the same work drifts far less. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: cpu-time PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("wait4");
        return 2;
    }
    long long us = (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
                   (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
    fprintf(stderr, "%lld\n", us);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
