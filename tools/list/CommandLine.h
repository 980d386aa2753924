// drumlin-list's command line: its options, read into what a run does, and its help.
#pragma once

#include "base/Result.h"
#include "tools/list/DriveNames.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lister {

// The usage lines, which follow every usage error.
extern const char* const kUsage;

// --capture FILE and --replay FILE, taken off the command line before the rest is read; at most one
// of them. The failure's message is the usage error.
struct CaptureOptions {
    std::optional<std::string> capture;
    std::optional<std::string> replay;
    std::vector<std::string> rest; // the other arguments, in their order
};
base::Result<CaptureOptions> ReadCaptureOptions(const std::vector<std::string>& args);

// The rest: what the run does, from the first argument that decides it (--help or --version, or an
// argument the lister does not know, which is a usage error).
enum class Action { kList, kHelp, kVersion };
struct ListerOptions {
    Action action = Action::kList;
    bool json = false;
};
base::Result<ListerOptions> ReadListerOptions(const std::vector<std::string>& args);

// The --help text, with the paragraph on where `names` takes its drives from.
void WriteHelp(const DriveNames& names, std::ostream& out);

} // namespace lister
