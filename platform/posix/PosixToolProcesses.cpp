// PosixTool's programs: the system directory they are found in, the checks before one is started,
// the start itself (no shell, no PATH search), and the wait for it and what it left running.
#include "platform/posix/PosixTool.h"

#include "platform/posix/DriveLock.h"
#include "platform/posix/PosixToolParts.h"
#include "platform/posix/RunDirectory.h"
#include "platform/posix/ScriptHandDown.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::posix {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::optional<std::string> SystemDirectory() {
    if (auto configured = Env("DRUMLIN_SYSDIR")) {
        if ((*configured)[0] != '/') {
            return std::nullopt;
        }
        return WithoutTrailingSlashes(*configured);
    }
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self) {
        return std::nullopt;
    }
    std::string program(self, static_cast<std::size_t>(n));
    std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    return slash == 0 ? std::string("/") : program.substr(0, slash);
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    for (int word = 0; word < 2; ++word) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) {
            ++i;
        }
        if (i == start) {
            return args;
        }
        args.emplace_back(line.substr(start, i - start));
    }
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    if (i < line.size()) {
        args.emplace_back(line.substr(i));
    }
    return args;
}

UINT PosixTool::GetSystemDirectoryW(char16_t* buffer, UINT size) {
    auto directory = SystemDirectory();
    auto wide = directory ? WidePath(*directory) : std::nullopt;
    if (!wide) {
        Fail(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    if (size <= wide->size()) {
        return static_cast<UINT>(wide->size() + 1);
    }
    std::copy(wide->begin(), wide->end(), buffer);
    buffer[wide->size()] = 0;
    return static_cast<UINT>(wide->size());
}

std::optional<std::string> PosixTool::ProgramToStart(const char16_t* applicationName) {
    // The program's directory by the rules every directory the tool uses passes (a refused one is
    // said once), and the file opened from it without following a link, checked on that descriptor.
    const std::optional<Place> place = PlaceOf(applicationName, "the program's directory");
    if (!place) {
        return std::nullopt;
    }
    const UniqueFd file(::openat(place->dir, place->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        FailErrno(errno);
        return std::nullopt;
    }
    struct stat st {};
    base::Result<> fit = ::fstat(file.Get(), &st) == 0 && S_ISLNK(st.st_mode)
                             ? base::Result<>(base::Fail("it is a symbolic link"))
                             : CheckProgramFile(file.Get());
    if (!fit) {
        // Said at every refused start: each "Create process fail" that follows has its reason.
        Say("the program " + place->path + " cannot be started (" + fit.Message() + ").");
        Fail(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    // Started by its path, not by this descriptor (a script's interpreter could not read a file
    // opened only to be looked at): the directory passed the rules, so only root and the effective
    // user can make the name name another file between this check and the start, and both may
    // start any program anyway.
    return place->path;
}

BOOL PosixTool::CreateProcessW(const char16_t* applicationName, char16_t* commandLine, DWORD,
                               PROCESS_INFORMATION* processInformation) {
    const std::optional<std::string> program = ProgramToStart(applicationName);
    if (!program) {
        return FALSE;
    }
    std::vector<std::string> args;
    if (commandLine) {
        args = SplitCommandLine(platform::ToUtf8(commandLine));
    }
    if (args.empty()) {
        args.push_back(*program);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // diskpart is handed the script this tool wrote as the open file itself, so that it carries out
    // those bytes or nothing, whatever has become of the name meanwhile.
    auto script = created_.end();
    if (args.size() == 3 && args[0] == "diskpart" && platform::EqualsIgnoringAsciiCase(args[1], "/s")) {
        script = created_.find(args[2]);
    }

    // The drives this process holds go down to the program, which then acts under the hold instead
    // of waiting for it; it learns which descriptors they are from the environment. Whatever an outer
    // caller said there is not passed on: only what this process holds.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    std::string held;
    for (const auto& [handle, entry] : handles_) {
        if (entry.kind == Kind::DriveLock) {
            // Duplicating a descriptor onto itself clears its close-on-exec flag in the child only.
            ::posix_spawn_file_actions_adddup2(&actions, entry.fd.Get(), entry.fd.Get());
            held += (held.empty() ? "" : ",") + std::to_string(entry.fd.Get());
        }
    }
    const std::string heldVariable = std::string(kHeldDriveFdsVariable) + "=";
    const std::string scriptVariable = std::string(kScriptFdVariable) + "=";
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with(heldVariable) && !entry.starts_with(scriptVariable)) {
            environment.emplace_back(*e);
        }
    }
    if (!held.empty()) {
        environment.push_back(heldVariable + held);
    }
    if (script != created_.end()) {
        const int fd = script->second.Get();
        ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
        environment.push_back(scriptVariable + std::to_string(fd));
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // What the program leaves running when it ends is handed to this process, so that the wait can
    // last until everything it started has ended. (The program stays in this process group: in a
    // group of its own it would be stopped for writing to the terminal when tostop is set, and Ctrl-C
    // would no longer reach it.)
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    reapsDescendants_ = subreaper;

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return FailErrno(error);
    }
    if (script != created_.end()) {
        created_.erase(script); // the program has its own copy now
    }
    *processInformation = PROCESS_INFORMATION{};
    processInformation->hProcess = Add({Kind::Process, UniqueFd(), pid});
    processInformation->hThread = Add({Kind::Thread, UniqueFd()});
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    lastError_ = ERROR_SUCCESS;
    return TRUE;
}

bool PosixTool::Reap(Entry& process, bool wait) {
    while (!process.ended) {
        int status = 0;
        pid_t r = ::waitpid(process.pid, &status, wait ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            return true; // still running
        }
        process.ended = true;
        process.status = status;
    }
    return true;
}

DWORD PosixTool::WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Entry* process = Find(handle, Kind::Process);
    if (!process) {
        Fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (milliseconds == INFINITE) {
        if (!Reap(*process, true)) {
            FailErrno(errno);
            return WAIT_FAILED;
        }
    }
    for (;;) {
        if (!Reap(*process, false)) {
            FailErrno(errno);
            return WAIT_FAILED;
        }
        if (process->ended && DescendantsEnded(milliseconds == INFINITE)) {
            return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return WAIT_TIMEOUT;
            }
        }
        Sleep(10);
    }
}

bool PosixTool::DescendantsEnded(bool block) {
    if (!reapsDescendants_) {
        return true; // what the program left behind went to another reaper: nothing to wait for
    }
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, block ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return true; // no child left
        }
        if (r == 0) {
            return false;
        }
        // A program started here that ended meanwhile keeps its status for its own handle.
        for (auto& [h, entry] : handles_) {
            if (entry.kind == Kind::Process && entry.pid == r && !entry.ended) {
                entry.ended = true;
                entry.status = status;
            }
        }
    }
}

BOOL PosixTool::GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
    Entry* process = Find(handle, Kind::Process);
    if (!process) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!Reap(*process, false)) {
        return FailErrno(errno);
    }
    if (!process->ended) {
        *exitCode = STILL_ACTIVE;
    } else if (WIFSIGNALED(process->status)) {
        *exitCode = 128u + static_cast<DWORD>(WTERMSIG(process->status));
    } else {
        *exitCode = static_cast<DWORD>(WEXITSTATUS(process->status));
    }
    return TRUE;
}

DWORD PosixTool::MillisecondsBetweenDiskpartRuns() {
    return 0;
}

} // namespace platform::posix
