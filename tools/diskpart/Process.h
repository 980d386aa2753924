// Running the file-system tools: started directly with an argument vector (never through a shell),
// their output captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace diskpart {

struct ProcessResult {
    bool started = false;
    bool exited = false; // ended by exit (not by a signal)
    int exitCode = -1;
    std::string output; // standard output and standard error together, at most the last 64 KiB
};

// Runs program (an absolute path) with args as argv[1...] and exactly the environment env, feeds
// input to its standard input and waits for it to end.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string_view input);

// The absolute path of a system tool in the first of dirs that holds it as a regular executable file
// owned by root and writable by no one else; empty when none does.
std::string FindSystemTool(const std::string& name, const std::vector<std::string>& dirs);

} // namespace diskpart
