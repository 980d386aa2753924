// drumlin-list for Windows: prints the physical drives of this PC as the disk inventory lists them,
// every drive with its partition rows and unallocated gaps.
#include "platform/win32/Win32Disk.h"
#include "tools/list/DriveNames.h"
#include "tools/list/Lister.h"

#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Labels and type names are written as UTF-8; a console shows them as such only when told.
    SetConsoleOutputCP(CP_UTF8);
    platform::win32::Win32Disk disk;
    lister::PhysicalDriveNames names(disk);
    return lister::RunLister(std::vector<std::string>(argv + 1, argv + argc), disk, names, std::cout,
                             std::cerr);
}
