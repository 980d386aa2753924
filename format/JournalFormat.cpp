#include "format/JournalFormat.h"

#include "format/Crc32.h"
#include "format/LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace format::journal {
namespace {

constexpr char kHeaderMagic[8] = {'D', 'R', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr char kSlotMagic[8] = {'D', 'R', 'J', 'S', 'L', 'O', 'T', '1'};
constexpr std::uint32_t kRecordMagic = 0x4345524A; // "JREC"
// Version 1's fixed part; version 2 adds the count of its areas (at 88) and four reserved bytes.
constexpr std::uint32_t kFixedHeaderBytes = 88;
constexpr std::uint32_t kFixedHeaderBytesV2 = 96;
constexpr std::uint32_t kCheckBytes = 16;
constexpr std::uint32_t kAreaBytes = 24;
constexpr std::uint32_t kSlotTextAt = 40;

enum : std::uint8_t { kFillBlock = 0, kStoredBlock = 1 };

using format::le::Get32;
using format::le::Get64;
using format::le::Put32;
using format::le::Put64;

// The CRC-32 of bytes with the four bytes at crcAt taken as zero.
std::uint32_t CrcWithoutField(const std::uint8_t* bytes, std::size_t size, std::size_t crcAt) {
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    Put32(copy.data() + crcAt, 0);
    return format::Crc32(copy.data(), copy.size());
}

std::uint64_t BlocksOf(std::uint64_t length) {
    return (length + kBlockBytes - 1) / kBlockBytes;
}

// Whether every byte of a block has one value.
bool Uniform(const std::uint8_t* p, std::size_t n) {
    return n == 0 || (p[0] == p[n - 1] && std::memcmp(p, p + 1, n - 1) == 0);
}

std::optional<Slot> ReadSlot(const std::uint8_t* s) {
    if (std::memcmp(s, kSlotMagic, 8) != 0 || CrcWithoutField(s, kSlotBytes, 36) != Get32(s + 36)) {
        return std::nullopt;
    }
    Slot slot;
    slot.sequence = Get64(s + 8);
    slot.records = Get64(s + 16);
    const std::uint32_t state = Get32(s + 24);
    slot.line = Get32(s + 28);
    const std::uint32_t textBytes = Get32(s + 32);
    if ((state != std::uint32_t(RunState::kRunning) && state != std::uint32_t(RunState::kComplete)) ||
        textBytes > kMostSlotTextBytes) {
        return std::nullopt;
    }
    slot.state = static_cast<RunState>(state);
    slot.text.assign(reinterpret_cast<const char*>(s + kSlotTextAt), textBytes);
    return slot;
}

// Whether range lies inside a drive of driveBytes.
bool Inside(const ByteRange& range, std::uint64_t driveBytes) {
    return range.offset <= driveBytes && range.length <= driveBytes - range.offset;
}

std::uint32_t FixedBytes(std::uint32_t version) {
    return version >= 2 ? kFixedHeaderBytesV2 : kFixedHeaderBytes;
}

// The header from its bytes (headerBytes of them, CRC already checked).
base::Result<Header> ParseHeader(const std::vector<std::uint8_t>& h) {
    Header header;
    header.version = Get32(&h[8]);
    header.identity.sizeBytes = Get64(&h[24]);
    header.identity.sectorSize = Get32(&h[32]);
    const std::uint32_t style = Get32(&h[36]);
    std::memcpy(header.identity.id.data(), &h[40], 16);
    header.unitBytes = Get64(&h[56]);
    header.createdUnixTime = static_cast<std::int64_t>(Get64(&h[64]));
    header.writerPid = Get32(&h[72]);
    const std::uint32_t pathBytes = Get32(&h[76]);
    const std::uint32_t commandBytes = Get32(&h[80]);
    const std::uint32_t checks = Get32(&h[84]);
    const std::uint32_t areas = header.version >= 2 ? Get32(&h[88]) : 0;
    if (style != std::uint32_t(TableStyle::kMbr) && style != std::uint32_t(TableStyle::kGpt)) {
        return base::Fail("its header names no partition table style");
    }
    header.identity.style = static_cast<TableStyle>(style);
    if (header.unitBytes < kBlockBytes || header.unitBytes > kMostUnitBytes ||
        header.identity.sizeBytes == 0) {
        return base::Fail("its header holds an impossible unit or drive size");
    }
    if (pathBytes > kMostTextBytes || commandBytes > kMostTextBytes || checks > kMostChecks ||
        areas > kMostAreas ||
        FixedBytes(header.version) + std::uint64_t(pathBytes) + commandBytes +
                std::uint64_t(checks) * kCheckBytes + std::uint64_t(areas) * kAreaBytes >
            h.size()) {
        return base::Fail("its header's texts, checks and areas do not fit in it");
    }
    std::size_t at = FixedBytes(header.version);
    header.drivePath.assign(reinterpret_cast<const char*>(&h[at]), pathBytes);
    at += pathBytes;
    header.command.assign(reinterpret_cast<const char*>(&h[at]), commandBytes);
    at += commandBytes;
    for (std::uint32_t i = 0; i < checks; ++i, at += kCheckBytes) {
        Check check;
        check.range.offset = Get64(&h[at]);
        check.range.length = Get32(&h[at + 8]);
        check.crc = Get32(&h[at + 12]);
        if (!Inside(check.range, header.identity.sizeBytes)) {
            return base::Fail("a check of its header lies outside the drive");
        }
        header.checks.push_back(check);
    }
    for (std::uint32_t i = 0; i < areas; ++i, at += kAreaBytes) {
        Area area;
        area.range.offset = Get64(&h[at]);
        area.range.length = Get64(&h[at + 8]);
        const std::uint32_t kind = Get32(&h[at + 16]);
        if (kind != std::uint32_t(AreaKind::kTable) && kind != std::uint32_t(AreaKind::kPartition)) {
            return base::Fail("an area of its header is of no known kind");
        }
        area.kind = static_cast<AreaKind>(kind);
        if (!Inside(area.range, header.identity.sizeBytes)) {
            return base::Fail("an area of its header lies outside the drive");
        }
        header.areas.push_back(area);
    }
    return header;
}

// Whether the record bytes (size of them) are a whole record with this index, inside a drive of
// driveBytes and a unit of unitBytes; its range when so.
std::optional<ByteRange> CheckRecord(const std::uint8_t* r, std::size_t size, std::uint64_t index,
                                     std::uint64_t driveBytes, std::uint64_t unitBytes,
                                     std::uint64_t* wholeBytes) {
    if (size < kRecordHeaderBytes || Get32(r) != kRecordMagic || Get32(r + 4) != kBlockBytes ||
        Get64(r + 8) != index) {
        return std::nullopt;
    }
    const ByteRange range{Get64(r + 16), Get64(r + 24)};
    const std::uint32_t stored = Get32(r + 32);
    if (range.length == 0 || range.length > unitBytes || !Inside(range, driveBytes)) {
        return std::nullopt;
    }
    const std::uint64_t blocks = BlocksOf(range.length);
    if (stored > blocks) {
        return std::nullopt;
    }
    const std::uint64_t mapEnd = kRecordHeaderBytes + 2 * blocks;
    if (mapEnd > size) {
        return std::nullopt;
    }
    std::uint64_t dataBytes = 0;
    std::uint64_t storedSeen = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint8_t kind = r[kRecordHeaderBytes + 2 * b];
        const std::uint8_t value = r[kRecordHeaderBytes + 2 * b + 1];
        const std::uint64_t bytes = std::min<std::uint64_t>(kBlockBytes, range.length - b * kBlockBytes);
        if (kind == kStoredBlock && value == 0) {
            ++storedSeen;
            dataBytes += bytes;
        } else if (kind != kFillBlock) {
            return std::nullopt;
        }
    }
    if (storedSeen != stored || mapEnd + dataBytes > size) {
        return std::nullopt;
    }
    const std::uint64_t whole = mapEnd + dataBytes;
    if (CrcWithoutField(r, whole, 36) != Get32(r + 36)) {
        return std::nullopt;
    }
    *wholeBytes = whole;
    return range;
}

} // namespace

std::vector<std::uint8_t> EncodeHeader(const Header& header) {
    const std::uint32_t version = header.version;
    const std::size_t areas = version >= 2 ? header.areas.size() : 0;
    if (version < kOldestJournalVersion || version > kJournalVersion ||
        header.drivePath.size() > kMostTextBytes || header.command.size() > kMostTextBytes ||
        header.checks.size() > kMostChecks || areas > kMostAreas) {
        return {};
    }
    const std::size_t used = FixedBytes(version) + header.drivePath.size() + header.command.size() +
                             header.checks.size() * kCheckBytes + areas * kAreaBytes;
    std::vector<std::uint8_t> h((used + 511) / 512 * 512, 0);
    if (h.size() > kMostHeaderBytes) {
        return {};
    }
    std::memcpy(&h[0], kHeaderMagic, 8);
    Put32(&h[8], version);
    Put32(&h[12], static_cast<std::uint32_t>(h.size()));
    Put64(&h[24], header.identity.sizeBytes);
    Put32(&h[32], header.identity.sectorSize);
    Put32(&h[36], static_cast<std::uint32_t>(header.identity.style));
    std::memcpy(&h[40], header.identity.id.data(), 16);
    Put64(&h[56], header.unitBytes);
    Put64(&h[64], static_cast<std::uint64_t>(header.createdUnixTime));
    Put32(&h[72], header.writerPid);
    Put32(&h[76], static_cast<std::uint32_t>(header.drivePath.size()));
    Put32(&h[80], static_cast<std::uint32_t>(header.command.size()));
    Put32(&h[84], static_cast<std::uint32_t>(header.checks.size()));
    if (version >= 2) {
        Put32(&h[88], static_cast<std::uint32_t>(areas));
    }
    std::size_t at = FixedBytes(version);
    std::memcpy(&h[at], header.drivePath.data(), header.drivePath.size());
    at += header.drivePath.size();
    std::memcpy(&h[at], header.command.data(), header.command.size());
    at += header.command.size();
    for (const Check& check : header.checks) {
        Put64(&h[at], check.range.offset);
        Put32(&h[at + 8], static_cast<std::uint32_t>(check.range.length));
        Put32(&h[at + 12], check.crc);
        at += kCheckBytes;
    }
    for (std::size_t i = 0; i < areas; ++i, at += kAreaBytes) {
        const Area& area = header.areas[i];
        Put64(&h[at], area.range.offset);
        Put64(&h[at + 8], area.range.length);
        Put32(&h[at + 16], static_cast<std::uint32_t>(area.kind));
    }
    Put32(&h[16], format::Crc32(h.data(), h.size()));
    return h;
}

std::array<std::uint8_t, kSlotBytes> EncodeSlot(const Slot& slot) {
    std::array<std::uint8_t, kSlotBytes> s{};
    std::memcpy(s.data(), kSlotMagic, 8);
    Put64(&s[8], slot.sequence);
    Put64(&s[16], slot.records);
    Put32(&s[24], static_cast<std::uint32_t>(slot.state));
    Put32(&s[28], slot.line);
    const std::size_t text = std::min<std::size_t>(slot.text.size(), kMostSlotTextBytes);
    Put32(&s[32], static_cast<std::uint32_t>(text));
    std::memcpy(&s[kSlotTextAt], slot.text.data(), text);
    Put32(&s[36], format::Crc32(s.data(), s.size()));
    return s;
}

std::vector<std::uint8_t> EncodeRecord(std::uint64_t index, std::uint64_t driveOffset,
                                       const std::uint8_t* old, std::size_t length) {
    const std::uint64_t blocks = BlocksOf(length);
    std::vector<std::uint8_t> r(kRecordHeaderBytes + 2 * blocks);
    Put32(&r[0], kRecordMagic);
    Put32(&r[4], kBlockBytes);
    Put64(&r[8], index);
    Put64(&r[16], driveOffset);
    Put64(&r[24], length);
    std::uint32_t stored = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint8_t* block = old + b * kBlockBytes;
        const std::size_t bytes = std::min<std::size_t>(kBlockBytes, length - b * kBlockBytes);
        if (Uniform(block, bytes)) {
            r[kRecordHeaderBytes + 2 * b] = kFillBlock;
            r[kRecordHeaderBytes + 2 * b + 1] = block[0];
        } else {
            r[kRecordHeaderBytes + 2 * b] = kStoredBlock;
            r.insert(r.end(), block, block + bytes);
            ++stored;
        }
    }
    Put32(&r[32], stored);
    Put32(&r[36], format::Crc32(r.data(), r.size()));
    return r;
}

base::Result<Contents> ReadJournal(const ReadAt& read, std::uint64_t fileSize) {
    std::uint8_t fixed[kFixedHeaderBytes];
    if (fileSize < kFixedHeaderBytes || !read(0, fixed, sizeof fixed)) {
        return base::Fail("it is too short to hold a journal's header");
    }
    if (std::memcmp(fixed, kHeaderMagic, 8) != 0) {
        return base::Fail("it is not a journal");
    }
    const std::uint32_t version = Get32(fixed + 8);
    if (version < kOldestJournalVersion || version > kJournalVersion) {
        return base::Fail("it is a journal of version " + std::to_string(version) +
                          ", which this DiskPart cannot read");
    }
    const std::uint32_t headerBytes = Get32(fixed + 12);
    if (headerBytes < FixedBytes(version) || headerBytes < 512 || headerBytes % 512 != 0 ||
        headerBytes > kMostHeaderBytes) {
        return base::Fail("its header claims an impossible size");
    }
    if (fileSize < RecordsStart(headerBytes)) {
        return base::Fail("it is truncated: its header or commits are cut off");
    }
    std::vector<std::uint8_t> h(headerBytes);
    if (!read(0, h.data(), h.size())) {
        return base::Fail("its header cannot be read");
    }
    if (CrcWithoutField(h.data(), h.size(), 16) != Get32(&h[16])) {
        return base::Fail("its header fails its checksum");
    }
    Contents contents;
    contents.headerBytes = headerBytes;
    base::Result<Header> header = ParseHeader(h);
    if (!header) {
        return header.Reason();
    }
    contents.header = std::move(*header);

    std::uint8_t slots[2 * kSlotBytes];
    if (!read(headerBytes, slots, sizeof slots)) {
        return base::Fail("its commits cannot be read");
    }
    const std::optional<Slot> a = ReadSlot(slots);
    const std::optional<Slot> b = ReadSlot(slots + kSlotBytes);
    if (!a && !b) {
        return base::Fail("neither of its commits passes its checksum");
    }
    contents.slot = (a && (!b || a->sequence >= b->sequence)) ? *a : *b;

    const std::uint64_t unit = contents.header.unitBytes;
    const std::uint64_t driveBytes = contents.header.identity.sizeBytes;
    std::uint64_t at = RecordsStart(headerBytes);
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t index = 0; fileSize - at >= kRecordHeaderBytes; ++index) {
        // The record's size follows from its header once the header's numbers are bounded: the map
        // and at most a block per stored block.
        std::uint8_t head[kRecordHeaderBytes];
        if (!read(at, head, sizeof head)) {
            break;
        }
        const std::uint64_t length = Get64(head + 24);
        const std::uint64_t stored = Get32(head + 32);
        if (length == 0 || length > unit || stored > BlocksOf(length)) {
            break;
        }
        const std::uint64_t most = kRecordHeaderBytes + 2 * BlocksOf(length) + stored * kBlockBytes;
        buffer.resize(std::min<std::uint64_t>(fileSize - at, most));
        if (!read(at, buffer.data(), buffer.size())) {
            break;
        }
        std::uint64_t whole = 0;
        std::optional<ByteRange> range =
            CheckRecord(buffer.data(), buffer.size(), index, driveBytes, unit, &whole);
        if (!range) {
            break;
        }
        contents.records.push_back({at, whole, *range, Get32(buffer.data() + 36)});
        at += whole;
    }
    const std::uint64_t counted = contents.slot.records;
    if (contents.records.size() + 1 < counted) {
        contents.recordsProblem = "it holds " + std::to_string(contents.records.size()) +
                                  " whole records where its last commit counts " + std::to_string(counted) +
                                  ": it is truncated or a record fails its checksum";
    }
    return contents;
}

bool DecodeRecord(const std::uint8_t* bytes, std::size_t size, const RecordPlace& place, std::uint64_t index,
                  const RestorePiece& put) {
    std::uint64_t whole = 0;
    const std::optional<ByteRange> range =
        CheckRecord(bytes, size, index, place.drive.End(), kMostUnitBytes, &whole);
    if (!range || *range != place.drive || whole != place.fileBytes || Get32(bytes + 36) != place.crc) {
        return false;
    }
    const std::uint64_t blocks = BlocksOf(range->length);
    const std::uint8_t* data = bytes + kRecordHeaderBytes + 2 * blocks;
    std::uint64_t b = 0;
    while (b < blocks) {
        // A run: consecutive stored blocks, or consecutive fill blocks of one value.
        const std::uint8_t kind = bytes[kRecordHeaderBytes + 2 * b];
        const std::uint8_t value = bytes[kRecordHeaderBytes + 2 * b + 1];
        std::uint64_t end = b + 1;
        while (end < blocks && bytes[kRecordHeaderBytes + 2 * end] == kind &&
               bytes[kRecordHeaderBytes + 2 * end + 1] == value) {
            ++end;
        }
        const std::uint64_t from = b * kBlockBytes;
        const std::uint64_t to = std::min<std::uint64_t>(end * kBlockBytes, range->length);
        const ByteRange piece{range->offset + from, to - from};
        if (kind == kStoredBlock) {
            if (!put(piece, data, 0)) {
                return false;
            }
            data += piece.length;
        } else if (!put(piece, nullptr, value)) {
            return false;
        }
        b = end;
    }
    return true;
}

} // namespace format::journal
