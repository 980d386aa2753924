// Entry point of VkDrumlin.exe: puts the Windows backends in place and runs the application object
// as the framework's entry routine would.
#include "app/DrumlinApp.h"
#include "platform/disk_api.h"
#include "platform/tool_api.h"
#include "platform/win32/Win32Disk.h"
#include "platform/win32/Win32Tool.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    platform::win32::Win32Disk disk;
    platform::win32::Win32Tool tool;
    platform::ScopedDiskApi useDisk(disk);
    platform::ScopedToolApi useTool(tool);
    // InitInstance always answers FALSE: the tool has no application-level message loop, and the
    // exit code is what ExitInstance gives, the quit code of the dialog's run or 0 without one.
    theApp.InitInstance();
    return platform::Tool().ExitInstance();
}
