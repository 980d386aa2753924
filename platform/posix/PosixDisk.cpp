#include "platform/posix/PosixDisk.h"

#include "platform/model/LetterRules.h"
#include "platform/posix/BlkidTable.h"
#include "platform/posix/DrivePaths.h"
#include "platform/posix/DriveReader.h"
#include "platform/posix/GptTable.h"
#include "platform/posix/Io.h"
#include "platform/posix/VolumeProbe.h"
#include "platform/posix/errors.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <optional>

namespace platform::posix {

struct PosixDisk::View {
    std::vector<std::string> paths;
    // Read on first use; null until then.
    std::vector<std::unique_ptr<OpenedDrive>> drives;
    bool volumesAssigned = false;
    std::vector<model::Root> roots;
    std::array<std::optional<model::Volume>, 26> volumes;
    VolumeProbe probe; // one per view: the holes it remembers are those of this view's drives
};

PosixDisk::PosixDisk() = default;

PosixDisk::PosixDisk(std::vector<std::string> drivePaths)
    : fixedList_(true), fixedPaths_(std::move(drivePaths)) {}

PosixDisk::~PosixDisk() = default;

PosixDisk::View& PosixDisk::CurrentView() {
    if (!view_) {
        view_ = std::make_unique<View>();
        view_->paths = fixedList_ ? fixedPaths_ : DrivePaths();
        view_->drives.resize(view_->paths.size());
    }
    return *view_;
}

const model::DriveModel* PosixDisk::DriveAt(std::int32_t number) {
    View& view = CurrentView();
    if (number < 0 || static_cast<std::size_t>(number) >= view.drives.size() ||
        view.paths[static_cast<std::size_t>(number)].empty()) {
        return nullptr;
    }
    std::unique_ptr<OpenedDrive>& slot = view.drives[static_cast<std::size_t>(number)];
    if (!slot) {
        slot = std::make_unique<OpenedDrive>();
        OpenDrive(view.paths[static_cast<std::size_t>(number)], *slot);
        if (slot->model.openError == ERROR_SUCCESS) {
            ReadPartitionTable(slot->fd.Get(), slot->model);
            // A file tells no sector size: an image that reads as raw with 512-byte sectors may be
            // that of a drive with 4096-byte ones, which its GPT then tells.
            if (slot->isFile && slot->model.style == PARTITION_STYLE_RAW) {
                const int fd = slot->fd.Get();
                const DWORD sector = ImageSectorBytes(PreadBytes(fd), slot->model.size);
                if (sector != slot->model.bytesPerSector) {
                    slot->model.bytesPerSector = sector;
                    ReadPartitionTable(fd, slot->model);
                }
            }
            slot->model.partitionLinks = true;
        }
    }
    return &slot->model;
}

void PosixDisk::AssignVolumes() {
    View& view = CurrentView();
    if (view.volumesAssigned) {
        return;
    }
    view.volumesAssigned = true;
    std::vector<const model::DriveModel*> models(view.drives.size());
    for (std::size_t n = 0; n < models.size(); ++n) {
        models[n] = DriveAt(static_cast<std::int32_t>(n));
    }
    model::LetterAssignment letters = model::AssignLetters(
        models,
        [&](std::int32_t disk, const PARTITION_INFORMATION_EX& entry) -> std::optional<model::Volume> {
            const OpenedDrive& d = *view.drives[static_cast<std::size_t>(disk)];
            std::optional<FoundVolume> found =
                view.probe.Probe(d.fd.Get(), d.isFile, d.model.size, entry.StartingOffset.QuadPart,
                                 entry.PartitionLength.QuadPart, VolumeProbe::Kinds::WindowsMounts);
            if (!found) {
                return std::nullopt;
            }
            return model::Volume{std::move(found->label), std::move(found->fileSystem), found->serial, false};
        });
    for (std::size_t n = 0; n < view.drives.size(); ++n) {
        if (view.drives[n]) {
            view.drives[n]->model.volumeOfNumber = std::move(letters.volumeOfNumber[n]);
        }
    }
    view.roots = std::move(letters.roots);
    view.volumes = std::move(letters.volumes);
}

std::span<const model::Root> PosixDisk::Roots() {
    AssignVolumes();
    return CurrentView().roots;
}

const model::Volume* PosixDisk::VolumeAt(char16_t letter) {
    if (letter < u'A' || letter > u'Z') {
        return nullptr;
    }
    AssignVolumes();
    const std::optional<model::Volume>& volume =
        CurrentView().volumes[static_cast<std::size_t>(letter - u'A')];
    return volume ? &*volume : nullptr;
}

const model::Volume* PosixDisk::PartitionVolumeAt(std::int32_t disk, std::uint32_t partition, DWORD& error) {
    const model::DriveModel* d = DriveAt(disk);
    if (d == nullptr || d->openError != ERROR_SUCCESS || partition == 0) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    const auto entry =
        std::find_if(d->entries.begin(), d->entries.end(),
                     [&](const PARTITION_INFORMATION_EX& e) { return e.PartitionNumber == partition; });
    if (entry == d->entries.end()) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    View& view = CurrentView();
    const OpenedDrive& opened = *view.drives[static_cast<std::size_t>(disk)];
    std::optional<FoundVolume> found =
        view.probe.Probe(opened.fd.Get(), opened.isFile, d->size, entry->StartingOffset.QuadPart,
                         entry->PartitionLength.QuadPart, VolumeProbe::Kinds::Any);
    if (!found) {
        error = kErrorUnrecognizedVolume;
        return nullptr;
    }
    probed_ =
        model::Volume{std::move(found->label), std::move(found->fileSystem), found->serial, d->removable};
    return &probed_;
}

std::optional<DWORD> PosixDisk::ReadDrive(std::int32_t disk, const model::DriveModel&, std::int64_t offset,
                                          std::uint8_t* out, DWORD size, DWORD& error) {
    const int fd = CurrentView().drives[static_cast<std::size_t>(disk)]->fd.Get();
    // Up to the end of the drive.
    const base::Result<std::size_t, IoError> read =
        PreadAll(fd, out, size, static_cast<std::uint64_t>(offset));
    if (!read) {
        error = Win32Error(read.Reason().error, ERROR_READ_FAULT);
        return std::nullopt;
    }
    return static_cast<DWORD>(*read);
}

std::string PosixDisk::PathOf(std::int32_t disk) {
    View& view = CurrentView();
    return disk >= 0 && static_cast<std::size_t>(disk) < view.paths.size()
               ? view.paths[static_cast<std::size_t>(disk)]
               : std::string();
}

std::string PosixDisk::OpenFailure(std::int32_t disk) {
    const model::DriveModel* d = DriveAt(disk);
    return d != nullptr && d->openError != ERROR_SUCCESS
               ? view_->drives[static_cast<std::size_t>(disk)]->problem
               : std::string();
}

std::int32_t PosixDisk::DiskCount() {
    return static_cast<std::int32_t>(CurrentView().paths.size());
}

HANDLE PosixDisk::CreateFileA(const char* path, DWORD desiredAccess, DWORD shareMode,
                              DWORD creationDisposition, DWORD flagsAndAttributes) {
    // Never create or truncate anything; the handle reads whatever access was asked for.
    if (creationDisposition != OPEN_EXISTING) {
        Fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (OpenHandleCount() == 0) {
        view_.reset(); // a new walk over the drives sees them as they are now
    }
    return ModelDisk::CreateFileA(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
}

NTSTATUS PosixDisk::OpenLink(HANDLE* link, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
    AssignVolumes();
    return ModelDisk::OpenLink(link, access, attributes);
}

} // namespace platform::posix
