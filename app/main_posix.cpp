// vkdrumlin: the reset tool on Linux, over the machine's drives (or the images that DRUMLIN_DRIVES
// names). It reads no command line; its exit code is the one the dialog's quit carried.
#include "app/DrumlinApp.h"
#include "platform/posix/PosixDisk.h"
#include "platform/posix/PosixTool.h"

int main() {
    platform::posix::PosixDisk disk;
    platform::posix::PosixTool tool;
    platform::ScopedDiskApi useDisk(disk);
    platform::ScopedToolApi useTool(tool);
    theApp.InitInstance();
    return tool.ExitInstance();
}
