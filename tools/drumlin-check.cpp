// drumlin-check: what the reset tool would do on this machine's drives (or the images that
// DRUMLIN_DRIVES names, or a capture), without changing, asking or running anything.
#include "platform/posix/PosixDisk.h"
#include "tools/check/Checker.h"
#include "tools/list/PosixDriveNames.h"

#include <unistd.h>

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
    return checker::RunCheck(std::vector<std::string>(argv + 1, argv + argc), disk, machine, std::cin,
                             std::cout, std::cerr);
}
