// drumlin-check: what the reset tool would do on this machine's drives (or the images that
// DRUMLIN_DRIVES names, or a capture), without changing, asking or running anything.
#include "format/ReAgentXml.h"
#include "platform/document/JsonDocument.h"
#include "platform/posix/PosixDisk.h"
#include "tools/check/Checker.h"
#include "tools/list/PosixDriveNames.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    checker::Machine machine;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        machine.hostname = name;
    }
    platform::posix::PosixDisk disk;
    lister::PosixDriveNames names(disk);
    machine.names = &names;
    // Where Windows RE lives, from the Windows directory the reset tool uses on Linux.
    machine.readReAgent = []() -> base::Result<std::string> {
        const char* windir = std::getenv("DRUMLIN_WINDIR");
        if (windir == nullptr || *windir == 0) {
            return base::Fail("is not looked for: DRUMLIN_WINDIR names no Windows directory");
        }
        return platform::document::ReadFile(format::reagent::PathBelow(windir, '/'),
                                            {"ReAgent.xml", format::reagent::kMostBytes, 0, 0});
    };
    return checker::RunCheck(std::vector<std::string>(argv + 1, argv + argc), disk, machine, std::cin,
                             std::cout, std::cerr);
}
