// One disk's partition table, read and edited with libfdisk, and the partitions numbered as Windows
// numbers them (and diskpart selects them).
#pragma once

#include "platform/largest_free.h"
#include "platform/posix/UniqueFd.h"
#include "platform/win_types.h"
#include "tools/diskpart/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct fdisk_context;
struct fdisk_table;

namespace diskpart {

// A disk image file or block device, open for the whole life of one command. A symbolic link is
// followed only when it leads to a block device (as /dev/disk/by-id/... do), never to a file, so a
// planted link cannot redirect a write. A block device is held exclusively while writable: opening
// fails while any of its partitions is mounted or otherwise claimed.
class DiskFile {
  public:
    static Result<std::unique_ptr<DiskFile>> Open(const std::string& path, bool writable);
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }
    bool IsBlockDevice() const { return blockDevice_; }
    bool Writable() const { return writable_; }

  private:
    DiskFile(platform::posix::UniqueFd fd, std::string path, bool blockDevice, bool writable)
        : fd_(std::move(fd)), path_(std::move(path)), blockDevice_(blockDevice), writable_(writable) {}
    platform::posix::UniqueFd fd_;
    std::string path_;
    bool blockDevice_;
    bool writable_;
};

enum class TableStyle { kMbr, kGpt };

struct PartitionInfo {
    std::uint32_t number = 0; // Windows' number: 1, 2, 3, ... in table order, no containers
    std::size_t slot = 0;     // libfdisk's index: the GPT entry, or MBR 0-3 primary, 4... logical
    std::uint64_t start = 0;  // in sectors
    std::uint64_t sectors = 0;
    GUID gptType{};
    std::uint64_t gptAttributes = 0;
    std::uint8_t mbrType = 0;
};

using Extent = platform::SectorExtent;

// Changes stay in memory until Write. The DiskFile must outlive the table.
class PartitionTable {
  public:
    // Reads the table of an MBR or GPT disk; any other disk (no table, another kind) is an error, and
    // so is a GPT that is not sound, when the table is opened for writing (see Mending).
    static Result<std::unique_ptr<PartitionTable>> Open(const DiskFile& disk);
    ~PartitionTable();
    PartitionTable(const PartitionTable&) = delete;
    PartitionTable& operator=(const PartitionTable&) = delete;

    TableStyle Style() const { return style_; }
    std::uint64_t SectorSize() const;
    // The used partitions in Windows' order; extended containers are left out.
    std::vector<PartitionInfo> Partitions() const;
    std::optional<PartitionInfo> FindByNumber(std::uint32_t number) const;
    std::optional<PartitionInfo> FindBySlot(std::size_t slot) const;

    Result<> SetGptType(std::size_t slot, const GUID& type);
    Result<> SetMbrType(std::size_t slot, std::uint8_t type);
    Result<> SetGptAttributes(std::size_t slot, std::uint64_t attributes);
    // Gives the partition a new length, keeping its start.
    Result<> Resize(std::size_t slot, std::uint64_t sectors);
    // The largest stretch of unallocated space where a primary partition fits (on MBR outside the
    // extended partition), its start rounded up and its end down to 1 MiB boundaries; none when no
    // stretch holds 1 MiB after rounding. The first of equal stretches wins.
    std::optional<Extent> LargestFreeExtent() const;
    // Adds a primary partition over the extent: on GPT a basic data partition in the first unused
    // entry, on MBR type 0x06 in the first empty slot. Returns the new partition's slot.
    Result<std::size_t> AddPrimary(const Extent& extent);
    // Writes the changes to the disk, flushes them and tells the kernel about a block device's new
    // partitions.
    Result<> Write();
    // When the table was opened for writing with problems that the write mends (a damaged or
    // disagreeing copy, written anew from the intact one): the sentence that names them; else empty.
    // A GPT with any other problem by the one rule (format/GptCheck.h) does not open for writing.
    const std::string& Mending() const { return mending_; }

  private:
    PartitionTable() = default;
    std::string LibraryMessages() const;

    const DiskFile* disk_ = nullptr;
    fdisk_context* cxt_ = nullptr;
    fdisk_table* original_ = nullptr;
    TableStyle style_ = TableStyle::kGpt;
    std::vector<std::string> messages_; // what libfdisk reported while working
    std::string mending_;
};

} // namespace diskpart
