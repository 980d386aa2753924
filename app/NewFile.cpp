#include "app/NewFile.h"

#include "platform/tool_api.h"

namespace app {

NewFile WriteNewFile(const char16_t* path, const std::vector<std::uint8_t>& bytes, bool durableName,
                     std::uint32_t* error) {
    auto& tool = platform::Tool();
    HANDLE file =
        tool.CreateFileW(path, GENERIC_WRITE, 0, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        *error = tool.GetLastError();
        return NewFile::kNotCreated;
    }
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size());
    const bool whole =
        tool.WriteFile(file, bytes.data(), size, &written) && written == size && tool.FlushFileBuffers(file);
    tool.CloseHandle(file);
    if (!whole || (durableName && !tool.MakeNameDurable(path))) {
        // A part of the file, or one that may not outlast a power loss, serves nothing: it goes again.
        tool.DeleteFileW(path);
        return NewFile::kNotWritten;
    }
    return NewFile::kWritten;
}

bool ReadSmallFile(const char16_t* path, std::size_t mostBytes, std::vector<std::uint8_t>& bytes,
                   DWORD* error) {
    auto& tool = platform::Tool();
    HANDLE file =
        tool.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        *error = tool.GetLastError();
        bytes.clear();
        return false;
    }
    bytes.assign(mostBytes + 1, 0);
    std::size_t have = 0;
    bool ok = true;
    while (have < bytes.size()) {
        DWORD got = 0;
        if (!tool.ReadFile(file, bytes.data() + have, static_cast<DWORD>(bytes.size() - have), &got)) {
            *error = tool.GetLastError();
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        have += got;
    }
    tool.CloseHandle(file);
    bytes.resize(have);
    return ok;
}

} // namespace app
