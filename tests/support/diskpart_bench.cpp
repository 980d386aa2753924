// diskpart for the undo journal's benchmark (scripts/bench-journal.sh), never shipped: the same
// program as diskpart, and with --no-journal as first argument the same commands without the
// journal, so that one build measures both. diskpart itself has no way to turn the journal off.
#include "platform/posix/DriveLock.h"
#include "platform/posix/DrivePaths.h"
#include "tools/diskpart/Session.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    diskpart::Config config;
    if (!args.empty() && args[0] == "--no-journal") {
        config.journal = false;
        args.erase(args.begin());
    }
    config.drives = platform::posix::DrivePaths();
    config.heldDriveFds =
        platform::posix::TakeHeldDriveFds(std::getenv(platform::posix::kHeldDriveFdsVariable));
    return diskpart::RunCommandLine(args, std::move(config), std::cout, std::cerr);
}
