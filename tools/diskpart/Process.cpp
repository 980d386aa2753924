#include "tools/diskpart/Process.h"

#include "platform/posix/Io.h"
#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace diskpart {
namespace {

using platform::posix::UniqueFd;

constexpr std::size_t kKeptOutput = 64 * 1024;
constexpr std::size_t kPipeCapacity = 4096; // the least a Linux pipe holds

// The child between fork and exec: async-signal-safe calls only. Reports errno on failPipe and ends
// when the program cannot be started.
[[noreturn]] void StartChild(pid_t parent, int input, int output, int failPipe, const char* program,
                             char* const* argv, char* const* envp, const ChildLink& link) {
    int error = 0;
    // Dies with the thread that forked it; if that is gone already, the signal will never come.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) {
        error = errno;
    }
    for (const UniqueFd& fd : link.give) {
        if (error == 0 && fcntl(fd.Get(), F_SETFD, 0) != 0) {
            error = errno;
        }
    }
    for (int fd : link.keep) {
        if (error == 0 && fcntl(fd, F_SETFD, 0) != 0) {
            error = errno;
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaults, nullptr);
    if (error == 0 && link.filter != nullptr &&
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, link.filter) != 0)) {
        error = errno;
    }
    if (error == 0) {
        execve(program, argv, envp);
        error = errno;
    }
    while (write(failPipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

} // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input, ChildLink link) {
    ProcessResult result;
    int inPipe[2];
    int outPipe[2];
    int failPipe[2];
    if (input.size() > kPipeCapacity || pipe2(inPipe, O_CLOEXEC) != 0) {
        return result;
    }
    UniqueFd inRead(inPipe[0]);
    UniqueFd inWrite(inPipe[1]);
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    UniqueFd outRead(outPipe[0]);
    UniqueFd outWrite(outPipe[1]);
    if (pipe2(failPipe, O_CLOEXEC) != 0) {
        return result;
    }
    UniqueFd failRead(failPipe[0]);
    UniqueFd failWrite(failPipe[1]);
    // The input goes into the pipe before the child exists, so the write can neither block nor meet
    // a reader that has gone.
    if (!platform::posix::WriteAll(inWrite.Get(), input.data(), input.size())) {
        return result;
    }
    inWrite.Reset();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.output = "cannot start " + program;
        return result;
    }
    if (pid == 0) {
        StartChild(parent, inRead.Get(), outWrite.Get(), failWrite.Get(), program.c_str(), argv.data(),
                   envp.data(), link);
    }
    inRead.Reset();
    outWrite.Reset();
    failWrite.Reset();
    // Our copies of what the child alone holds now: its end of a socket must close with the child.
    link.give.clear();
    int startError = 0;
    ssize_t got = 0;
    do {
        got = read(failRead.Get(), &startError, sizeof startError);
    } while (got < 0 && errno == EINTR);
    result.started = got == 0;

    char buffer[4096];
    bool serving = link.serveFd >= 0 && link.serve;
    while (outRead || serving) {
        pollfd fds[2] = {{outRead.Get(), POLLIN, 0}, {serving ? link.serveFd : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (serving && fds[1].revents != 0 && !link.serve(link.serveFd)) {
            serving = false;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        ssize_t n = read(outRead.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            outRead.Reset();
            continue;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
        if (result.output.size() > 2 * kKeptOutput) {
            result.output.erase(0, result.output.size() - kKeptOutput);
        }
    }
    if (result.output.size() > kKeptOutput) {
        result.output.erase(0, result.output.size() - kKeptOutput);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (!result.started) {
        result.output = "cannot start " + program;
        return result;
    }
    if (waited == pid && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

std::string FindSystemTool(const std::string& name, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || access(path.c_str(), X_OK) != 0) {
            continue;
        }
        return path;
    }
    return {};
}

} // namespace diskpart
