// Stands in for the system's diskpart in the Wine prefix of the end-to-end runs: keeps its command
// line (UTF-8, as cmdline.txt), the bytes of the script that "/s" names (as script.bin) and those of
// the reset tool's record beside the script, VkDrumlin-disk0.pending, as it found them (as
// pending.bin; none when there was none) in the folder DRUMLIN_STUB_RECORD, and exits with
// DRUMLIN_STUB_EXIT (0 when unset).
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

// The first bytes of a file, up to 4 KiB; false when it cannot be opened.
bool Load(const std::wstring& path, std::string& bytes) {
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bytes.assign(4096, '\0');
    DWORD got = 0;
    ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    ::CloseHandle(file);
    bytes.resize(got);
    return true;
}

void Save(const std::wstring& path, const void* data, DWORD size) {
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    ::WriteFile(file, data, size, &written, nullptr);
    ::CloseHandle(file);
}

} // namespace

int main() {
    const std::wstring record = Env(L"DRUMLIN_STUB_RECORD");
    const std::wstring commandLine = ::GetCommandLineW();
    if (!record.empty()) {
        const int n =
            ::WideCharToMultiByte(CP_UTF8, 0, commandLine.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, commandLine.c_str(), -1, utf8.data(), n, nullptr, nullptr);
        Save(record + L"\\cmdline.txt", utf8.data(), static_cast<DWORD>(utf8.size()));
        const std::size_t at = commandLine.find(L" /s ");
        if (at != std::wstring::npos) {
            const std::wstring script = commandLine.substr(at + 4);
            std::string bytes;
            if (Load(script, bytes)) {
                Save(record + L"\\script.bin", bytes.data(), static_cast<DWORD>(bytes.size()));
            }
            const std::wstring folder = script.substr(0, script.find_last_of(L'\\') + 1);
            if (Load(folder + L"VkDrumlin-disk0.pending", bytes)) {
                Save(record + L"\\pending.bin", bytes.data(), static_cast<DWORD>(bytes.size()));
            }
        }
    }
    const std::wstring code = Env(L"DRUMLIN_STUB_EXIT");
    return code.empty() ? 0 : std::wcstol(code.c_str(), nullptr, 10);
}
