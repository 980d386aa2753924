// drumlin-check for Windows: what VkDrumlin would do on this PC's drives, without changing, asking or
// running anything. Reading the physical drives needs administrator rights.
#include "format/ReAgentXml.h"
#include "platform/document/JsonDocument.h"
#include "platform/text.h"
#include "platform/win32/Win32Disk.h"
#include "tools/check/Checker.h"
#include "tools/list/DriveNames.h"

#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Labels are written as UTF-8; a console shows them as such only when told.
    SetConsoleOutputCP(CP_UTF8);
    checker::Machine machine;
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(name, &size)) {
        machine.hostname = platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(name), size));
    }
    platform::win32::Win32Disk disk;
    lister::PhysicalDriveNames names(disk);
    machine.names = &names;
    // Where Windows RE lives: System32\Recovery\ReAgent.xml under the Windows directory.
    machine.readReAgent = []() -> base::Result<std::string> {
        wchar_t windows[MAX_PATH] = {};
        const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return base::Fail("is not looked for: the Windows directory is not known");
        }
        const std::string path = format::reagent::PathBelow(
            platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(windows), length)), '\\');
        return platform::document::ReadFile(path, {"ReAgent.xml", format::reagent::kMostBytes, 0, 0});
    };
    return checker::RunCheck(std::vector<std::string>(argv + 1, argv + argc), disk, machine, std::cin,
                             std::cout, std::cerr);
}
