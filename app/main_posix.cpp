// vkdrumlin: the reset tool on Linux, over the machine's drives (or the images that DRUMLIN_DRIVES
// names, or the drives of a capture that DRUMLIN_REPLAY names, on which it never acts). It reads no
// command line; its exit code is the one the dialog's quit carried, or 1 when the capture cannot be
// read.
#include "app/DrumlinApp.h"
#include "platform/capture/Capture.h"
#include "platform/capture/ReplayDisk.h"
#include "platform/posix/PosixDisk.h"
#include "platform/posix/PosixTool.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

int Run(platform::DiskApi& disk) {
    platform::posix::PosixTool tool;
    platform::ScopedDiskApi useDisk(disk);
    platform::ScopedToolApi useTool(tool);
    theApp.InitInstance();
    return tool.ExitInstance();
}

} // namespace

int main() {
    const char* replay = std::getenv("DRUMLIN_REPLAY");
    if (replay == nullptr || *replay == 0) {
        platform::posix::PosixDisk disk;
        return Run(disk);
    }
    const base::Result<platform::capture::Capture> capture = platform::capture::LoadCapture(replay);
    if (!capture) {
        std::fprintf(stderr, "vkdrumlin: %s: %s\n", platform::Printable(replay).c_str(),
                     platform::Printable(capture.Message()).c_str());
        return 1;
    }
    platform::capture::ReplayDisk disk(*capture);
    return Run(disk);
}
