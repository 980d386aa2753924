/*
 * Turns a capture into lookup tables from which the recorded machine's drives, roots, volumes and
 * links can be answered again. The constructor copies everything out of the capture, keyed by
 * drive number, drive letter or drive and partition pair, and the lookups below read those tables
 * without changing them. Recorded errors are kept beside the answers, so a query that failed on
 * the machine can fail the same way here. Lookups that return pointers point into the tables, so
 * their entries must stay in place while a caller holds one.
 */
#include "platform/capture/ReplayDisk.h"

#include "platform/text.h"
#include "platform/volume_root.h"

#include <cstddef>
#include <cstring>

namespace platform::capture {

// Far above the handles a process is given, for the test shim that replays inside a Windows program.
constexpr std::uintptr_t kHandleBase = 0x7D000000;

ReplayDisk::ReplayDisk(const Capture& capture) : ModelDisk(kHandleBase), diskCount_(capture.diskCount) {
    for (const CapturedDrive& d : capture.drives) {
        names_[d.number] = {d.path, d.openProblem};
        model::DriveModel& m = drives_[d.number];
        m.openError = d.openError;
        m.driveType = d.driveType;
        m.geometryError = d.geometry.error;
        m.geometryAnswer = d.geometry.bytes;
        m.layoutError = d.layout.error;
        m.layoutAnswer = d.layout.bytes;
        m.storageError = d.storage.error;
        m.storageAnswer = d.storage.bytes;
        m.sectors = d.sectors;
        // Reads are whole sectors within the drive, as the captured geometry tells them.
        if (d.geometry.bytes.size() >= offsetof(DISK_GEOMETRY_EX, Data)) {
            // The fixed part is 32 bytes: 24 of geometry, then the 8-byte disk size. A shorter
            // answer, such as a failed query's empty one, leaves size and sector size at the
            // model's defaults.
            DISK_GEOMETRY_EX geometry{};
            std::memcpy(&geometry, d.geometry.bytes.data(), offsetof(DISK_GEOMETRY_EX, Data));
            m.size = geometry.DiskSize.QuadPart;
            m.bytesPerSector = geometry.Geometry.BytesPerSector;
        }
        for (const auto& [number, v] : d.partitionVolumes) {
            // The error is stored with the volume so that a recorded failure stays distinct from a
            // partition never recorded.
            partitionVolumes_[{d.number, number}] = {v.error,
                                                     model::Volume{v.label, v.fileSystem, v.serial, false}};
        }
        for (const auto& [number, target] : d.links) {
            links_.emplace_back(PartitionLink(d.number, number), target);
        }
    }
    for (const CapturedRoot& r : capture.roots) {
        // The last field marks a failed query, which the empty target alone could not tell from an
        // empty answer.
        roots_.push_back({r.letter, r.dosTarget.value_or(u""), !r.dosTarget.has_value()});
        // A root whose volume was not read stays listed but gets no entry, so VolumeAt returns
        // null for it.
        if (r.volumeRead) {
            model::Volume& v = volumes_[r.letter];
            v.label = r.label;
            v.fileSystem = r.fileSystem;
            v.serial = r.serial;
        }
    }
}

std::string ReplayDisk::PathOf(std::int32_t disk) const {
    auto it = names_.find(disk);
    return it != names_.end() ? it->second.first : std::string();
}

std::string ReplayDisk::OpenProblem(std::int32_t disk) const {
    auto it = names_.find(disk);
    return it != names_.end() ? it->second.second : std::string();
}

const model::DriveModel* ReplayDisk::DriveAt(std::int32_t number) {
    auto it = drives_.find(number);
    return it != drives_.end() ? &it->second : nullptr;
}

const model::Volume* ReplayDisk::VolumeAt(char16_t letter) {
    auto it = volumes_.find(letter);
    return it != volumes_.end() ? &it->second : nullptr;
}

// Sets error on every path: file not found for an unrecorded partition, otherwise the recorded
// code, with null unless that is success.
const model::Volume* ReplayDisk::PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) {
    auto it = partitionVolumes_.find({disk, partition});
    if (it == partitionVolumes_.end()) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    error = it->second.first;
    return error == ERROR_SUCCESS ? &it->second.second : nullptr;
}

// The first matching link wins; target is left untouched when none matches.
bool ReplayDisk::ExtraLink(std::u16string_view name, bool ignoreCase, std::u16string& target) {
    for (const auto& [link, to] : links_) {
        if (ignoreCase ? EqualsIgnoringAsciiCase(link, name) : link == name) {
            target = to;
            return true;
        }
    }
    return false;
}

} // namespace platform::capture
