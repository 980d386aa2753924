#include "tools/diskpart/Process.h"

#include "platform/posix/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace diskpart {
namespace {

using platform::posix::UniqueFd;

constexpr std::size_t kKeptOutput = 64 * 1024;
constexpr std::size_t kPipeCapacity = 4096; // the least a Linux pipe holds

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input) {
    ProcessResult result;
    int inPipe[2];
    int outPipe[2];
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
    // The input goes into the pipe before the child exists, so the write can neither block nor meet
    // a reader that has gone.
    if (!WriteAll(inWrite.Get(), input)) {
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

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the copies; every other descriptor of ours is close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, inRead.Get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 2);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    inRead.Reset();
    outWrite.Reset();
    if (rc != 0) {
        result.output = "cannot start " + program;
        return result;
    }
    result.started = true;

    char buffer[4096];
    for (;;) {
        ssize_t n = read(outRead.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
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
