#include "per/LayoutBuffer.h"

#include "platform/disk_api.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace PER {

bool QueryLayout(HANDLE handle, std::vector<std::uint8_t>& buffer, bool acceptFullBufferOnFailure) {
    return QueryLayout(platform::Disk(), handle, buffer, acceptFullBufferOnFailure);
}

bool QueryLayout(platform::DiskApi& disk, HANDLE handle, std::vector<std::uint8_t>& buffer,
                 bool acceptFullBufferOnFailure) {
    for (std::uint64_t attempt = 1;; ++attempt) {
        const std::uint64_t bytes = layout::kHeaderBytes + 4ull * layout::kEntryBytes * attempt;
        if (bytes > kMostLayoutBytes || bytes > std::numeric_limits<DWORD>::max()) {
            return false; // a drive that is never satisfied: a failed read, not an endless one
        }
        buffer.assign(static_cast<std::size_t>(bytes), 0);
        DWORD returned = 0;
        if (disk.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                                 static_cast<DWORD>(bytes), &returned)) {
            return true;
        }
        if (disk.GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            continue;
        }
        return acceptFullBufferOnFailure && returned == bytes;
    }
}

std::uint32_t EntriesToRead(const std::vector<std::uint8_t>& buffer, std::uint32_t partitionCount) {
    if (buffer.size() < layout::kHeaderBytes) {
        return 0;
    }
    const std::size_t held = (buffer.size() - layout::kHeaderBytes) / layout::kEntryBytes;
    return partitionCount < held ? partitionCount : static_cast<std::uint32_t>(held);
}

DRIVE_LAYOUT_INFORMATION_EX HeaderOf(const std::vector<std::uint8_t>& buffer) {
    DRIVE_LAYOUT_INFORMATION_EX header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(&header, buffer.data(), std::min<std::size_t>(buffer.size(), layout::kHeaderBytes));
    return header;
}

PARTITION_INFORMATION_EX EntryAt(const std::vector<std::uint8_t>& buffer, std::uint32_t i) {
    PARTITION_INFORMATION_EX entry;
    std::memcpy(&entry,
                buffer.data() + layout::kHeaderBytes + static_cast<std::size_t>(i) * layout::kEntryBytes,
                sizeof entry);
    return entry;
}

} // namespace PER
