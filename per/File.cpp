#include "per/File.h"

#include "platform/disk_api.h"

namespace PER {

File::File() = default;

File::~File() {
    Close();
}

bool File::Open() {
    const DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD disposition = createAlways ? CREATE_ALWAYS : OPEN_EXISTING;
    handle = platform::Disk().CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          disposition, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return false;
    }
    isOpen = true;
    return true;
}

void File::Close() {
    if (isOpen) {
        platform::Disk().CloseHandle(handle);
        isOpen = false;
    }
}

} // namespace PER
