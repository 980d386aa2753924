// drumlin-list: prints the drives of this machine (or the images that DRUMLIN_DRIVES names) as the
// disk inventory lists them on Windows: every drive with its partition rows and unallocated gaps.
#include "platform/posix/PosixDisk.h"
#include "tools/list/Lister.h"
#include "tools/list/PosixDriveNames.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    platform::posix::PosixDisk disk;
    lister::PosixDriveNames names(disk);
    return lister::RunLister(std::vector<std::string>(argv + 1, argv + argc), disk, names, std::cout,
                             std::cerr);
}
