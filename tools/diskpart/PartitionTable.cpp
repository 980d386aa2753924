#include "tools/diskpart/PartitionTable.h"

#include "format/GptCheck.h"
#include "format/Mbr.h"
#include "platform/disk_facts.h"
#include "platform/partition_types.h"
#include "platform/posix/Io.h"
#include "platform/posix/journal/DriveLayout.h"
#include "platform/posix/journal/Journal.h"
#include "platform/text.h"

#include <libfdisk/libfdisk.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diskpart {
namespace {

using platform::posix::ErrnoText;
using platform::posix::UniqueFd;

// What Windows names the basic data partitions that it creates.
constexpr const char* kBasicDataName = "Basic data partition";

// The GUID's text as libfdisk reads it: 8-4-4-4-12 without braces.
std::string GuidText(const GUID& guid) {
    std::string braced = platform::ToUtf8(platform::GuidToBracedText(guid));
    return braced.substr(1, braced.size() - 2);
}

int CollectMessages(fdisk_context*, fdisk_ask* ask, void* data) {
    auto* messages = static_cast<std::vector<std::string>*>(data);
    switch (fdisk_ask_get_type(ask)) {
    case FDISK_ASKTYPE_INFO:
    case FDISK_ASKTYPE_WARNX:
    case FDISK_ASKTYPE_WARN: {
        const char* text = fdisk_ask_print_get_mesg(ask);
        std::string line = text != nullptr ? text : "";
        if (fdisk_ask_get_type(ask) == FDISK_ASKTYPE_WARN) {
            line += ": " + ErrnoText(fdisk_ask_print_get_errno(ask));
        }
        messages->push_back(line);
        return 0;
    }
    default:
        // Nothing here answers questions: every value is given up front.
        return -EINVAL;
    }
}

struct PartitionDeleter {
    void operator()(fdisk_partition* pa) const { fdisk_unref_partition(pa); }
};
using PartitionPtr = std::unique_ptr<fdisk_partition, PartitionDeleter>;

struct TableDeleter {
    void operator()(fdisk_table* tb) const { fdisk_unref_table(tb); }
};
using TablePtr = std::unique_ptr<fdisk_table, TableDeleter>;

struct TypeDeleter {
    void operator()(fdisk_parttype* t) const { fdisk_unref_parttype(t); }
};
using TypePtr = std::unique_ptr<fdisk_parttype, TypeDeleter>;

} // namespace

Result<std::unique_ptr<DiskFile>> DiskFile::Open(const std::string& path, bool writable) {
    // One rule for every program that opens a drive to change it: the journal's roll back opens it
    // the same way.
    base::Result<UniqueFd> fd = platform::posix::journal::OpenDrive(path, writable);
    if (!fd) {
        return fd.Reason();
    }
    struct stat st {};
    fstat(fd->Get(), &st);
    return std::unique_ptr<DiskFile>(new DiskFile(
        std::move(*fd), platform::posix::journal::CanonicalDrivePath(path), S_ISBLK(st.st_mode), writable));
}

namespace {

// A GPT is changed only when it is sound by the one rule (format/GptCheck.h), or when the only
// problems lie in one copy and libfdisk's write of both copies from the other mends them; the
// sentence that says so, then, for the error stream. Any other table passes.
Result<std::string> JudgeGpt(const DiskFile& disk, const platform::posix::journal::DriveGeometry& geometry) {
    namespace gpt = format::gpt;
    const format::ReadAt read = platform::posix::journal::ReaderOf(disk.Fd());
    std::vector<std::uint8_t> sector0(512);
    if (!read(0, sector0.data(), sector0.size()) || !format::mbr::IsProtective(sector0)) {
        return std::string();
    }
    const base::Result<gpt::Copies> copies = gpt::ReadCopies(read, geometry.sectorSize, geometry.sizeBytes);
    if (!copies) {
        return Fail("The partition table of " + disk.Path() + " cannot be read: " + copies.Message() + ".");
    }
    const gpt::Verdict verdict = gpt::Check(*copies);
    std::string problems;
    for (const gpt::Finding& f : verdict.problems) {
        problems += (problems.empty() ? "" : "; ") + gpt::Describe(f);
    }
    if (verdict.Sound()) {
        return std::string();
    }
    const std::optional<gpt::Copy> from = verdict.MendableFrom();
    if (!from) {
        return Fail("The GPT of " + disk.Path() + " is not sound: " + problems + ". Nothing was changed.");
    }
    return "The GPT of " + disk.Path() + " was not sound (" + problems +
           "): both copies are written whole from the " +
           (*from == gpt::Copy::kPrimary ? "primary." : "backup.");
}

} // namespace

Result<std::unique_ptr<PartitionTable>> PartitionTable::Open(const DiskFile& disk) {
    std::unique_ptr<PartitionTable> table(new PartitionTable());
    table->disk_ = &disk;
    const std::optional<platform::posix::journal::DriveGeometry> geometry =
        platform::posix::journal::GeometryOf(disk.Fd());
    if (!geometry) {
        return Fail("The size of " + disk.Path() + " cannot be told.");
    }
    if (disk.Writable()) {
        Result<std::string> judged = JudgeGpt(disk, *geometry);
        if (!judged) {
            return Fail(judged.Message());
        }
        table->mending_ = *judged;
    }
    table->cxt_ = fdisk_new_context();
    if (table->cxt_ == nullptr) {
        return Fail("The partition library could not be started.");
    }
    fdisk_set_ask(table->cxt_, CollectMessages, &table->messages_);
    // An image holds no sector size of its own: the one its GPT is read with, as the inventory reads it.
    if (!geometry->blockDevice && geometry->sectorSize != 512) {
        fdisk_save_user_sector_size(table->cxt_, geometry->sectorSize, geometry->sectorSize);
    }
    // A backup GPT header that is not at the end of the disk stays where it is: this program
    // changes only what a command asks for.
    if (fdisk_label* gpt = fdisk_get_label(table->cxt_, "gpt")) {
        fdisk_gpt_disable_relocation(gpt, 1);
    }
    int rc = fdisk_assign_device_by_fd(table->cxt_, disk.Fd(), disk.Path().c_str(), disk.Writable() ? 0 : 1);
    if (rc != 0) {
        return Fail("The partition table of " + disk.Path() + " cannot be read: " + ErrnoText(-rc) +
                    table->LibraryMessages());
    }
    if (fdisk_is_label(table->cxt_, GPT)) {
        table->style_ = TableStyle::kGpt;
    } else if (fdisk_is_label(table->cxt_, DOS)) {
        table->style_ = TableStyle::kMbr;
    } else {
        return Fail("The disk " + disk.Path() + " has no MBR or GPT partition table.");
    }
    if (fdisk_get_partitions(table->cxt_, &table->original_) != 0) {
        return Fail("The partitions of " + disk.Path() + " cannot be read." + table->LibraryMessages());
    }
    return table;
}

PartitionTable::~PartitionTable() {
    if (original_ != nullptr) {
        fdisk_unref_table(original_);
    }
    if (cxt_ != nullptr) {
        // The DiskFile owns the descriptor and has flushed what was written; nothing to sync here.
        fdisk_deassign_device(cxt_, 1);
        fdisk_unref_context(cxt_);
    }
}

std::string PartitionTable::LibraryMessages() const {
    std::string text;
    for (const std::string& m : messages_) {
        text += "\n  " + m;
    }
    return text;
}

std::uint64_t PartitionTable::SectorSize() const {
    return fdisk_get_sector_size(cxt_);
}

std::vector<PartitionInfo> PartitionTable::Partitions() const {
    std::vector<PartitionInfo> list;
    fdisk_table* raw = nullptr;
    if (fdisk_get_partitions(cxt_, &raw) != 0) {
        return list;
    }
    TablePtr table(raw);
    fdisk_iter* iter = fdisk_new_iter(FDISK_ITER_FORWARD);
    fdisk_partition* pa = nullptr;
    while (iter != nullptr && fdisk_table_next_partition(table.get(), iter, &pa) == 0) {
        if (!fdisk_partition_is_used(pa) || fdisk_partition_is_container(pa) ||
            !fdisk_partition_has_partno(pa)) {
            continue;
        }
        PartitionInfo info;
        info.slot = fdisk_partition_get_partno(pa);
        info.start = fdisk_partition_get_start(pa);
        info.sectors = fdisk_partition_get_size(pa);
        if (fdisk_parttype* type = fdisk_partition_get_type(pa)) {
            if (style_ == TableStyle::kGpt) {
                const char* text = fdisk_parttype_get_string(type);
                info.gptType = platform::GuidFromText(text != nullptr ? text : "").value_or(GUID{});
            } else {
                info.mbrType = static_cast<std::uint8_t>(fdisk_parttype_get_code(type));
            }
        }
        if (style_ == TableStyle::kGpt) {
            std::uint64_t attributes = 0;
            if (fdisk_gpt_get_partition_attrs(cxt_, info.slot, &attributes) == 0) {
                info.gptAttributes = attributes;
            }
        }
        list.push_back(info);
    }
    fdisk_free_iter(iter);
    // GPT entries and MBR slots in order: primaries (0-3) come before logicals (4...), which libfdisk
    // numbers in the order of their chain.
    std::sort(list.begin(), list.end(),
              [](const PartitionInfo& a, const PartitionInfo& b) { return a.slot < b.slot; });
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].number = static_cast<std::uint32_t>(i + 1);
    }
    return list;
}

std::optional<PartitionInfo> PartitionTable::FindByNumber(std::uint32_t number) const {
    for (const PartitionInfo& p : Partitions()) {
        if (p.number == number) {
            return p;
        }
    }
    return std::nullopt;
}

std::optional<PartitionInfo> PartitionTable::FindBySlot(std::size_t slot) const {
    for (const PartitionInfo& p : Partitions()) {
        if (p.slot == slot) {
            return p;
        }
    }
    return std::nullopt;
}

Result<> PartitionTable::SetGptType(std::size_t slot, const GUID& type) {
    TypePtr parsed(fdisk_label_parse_parttype(fdisk_get_label(cxt_, nullptr), GuidText(type).c_str()));
    int rc = parsed ? fdisk_set_partition_type(cxt_, slot, parsed.get()) : -EINVAL;
    if (rc != 0) {
        return Fail("The partition type cannot be set: " + ErrnoText(-rc) + LibraryMessages());
    }
    return {};
}

Result<> PartitionTable::SetMbrType(std::size_t slot, std::uint8_t type) {
    // Types of the label's own list are static (releasing them does nothing); unknown ones are new.
    fdisk_label* label = fdisk_get_label(cxt_, nullptr);
    TypePtr parsed(fdisk_label_get_parttype_from_code(label, type));
    if (!parsed) {
        parsed.reset(fdisk_new_unknown_parttype(type, nullptr));
    }
    int rc = parsed ? fdisk_set_partition_type(cxt_, slot, parsed.get()) : -ENOMEM;
    if (rc != 0) {
        return Fail("The partition type cannot be set: " + ErrnoText(-rc) + LibraryMessages());
    }
    return {};
}

Result<> PartitionTable::SetGptAttributes(std::size_t slot, std::uint64_t attributes) {
    int rc = fdisk_gpt_set_partition_attrs(cxt_, slot, attributes);
    if (rc != 0) {
        return Fail("The partition attributes cannot be set: " + ErrnoText(-rc) + LibraryMessages());
    }
    return {};
}

Result<> PartitionTable::Resize(std::size_t slot, std::uint64_t sectors) {
    std::optional<PartitionInfo> before = FindBySlot(slot);
    PartitionPtr pa(fdisk_new_partition());
    if (!before || !pa) {
        return Fail("The partition cannot be resized.");
    }
    fdisk_partition_set_start(pa.get(), before->start);
    fdisk_partition_set_size(pa.get(), sectors);
    int rc = fdisk_set_partition(cxt_, slot, pa.get());
    std::optional<PartitionInfo> after = FindBySlot(slot);
    if (rc != 0 || !after || after->start != before->start || after->sectors != sectors) {
        return Fail("The partition cannot be resized: " + ErrnoText(rc != 0 ? -rc : EINVAL) +
                    LibraryMessages());
    }
    return {};
}

std::optional<Extent> PartitionTable::LargestFreeExtent() const {
    std::vector<Extent> used;
    fdisk_table* raw = nullptr;
    if (fdisk_get_partitions(cxt_, &raw) != 0) {
        return std::nullopt;
    }
    TablePtr table(raw);
    fdisk_iter* iter = fdisk_new_iter(FDISK_ITER_FORWARD);
    fdisk_partition* pa = nullptr;
    while (iter != nullptr && fdisk_table_next_partition(table.get(), iter, &pa) == 0) {
        // A primary partition cannot go inside the extended partition: the container counts as used,
        // the logicals within it need not be looked at.
        if (!fdisk_partition_is_used(pa) || fdisk_partition_is_nested(pa)) {
            continue;
        }
        used.push_back({fdisk_partition_get_start(pa), fdisk_partition_get_size(pa)});
    }
    fdisk_free_iter(iter);
    return platform::LargestAlignedFree(std::move(used), fdisk_get_first_lba(cxt_), fdisk_get_last_lba(cxt_),
                                        static_cast<std::uint32_t>(SectorSize()));
}

Result<std::size_t> PartitionTable::AddPrimary(const Extent& extent) {
    PartitionPtr pa(fdisk_new_partition());
    if (!pa) {
        return Fail("Out of memory.");
    }
    fdisk_partition_set_start(pa.get(), extent.start);
    fdisk_partition_set_size(pa.get(), extent.sectors);
    // The extent is aligned already; libfdisk must not shorten it again.
    fdisk_partition_size_explicit(pa.get(), 1);
    fdisk_label* label = fdisk_get_label(cxt_, nullptr);
    TypePtr ownType;
    if (style_ == TableStyle::kGpt) {
        ownType.reset(fdisk_label_parse_parttype(label, GuidText(platform::kBasicDataGuid).c_str()));
        if (ownType) {
            fdisk_partition_set_type(pa.get(), ownType.get());
        }
        fdisk_partition_set_name(pa.get(), kBasicDataName);
        fdisk_partition_partno_follow_default(pa.get(), 1);
    } else {
        std::optional<std::size_t> freeSlot;
        for (std::size_t slot = 0; slot < 4 && !freeSlot; ++slot) {
            if (!fdisk_is_partition_used(cxt_, slot)) {
                freeSlot = slot;
            }
        }
        if (!freeSlot) {
            return Fail("The disk has no free primary partition slot.");
        }
        fdisk_partition_set_partno(pa.get(), *freeSlot);
        ownType.reset(fdisk_label_get_parttype_from_code(label, platform::kMbrFat16));
        if (ownType) {
            fdisk_partition_set_type(pa.get(), ownType.get());
        }
    }
    std::size_t slot = 0;
    int rc = fdisk_add_partition(cxt_, pa.get(), &slot);
    if (rc != 0) {
        return Fail("The partition cannot be created: " + ErrnoText(-rc) + LibraryMessages());
    }
    std::optional<PartitionInfo> added = FindBySlot(slot);
    if (!added || added->start != extent.start || added->sectors != extent.sectors) {
        return Fail("The partition was not created where it was asked for." + LibraryMessages());
    }
    return slot;
}

Result<> PartitionTable::Write() {
    int rc = fdisk_write_disklabel(cxt_);
    if (rc != 0) {
        return Fail("The partition table cannot be written: " + ErrnoText(-rc) + LibraryMessages());
    }
    if (fsync(disk_->Fd()) != 0) {
        return Fail("The partition table cannot be flushed to the disk: " + ErrnoText(errno));
    }
    if (disk_->IsBlockDevice()) {
        // The table on the disk is right either way; a kernel that keeps its old view is told on
        // the error stream by libfdisk's messages and learns the new one at the next re-read.
        fdisk_reread_changes(cxt_, original_);
    }
    return {};
}

} // namespace diskpart
