#include "format/NtfsUsage.h"

#include "format/BootSector.h"
#include "format/LittleEndian.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace format::ntfs {
namespace {

// The update sequence protects each 512 bytes of a record, whatever the sector size.
constexpr std::uint32_t kFixupStride = 512;
constexpr std::uint32_t kVolumeRecord = 3;
constexpr std::uint32_t kBitmapRecord = 6;
constexpr std::uint32_t kBadClusRecord = 8;
constexpr std::uint32_t kAttributeList = 0x20;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kVolumeInformation = 0x70;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kEndOfAttributes = 0xFFFFFFFF;
constexpr std::uint16_t kCompressionMask = 0x00FF;
constexpr std::uint16_t kEncrypted = 0x4000;
constexpr std::uint16_t kSparse = 0x8000;
constexpr std::u16string_view kBitmapName = u"$Bitmap";
constexpr std::u16string_view kVolumeName = u"$Volume";
constexpr std::u16string_view kBadClusName = u"$BadClus";
constexpr std::u16string_view kBadStream = u"$Bad";

// A run's length and offset take 1 to 8 bytes each.
std::uint64_t GetLe(const std::uint8_t* at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        v = v << 8 | at[i];
    }
    return v;
}
std::uint16_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return le::Get16(b.data() + at);
}
std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return le::Get32(b.data() + at);
}
std::uint64_t Get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    return le::Get64(b.data() + at);
}

// Tallies the bitmap's bits for the volume's clusters, byte by byte in bitmap order.
class BitTally {
  public:
    explicit BitTally(std::uint64_t clusters) : clusters_(clusters) {}

    // The bitmap's bytes from byte `first` on; bits for clusters past the volume are left out.
    void Add(std::uint64_t first, const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t cluster = (first + i) * 8;
            if (cluster >= clusters_) {
                return;
            }
            unsigned bits = bytes[i];
            if (clusters_ - cluster < 8) {
                bits &= (1u << (clusters_ - cluster)) - 1;
            }
            if (bits != 0) {
                used_ += static_cast<std::uint64_t>(std::popcount(bits));
                const std::uint64_t last = cluster + static_cast<std::uint64_t>(std::bit_width(bits)) - 1;
                if (!highest_ || last > *highest_) {
                    highest_ = last;
                }
            }
        }
    }

    std::uint64_t Used() const { return used_; }
    std::optional<std::uint64_t> Highest() const { return highest_; }

  private:
    std::uint64_t clusters_;
    std::uint64_t used_ = 0;
    std::optional<std::uint64_t> highest_;
};

struct DataRun {
    std::uint64_t vcn = 0;
    std::uint64_t lcn = 0;
    std::uint64_t length = 0;
    bool sparse = false; // no clusters: lcn means nothing
};

// One attribute of a record, its bounds checked: its header at `at`, `length` bytes; a resident
// one's value at `value` (from the record's start), `valueLength` bytes.
struct Attribute {
    std::uint32_t type = 0;
    std::size_t at = 0;
    std::size_t length = 0;
    bool nonResident = false;
    std::size_t nameAt = 0;     // from the record's start
    std::size_t nameLength = 0; // UTF-16 units
    std::size_t value = 0;
    std::size_t valueLength = 0;
};

class Reader {
  public:
    Reader(const PartitionRead& read, std::uint64_t partitionBytes, std::uint32_t unit, Usage& usage)
        : read_(read), partitionBytes_(partitionBytes), unit_(unit), usage_(usage) {}

    Refusal Read();
    // The volume's flags from $Volume (record 3) and the clusters $BadClus (record 8) lists; the
    // record a refusal concerns in `record`.
    Refusal ReadState(VolumeState& state, std::uint32_t& record);

  private:
    // Reads partition bytes [offset, offset + bytes), widened to whole units and cut into reads of
    // at most kMostPerRead, and hands the asked part of each read to take(offset, data, size).
    template <typename Take> bool ReadRange(std::uint64_t offset, std::uint64_t bytes, Take take);
    bool ReadInto(std::uint64_t offset, std::uint32_t bytes, std::vector<std::uint8_t>& out);

    Refusal ReadBootSector();
    // Record `number` of the first run of $MFT, its update sequence undone and its header checked;
    // then that it is in use, a base record, and (NTFS 3.1) numbered so.
    Refusal ReadRecord(std::uint32_t number);
    Refusal CheckRecord(std::uint32_t number);
    // Each attribute of the record in turn, to its end marker, each one's bounds checked first;
    // visit's refusal other than kNone stops the walk with it.
    template <typename Visit> Refusal WalkAttributes(Visit visit);
    // Whether a's name, or (for a $FILE_NAME) the file's name, is name.
    bool NameIs(const Attribute& a, std::u16string_view name) const;
    bool FileNameIs(const Attribute& a, std::u16string_view name) const;
    Refusal FindData();
    Refusal ReadResident();
    Refusal ReadNonResident();
    Refusal DecodeRuns(std::size_t from, std::size_t end, std::uint64_t highestVcn, bool sparseAllowed);
    Refusal ReadVolumeFlags(VolumeState& state);
    Refusal ReadBadClusters(VolumeState& state);

    const PartitionRead& read_;
    std::uint64_t partitionBytes_;
    std::uint32_t unit_;
    Usage& usage_;
    std::vector<std::uint8_t> buffer_;

    std::uint64_t mftOffset_ = 0; // $MFT's byte offset in the partition
    std::vector<std::uint8_t> record_;
    std::uint32_t bytesInUse_ = 0;
    std::size_t firstAttribute_ = 0;
    std::size_t data_ = 0; // the unnamed $DATA attribute's offset and length in the record
    std::size_t dataLength_ = 0;
    bool attributeList_ = false;
    std::vector<DataRun> runs_;
};

template <typename Take> bool Reader::ReadRange(std::uint64_t offset, std::uint64_t bytes, Take take) {
    if (bytes == 0) {
        return true;
    }
    if (offset > partitionBytes_ || bytes > partitionBytes_ - offset) {
        return false;
    }
    const std::uint64_t end = offset + bytes;
    std::uint64_t at = offset - offset % unit_;
    const std::uint64_t stop = end % unit_ == 0 ? end : end + (unit_ - end % unit_);
    if (stop > partitionBytes_) {
        return false;
    }
    const std::uint32_t most = kMostPerRead - kMostPerRead % unit_;
    while (at < stop) {
        const auto chunk = static_cast<std::uint32_t>(stop - at < most ? stop - at : most);
        usage_.bytesRead += chunk;
        if (!read_(at, chunk, buffer_) || buffer_.size() != chunk) {
            return false;
        }
        const std::uint64_t from = at < offset ? offset : at;
        const std::uint64_t to = at + chunk > end ? end : at + chunk;
        if (from < to) {
            take(from, buffer_.data() + (from - at), static_cast<std::size_t>(to - from));
        }
        at += chunk;
    }
    return true;
}

bool Reader::ReadInto(std::uint64_t offset, std::uint32_t bytes, std::vector<std::uint8_t>& out) {
    out.assign(bytes, 0);
    return ReadRange(offset, bytes, [&](std::uint64_t at, const std::uint8_t* data, std::size_t size) {
        std::memcpy(out.data() + (at - offset), data, size);
    });
}

Refusal Reader::Read() {
    if (unit_ == 0 || unit_ > 4096 || !std::has_single_bit(unit_)) {
        return Refusal::kUnreadable;
    }
    Refusal refusal = ReadBootSector();
    if (refusal == Refusal::kNone) {
        refusal = ReadRecord(kBitmapRecord);
    }
    if (refusal == Refusal::kNone) {
        refusal = CheckRecord(kBitmapRecord);
    }
    if (refusal == Refusal::kNone) {
        refusal = FindData();
    }
    if (refusal != Refusal::kNone) {
        return refusal;
    }
    return usage_.bitmapResident ? ReadResident() : ReadNonResident();
}

Refusal Reader::ReadState(VolumeState& state, std::uint32_t& record) {
    if (unit_ == 0 || unit_ > 4096 || !std::has_single_bit(unit_)) {
        return Refusal::kUnreadable;
    }
    record = 0;
    if (Refusal refusal = ReadBootSector(); refusal != Refusal::kNone) {
        return refusal;
    }
    record = kVolumeRecord;
    Refusal refusal = ReadRecord(kVolumeRecord);
    if (refusal == Refusal::kNone) {
        refusal = CheckRecord(kVolumeRecord);
    }
    if (refusal == Refusal::kNone) {
        refusal = ReadVolumeFlags(state);
    }
    if (refusal != Refusal::kNone) {
        return refusal;
    }
    record = kBadClusRecord;
    refusal = ReadRecord(kBadClusRecord);
    if (refusal == Refusal::kNone) {
        refusal = CheckRecord(kBadClusRecord);
    }
    if (refusal == Refusal::kNone) {
        refusal = ReadBadClusters(state);
    }
    return refusal;
}

Refusal Reader::ReadBootSector() {
    std::vector<std::uint8_t> s;
    if (!ReadInto(0, 512, s)) {
        return Refusal::kUnreadable;
    }
    // The check's own rules for a whole NTFS boot sector whose volume fits the partition.
    const base::Result<boot::VolumeFound> found = boot::Examine(s, partitionBytes_);
    if (found && found->kind == boot::VolumeKind::kNtfsTooLarge) {
        return Refusal::kOutsidePartition;
    }
    if (!found || found->kind != boot::VolumeKind::kNtfs) {
        return Refusal::kNotNtfs;
    }
    usage_.bytesPerSector = Get16(s, 11);
    // Sectors per cluster: a power of two up to 128, or from 0xF4 on 2^(256 - value).
    const std::uint8_t code = s[13];
    const std::uint64_t sectorsPerCluster = code <= 0x80 ? code : 1ull << (256 - code);
    const std::uint64_t clusterBytes = sectorsPerCluster * usage_.bytesPerSector;
    if (clusterBytes > kMostClusterBytes) {
        return Refusal::kBadGeometry;
    }
    usage_.clusterBytes = static_cast<std::uint32_t>(clusterBytes);
    usage_.totalClusters = Get64(s, 0x28) / sectorsPerCluster;
    if (usage_.totalClusters > kMostClusters) {
        return Refusal::kBadGeometry;
    }
    // Clusters per MFT record: a count of clusters when positive, else the record holds 2^-value
    // bytes (records smaller than a cluster).
    const auto recordCode = static_cast<std::int8_t>(s[0x40]);
    std::uint64_t recordBytes = 0;
    if (recordCode > 0) {
        recordBytes = static_cast<std::uint64_t>(recordCode) * clusterBytes;
    } else if (recordCode <= -9 && recordCode >= -16) {
        recordBytes = 1ull << -recordCode;
    }
    if (recordBytes < kFixupStride || recordBytes > 65536 || !std::has_single_bit(recordBytes)) {
        return Refusal::kBadGeometry;
    }
    usage_.mftRecordBytes = static_cast<std::uint32_t>(recordBytes);
    const std::uint64_t mftCluster = Get64(s, 0x30); // below totalClusters, as Examine checked
    mftOffset_ = mftCluster * clusterBytes;
    if (mftOffset_ + (kBitmapRecord + 1) * recordBytes > usage_.totalClusters * clusterBytes) {
        return Refusal::kBadGeometry;
    }
    return Refusal::kNone;
}

Refusal Reader::ReadRecord(std::uint32_t number) {
    attributeList_ = false;
    data_ = 0;
    dataLength_ = 0;
    runs_.clear();
    const std::uint64_t offset = mftOffset_ + std::uint64_t{number} * usage_.mftRecordBytes;
    if (offset + usage_.mftRecordBytes > usage_.totalClusters * usage_.clusterBytes) {
        return Refusal::kBadGeometry;
    }
    if (!ReadInto(offset, usage_.mftRecordBytes, record_)) {
        return Refusal::kUnreadable;
    }
    if (std::memcmp(record_.data(), "FILE", 4) != 0) {
        return Refusal::kNotFileRecord;
    }
    // The update sequence: the last two bytes of every 512 hold the sequence number on disk, and
    // the array after it holds the bytes they replace.
    const std::uint32_t size = usage_.mftRecordBytes;
    const std::uint16_t arrayAt = Get16(record_, 4);
    const std::uint16_t count = Get16(record_, 6);
    if (count != size / kFixupStride + 1 || arrayAt % 2 != 0 || arrayAt < 0x28 ||
        arrayAt + 2u * count > kFixupStride - 2) {
        return Refusal::kBadFixup;
    }
    for (std::uint32_t i = 1; i < count; ++i) {
        const std::size_t check = i * kFixupStride - 2;
        if (record_[check] != record_[arrayAt] || record_[check + 1] != record_[arrayAt + 1u]) {
            return Refusal::kBadFixup;
        }
        record_[check] = record_[arrayAt + 2u * i];
        record_[check + 1] = record_[arrayAt + 2u * i + 1];
    }
    bytesInUse_ = Get32(record_, 0x18);
    firstAttribute_ = Get16(record_, 0x14);
    if (Get32(record_, 0x1C) != size || bytesInUse_ > size || bytesInUse_ % 8 != 0 ||
        firstAttribute_ % 8 != 0 || firstAttribute_ < arrayAt + 2u * count ||
        firstAttribute_ >= bytesInUse_) {
        return Refusal::kBadRecord;
    }
    return Refusal::kNone;
}

Refusal Reader::CheckRecord(std::uint32_t number) {
    const bool inUse = (Get16(record_, 0x16) & 1) != 0;
    const bool base = Get64(record_, 0x20) == 0;
    // Records of NTFS 3.1 carry their own number; older ones (the array at 0x2A) do not.
    const bool numbered = Get16(record_, 4) >= 0x30;
    if (!inUse || !base || (numbered && Get32(record_, 0x2C) != number)) {
        return Refusal::kNotBitmapRecord;
    }
    return Refusal::kNone;
}

template <typename Visit> Refusal Reader::WalkAttributes(Visit visit) {
    std::size_t at = firstAttribute_;
    for (;;) {
        if (bytesInUse_ - at < 4) {
            return Refusal::kBadAttribute; // no end marker
        }
        Attribute a;
        a.type = Get32(record_, at);
        if (a.type == kEndOfAttributes) {
            return Refusal::kNone;
        }
        if (bytesInUse_ - at < 0x18) {
            return Refusal::kBadAttribute;
        }
        const std::uint32_t length = Get32(record_, at + 4);
        const std::uint8_t nonResident = record_[at + 8];
        const std::uint8_t nameLength = record_[at + 9];
        const std::uint16_t nameAt = Get16(record_, at + 10);
        if (length < 0x18 || length % 8 != 0 || length > bytesInUse_ - at || nonResident > 1 ||
            (nameLength > 0 && nameAt + 2u * nameLength > length)) {
            return Refusal::kBadAttribute;
        }
        a.at = at;
        a.length = length;
        a.nonResident = nonResident == 1;
        a.nameAt = at + nameAt;
        a.nameLength = nameLength;
        if (nonResident == 0) {
            a.valueLength = Get32(record_, at + 0x10);
            a.value = Get16(record_, at + 0x14);
            if (a.value > length || a.valueLength > length - a.value) {
                return Refusal::kBadAttribute;
            }
            a.value += at;
        } else if (length < 0x40 || Get16(record_, at + 0x20) < 0x40 || Get16(record_, at + 0x20) >= length) {
            return Refusal::kBadAttribute;
        }
        if (Refusal refusal = visit(a); refusal != Refusal::kNone) {
            return refusal;
        }
        at += length;
    }
}

bool Reader::NameIs(const Attribute& a, std::u16string_view name) const {
    if (a.nameLength != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (Get16(record_, a.nameAt + 2 * i) != name[i]) {
            return false;
        }
    }
    return true;
}

bool Reader::FileNameIs(const Attribute& a, std::u16string_view name) const {
    // The name: its length in UTF-16 units at 0x40 of the value, the units from 0x42.
    if (a.type != kFileName || a.nonResident || a.valueLength < 0x42 ||
        record_[a.value + 0x40] != name.size() || a.valueLength < 0x42 + 2 * name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (Get16(record_, a.value + 0x42 + 2 * i) != name[i]) {
            return false;
        }
    }
    return true;
}

Refusal Reader::FindData() {
    bool named = false;
    const Refusal walked = WalkAttributes([&](const Attribute& a) {
        if (a.type == kAttributeList) {
            attributeList_ = true;
        } else if (a.type == kFileName) {
            named = named || FileNameIs(a, kBitmapName);
        } else if (a.type == kData && a.nameLength == 0) {
            if (dataLength_ != 0) {
                return Refusal::kBadAttribute; // two pieces of one attribute in one record
            }
            data_ = a.at;
            dataLength_ = a.length;
            usage_.bitmapResident = !a.nonResident;
        }
        return Refusal::kNone;
    });
    if (walked != Refusal::kNone) {
        return walked;
    }
    if (!named) {
        return Refusal::kNotBitmapRecord;
    }
    if (dataLength_ == 0) {
        return attributeList_ ? Refusal::kDataElsewhere : Refusal::kNoBitmapData;
    }
    const std::uint16_t flags = Get16(record_, data_ + 12);
    if ((flags & (kCompressionMask | kEncrypted)) != 0) {
        return Refusal::kUnsupportedData;
    }
    if ((flags & kSparse) != 0) {
        return Refusal::kSparseBitmap;
    }
    return Refusal::kNone;
}

Refusal Reader::ReadResident() {
    const std::uint64_t needed = (usage_.totalClusters + 7) / 8;
    const std::size_t valueLength = Get32(record_, data_ + 0x10);
    if (valueLength < needed) {
        return Refusal::kBitmapTooShort;
    }
    BitTally tally(usage_.totalClusters);
    tally.Add(0, record_.data() + data_ + Get16(record_, data_ + 0x14), static_cast<std::size_t>(needed));
    usage_.usedClusters = tally.Used();
    usage_.highestUsed = tally.Highest();
    return Refusal::kNone;
}

Refusal Reader::ReadNonResident() {
    const std::uint64_t lowestVcn = Get64(record_, data_ + 0x10);
    const std::uint64_t highestVcn = Get64(record_, data_ + 0x18);
    const std::uint64_t allocated = Get64(record_, data_ + 0x28);
    const std::uint64_t size = Get64(record_, data_ + 0x30);
    const std::uint64_t initialised = Get64(record_, data_ + 0x38);
    const std::uint64_t cluster = usage_.clusterBytes;
    if (lowestVcn != 0) {
        // The first piece of the attribute lives in another record.
        return attributeList_ ? Refusal::kDataElsewhere : Refusal::kBadRuns;
    }
    if (allocated % cluster != 0 || allocated / cluster > usage_.totalClusters || size > allocated ||
        initialised > size) {
        return Refusal::kBadAttribute;
    }
    const std::uint64_t needed = (usage_.totalClusters + 7) / 8;
    if (initialised < needed) {
        return Refusal::kBitmapTooShort;
    }
    if (Refusal refusal =
            DecodeRuns(data_ + Get16(record_, data_ + 0x20), data_ + dataLength_, highestVcn, false);
        refusal != Refusal::kNone) {
        return refusal;
    }
    const std::uint64_t covered = runs_.empty() ? 0 : runs_.back().vcn + runs_.back().length;
    if (covered * cluster != allocated) {
        // Runs that stop short of the allocation go on in another record, which only an attribute
        // list can name.
        return attributeList_ && covered * cluster < allocated ? Refusal::kDataElsewhere : Refusal::kBadRuns;
    }
    BitTally tally(usage_.totalClusters);
    for (const auto& run : runs_) {
        const std::uint64_t first = run.vcn * cluster;
        if (first >= needed) {
            break;
        }
        const std::uint64_t end = first + run.length * cluster;
        const std::uint64_t bytes = (end < needed ? end : needed) - first;
        const bool read = ReadRange(run.lcn * cluster, bytes,
                                    [&](std::uint64_t at, const std::uint8_t* data, std::size_t n) {
                                        tally.Add(first + (at - run.lcn * cluster), data, n);
                                    });
        if (!read) {
            return Refusal::kUnreadable;
        }
    }
    usage_.usedClusters = tally.Used();
    usage_.highestUsed = tally.Highest();
    return Refusal::kNone;
}

// The mapping pairs: per run a header byte (low half: bytes of the length, high half: bytes of the
// offset), the length, then the run's first cluster as a signed offset from the previous run's; no
// offset bytes make a sparse run. A zero header ends them.
Refusal Reader::DecodeRuns(std::size_t at, std::size_t end, std::uint64_t highestVcn, bool sparseAllowed) {
    const std::uint64_t clusters = usage_.totalClusters;
    std::uint64_t vcn = 0;
    std::int64_t lcn = 0;
    for (;;) {
        if (at >= end) {
            return Refusal::kBadRuns; // no terminating zero inside the attribute
        }
        const std::uint8_t header = record_[at];
        if (header == 0) {
            break;
        }
        const std::size_t lengthBytes = header & 0x0F;
        const std::size_t offsetBytes = header >> 4;
        if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
            end - at - 1 < lengthBytes + offsetBytes) {
            return Refusal::kBadRuns;
        }
        if (offsetBytes == 0 && !sparseAllowed) {
            return Refusal::kSparseBitmap;
        }
        const std::uint64_t length = GetLe(record_.data() + at + 1, lengthBytes);
        if (offsetBytes == 0) {
            // A sparse run: clusters of the stream that lie nowhere on the volume.
            if (length == 0 || length > clusters || runs_.size() == kMostBitmapRuns) {
                return Refusal::kBadRuns;
            }
            runs_.push_back({vcn, 0, length, true});
            vcn += length;
            if (vcn > clusters) {
                return Refusal::kBadRuns;
            }
            at += 1 + lengthBytes;
            continue;
        }
        std::uint64_t delta = GetLe(record_.data() + at + 1 + lengthBytes, offsetBytes);
        if (offsetBytes < 8 && (delta >> (offsetBytes * 8 - 1)) != 0) {
            delta |= ~0ull << (offsetBytes * 8); // sign extension
        }
        // Lengths are positive and no run is longer than the volume; a run past highestVcn is a
        // contradiction caught below, so vcn never grows past twice the volume's clusters.
        if (length == 0 || length > clusters || runs_.size() == kMostBitmapRuns) {
            return Refusal::kBadRuns;
        }
        std::int64_t next = 0;
        if (__builtin_add_overflow(lcn, static_cast<std::int64_t>(delta), &next) || next < 0 ||
            static_cast<std::uint64_t>(next) >= clusters ||
            length > clusters - static_cast<std::uint64_t>(next)) {
            return Refusal::kRunOutsideVolume;
        }
        lcn = next;
        runs_.push_back({vcn, static_cast<std::uint64_t>(lcn), length, false});
        usage_.bitmapRuns = static_cast<std::uint32_t>(runs_.size());
        vcn += length;
        if (vcn > clusters) {
            return Refusal::kBadRuns;
        }
        at += 1 + lengthBytes + offsetBytes;
    }
    // The header's last cluster must be the runs' last: highestVcn + 1 == vcn (both 0 when empty).
    if (highestVcn + 1 != vcn) {
        return Refusal::kBadRuns;
    }
    return Refusal::kNone;
}

// $Volume's $VOLUME_INFORMATION: 8 bytes reserved, the major and minor version, then the flags.
Refusal Reader::ReadVolumeFlags(VolumeState& state) {
    bool named = false;
    std::optional<std::uint16_t> flags;
    const Refusal walked = WalkAttributes([&](const Attribute& a) {
        if (a.type == kFileName) {
            named = named || FileNameIs(a, kVolumeName);
        } else if (a.type == kVolumeInformation) {
            if (a.nonResident || a.valueLength < 12 || flags) {
                return Refusal::kBadAttribute;
            }
            flags = Get16(record_, a.value + 10);
        }
        return Refusal::kNone;
    });
    if (walked != Refusal::kNone) {
        return walked;
    }
    if (!named) {
        return Refusal::kNotBitmapRecord;
    }
    if (!flags) {
        return Refusal::kNoVolumeInformation;
    }
    state.volumeFlags = *flags;
    state.dirty = (*flags & kVolumeDirty) != 0;
    return Refusal::kNone;
}

// $BadClus's $Bad stream is as long as the volume and sparse but where a cluster is bad: each run
// that lies on the volume lists bad clusters.
Refusal Reader::ReadBadClusters(VolumeState& state) {
    bool named = false;
    std::optional<Attribute> bad;
    const Refusal walked = WalkAttributes([&](const Attribute& a) {
        if (a.type == kAttributeList) {
            attributeList_ = true;
        } else if (a.type == kFileName) {
            named = named || FileNameIs(a, kBadClusName);
        } else if (a.type == kData && NameIs(a, kBadStream)) {
            if (bad) {
                return Refusal::kBadAttribute; // two pieces of one attribute in one record
            }
            bad = a;
        }
        return Refusal::kNone;
    });
    if (walked != Refusal::kNone) {
        return walked;
    }
    if (!named) {
        return Refusal::kNotBitmapRecord;
    }
    if (!bad) {
        return attributeList_ ? Refusal::kDataElsewhere : Refusal::kNoBadStream;
    }
    state.badClusters = 0;
    if (!bad->nonResident) {
        // A resident stream holds bytes, not clusters: only an empty one lists none.
        return bad->valueLength == 0 ? Refusal::kNone : Refusal::kBadAttribute;
    }
    if (Get64(record_, bad->at + 0x10) != 0) {
        return attributeList_ ? Refusal::kDataElsewhere : Refusal::kBadRuns;
    }
    const std::uint64_t highestVcn = Get64(record_, bad->at + 0x18);
    if (Refusal refusal =
            DecodeRuns(bad->at + Get16(record_, bad->at + 0x20), bad->at + bad->length, highestVcn, true);
        refusal != Refusal::kNone) {
        return refusal;
    }
    for (const DataRun& run : runs_) {
        if (!run.sparse) {
            state.badClusters += run.length;
        }
    }
    return Refusal::kNone;
}

} // namespace

UsageRead ReadUsage(const PartitionRead& read, std::uint64_t partitionBytes, std::uint32_t readUnit) {
    Usage usage;
    Reader reader(read, partitionBytes, readUnit, usage);
    const Refusal refusal = reader.Read();
    if (refusal != Refusal::kNone) {
        usage.usedClusters = 0;
        usage.highestUsed.reset();
        return Refused{refusal, Describe(refusal), usage};
    }
    return usage;
}

StateRead ReadVolumeState(const PartitionRead& read, std::uint64_t partitionBytes, std::uint32_t readUnit) {
    Usage usage;
    VolumeState state;
    std::uint32_t record = 0;
    Reader reader(read, partitionBytes, readUnit, usage);
    const Refusal refusal = reader.ReadState(state, record);
    state.bytesRead = usage.bytesRead;
    state.mftRecordBytes = usage.mftRecordBytes;
    if (refusal != Refusal::kNone) {
        return Refused{refusal, DescribeRecord(refusal, record), usage};
    }
    return state;
}

std::string DescribeRecord(Refusal refusal, std::uint32_t record) {
    std::string text = Describe(refusal);
    const char* name = record == kVolumeRecord ? "$Volume" : record == kBadClusRecord ? "$BadClus" : nullptr;
    if (name == nullptr) {
        return text;
    }
    // The bitmap reader's words, for the record that was read instead of $Bitmap's.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"MFT record 6", "MFT record " + std::to_string(record)},
          std::pair<std::string, std::string>{"$Bitmap", name}}) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

Refusal RefusalOf(const UsageRead& usage) {
    return usage ? Refusal::kNone : usage.Reason().refusal;
}

Refusal RefusalOf(const StateRead& state) {
    return state ? Refusal::kNone : state.Reason().refusal;
}

std::uint64_t BytesRead(const UsageRead& usage) {
    return usage ? usage->bytesRead : usage.Reason().sofar.bytesRead;
}

const char* Describe(Refusal refusal) {
    switch (refusal) {
    case Refusal::kNone:
        return "nothing is wrong";
    case Refusal::kUnreadable:
        return "a read of the volume failed";
    case Refusal::kNotNtfs:
        return "the partition does not start with a whole NTFS boot sector";
    case Refusal::kOutsidePartition:
        return "the volume runs past the end of the partition";
    case Refusal::kBadGeometry:
        return "the boot sector gives a cluster or MFT record size that NTFS does not make";
    case Refusal::kNotFileRecord:
        return "MFT record 6 is not a file record";
    case Refusal::kBadFixup:
        return "MFT record 6 fails its update sequence check";
    case Refusal::kBadRecord:
        return "MFT record 6 has sizes that lie outside it";
    case Refusal::kNotBitmapRecord:
        return "MFT record 6 is not the record of $Bitmap";
    case Refusal::kBadAttribute:
        return "an attribute of $Bitmap runs outside its record or contradicts itself";
    case Refusal::kNoBitmapData:
        return "$Bitmap has no data attribute";
    case Refusal::kDataElsewhere:
        return "$Bitmap's data continues in other MFT records";
    case Refusal::kUnsupportedData:
        return "$Bitmap's data is compressed or encrypted";
    case Refusal::kSparseBitmap:
        return "$Bitmap's data is sparse";
    case Refusal::kBadRuns:
        return "$Bitmap's data runs are malformed";
    case Refusal::kRunOutsideVolume:
        return "a data run of $Bitmap lies outside the volume";
    case Refusal::kBitmapTooShort:
        return "$Bitmap holds fewer bits than the volume has clusters";
    case Refusal::kNoVolumeInformation:
        return "$Volume has no volume information";
    case Refusal::kNoBadStream:
        return "$BadClus has no $Bad stream";
    }
    return "an unknown reason";
}

ShrinkRoom RoomAfterShrink(const UsageRead& read, std::uint64_t partitionBytes, std::uint64_t giveBytes) {
    ShrinkRoom room;
    if (!read || read->clusterBytes == 0) {
        return room;
    }
    const Usage& usage = *read;
    const std::uint64_t newBytes = giveBytes < partitionBytes ? partitionBytes - giveBytes : 0;
    const std::uint64_t whole = newBytes / usage.clusterBytes;
    room.keptClusters = whole == 0 ? 0 : whole - 1;
    if (room.keptClusters > usage.totalClusters) {
        room.keptClusters = usage.totalClusters;
    }
    room.fits = usage.usedClusters <= room.keptClusters;
    room.mustMove = usage.highestUsed.has_value() && *usage.highestUsed >= room.keptClusters;
    return room;
}

} // namespace format::ntfs
