// diskpart for Linux: runs a diskpart script on the disks that the inventory numbers.
#include "platform/posix/DriveLock.h"
#include "platform/posix/DrivePaths.h"
#include "platform/posix/ScriptHandDown.h"
#include "tools/diskpart/Session.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        // Help, version and bad arguments are answered before a drive or a descriptor is looked at.
        if (const std::optional<int> answered = diskpart::AnswerCommandLine(args, std::cout, std::cerr)) {
            return *answered;
        }
        diskpart::Config config;
        config.drives = platform::posix::DrivePaths();
        // Drive locks handed down by the parent: ours to use, never our children's.
        config.heldDriveFds =
            platform::posix::TakeHeldDriveFds(std::getenv(platform::posix::kHeldDriveFdsVariable));
        // The script as its writer handed it down, when it did.
        if (const char* script = std::getenv(platform::posix::kScriptFdVariable); script && *script) {
            config.handedDownScript = script;
        }
        return diskpart::RunCommandLine(args, std::move(config), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cout << "DiskPart has encountered a fatal error: " << e.what() << std::endl;
        return diskpart::kExitFatal;
    }
}
