// Running the file-system tools: started directly with an argument vector (never through a shell),
// their output captured. A tool dies with the process that started it (a parent-death signal,
// SIGKILL), so that nothing it would still write outlives a killed diskpart.
#pragma once

#include "platform/posix/UniqueFd.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sock_fprog;

namespace diskpart {

struct ProcessResult {
    bool started = false;
    bool exited = false; // ended by exit (not by a signal)
    int exitCode = -1;
    std::string output; // standard output and standard error together, at most the last 64 KiB
};

// What a program started under the undo journal shares with diskpart while it runs.
struct ChildLink {
    // Descriptors (3 or above) the program keeps across exec, at the same numbers: given ones are
    // the program's alone (closed here once it has started), kept ones stay ours as well.
    std::vector<platform::posix::UniqueFd> give;
    std::vector<int> keep;
    // Ours: readable when the program asks something; serve answers one request, and returns false
    // when the program's end is gone (it is not listened to any more).
    int serveFd = -1;
    std::function<bool(int fd)> serve;
    // A seccomp filter the program runs under from exec on; null for none. A program whose filter
    // cannot be set is not started.
    const sock_fprog* filter = nullptr;
};

// Runs program (an absolute path) with args as argv[1...] and exactly the environment env, feeds
// input to its standard input and waits for it to end, answering link's requests meanwhile. The
// program gets SIGKILL when the thread that started it ends; it is started only once that is set
// and this process is still its parent.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input, ChildLink link = {});

// The absolute path of a system tool in the first of dirs that holds it as a regular executable file
// owned by root and writable by no one else; empty when none does.
std::string FindSystemTool(const std::string& name, const std::vector<std::string>& dirs);

} // namespace diskpart
