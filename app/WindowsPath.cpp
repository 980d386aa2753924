#include "app/WindowsPath.h"

#include "platform/tool_api.h"

namespace app {

bool AppendToPath(char16_t (&path)[kPathChars], const char16_t* name) {
    if (!platform::Tool().PathAppendW(path, name)) {
        return false;
    }
    path[kPathChars - 1] = 0;
    return true;
}

bool InWindowsDirectory(const char16_t* name, BOOL create, char16_t (&path)[kPathChars]) {
    auto& tool = platform::Tool();
    path[0] = 0;
    if (!tool.SHGetSpecialFolderPathW(nullptr, path, CSIDL_WINDOWS, create) || path[0] == 0) {
        return false;
    }
    tool.PathAddBackslashW(path);
    return AppendToPath(path, name);
}

} // namespace app
