// drumlin-list's command line: its options, read into what a run does, and its help.
#pragma once

#include "base/Result.h"
#include "tools/list/DriveNames.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lister {

inline constexpr char kProgram[] = "drumlin-list";

// What a run does, from its arguments (getopt's conventions, base/CommandLine.h): list, or answer
// --help or --version before anything else is looked at. --capture and --replay name one file
// each, and do not go together. The failure's message is the usage error, without the program's
// name.
enum class Action { kList, kHelp, kVersion };
struct ListerOptions {
    Action action = Action::kList;
    bool json = false;
    std::optional<std::string> capture;
    std::optional<std::string> replay;
};
base::Result<ListerOptions> ReadListerOptions(const std::vector<std::string>& args);

// The --help text, with the paragraph on where `names` takes its drives from.
void WriteHelp(const DriveNames& names, std::ostream& out);

} // namespace lister
