// Fuzz target for the undo journal's reader (format/JournalFormat), on any file a
// run directory could hold: it is refused with a reason, or read into a header (its checks and
// areas inside the drive), a commit and records that all lie inside the file and the drive the
// header names, whatever its counts and lengths claim. Every record read must decode into runs that cover
// exactly its range of the drive, in order, and that a roll back onto a drive of the header's size (when
// small enough to hold here) writes only inside it. A header read back must write to bytes that read to the
// same header.
#include "FuzzInput.h"

#include "format/JournalFormat.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace journal = format::journal;

// Drives up to this size are rolled back in memory.
constexpr std::uint64_t kMostDriveBytes = 1 << 20;

format::ReadAt Reader(const std::uint8_t* data, std::size_t size) {
    return [data, size](std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
        if (offset > size || length > size - offset) {
            return false;
        }
        std::memcpy(buffer, data + offset, length);
        return true;
    };
}

void CheckHeaderRoundTrip(const journal::Header& header) {
    std::vector<std::uint8_t> bytes = journal::EncodeHeader(header);
    FUZZ_REQUIRE(!bytes.empty());
    const std::uint32_t headerBytes = static_cast<std::uint32_t>(bytes.size());
    bytes.resize(journal::RecordsStart(headerBytes), 0);
    journal::Slot slot;
    slot.sequence = 1;
    const auto encoded = journal::EncodeSlot(slot);
    std::copy(encoded.begin(), encoded.end(), bytes.begin() + headerBytes);
    const base::Result<journal::Contents> again =
        journal::ReadJournal(Reader(bytes.data(), bytes.size()), bytes.size());
    FUZZ_REQUIRE(again);
    const journal::Header& h = again->header;
    FUZZ_REQUIRE(h.identity == header.identity && h.unitBytes == header.unitBytes &&
                 h.createdUnixTime == header.createdUnixTime && h.writerPid == header.writerPid &&
                 h.drivePath == header.drivePath && h.command == header.command &&
                 h.checks.size() == header.checks.size() && h.version == header.version &&
                 h.areas.size() == header.areas.size());
    for (std::size_t i = 0; i < h.checks.size(); ++i) {
        FUZZ_REQUIRE(h.checks[i].range == header.checks[i].range && h.checks[i].crc == header.checks[i].crc);
    }
    for (std::size_t i = 0; i < h.areas.size(); ++i) {
        FUZZ_REQUIRE(h.areas[i].range == header.areas[i].range && h.areas[i].kind == header.areas[i].kind);
    }
    FUZZ_REQUIRE(again->records.empty() && again->recordsProblem.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::Result<journal::Contents> read = journal::ReadJournal(Reader(data, size), size);
    if (!read) {
        FUZZ_REQUIRE(!read.Message().empty());
        return 0;
    }
    const journal::Contents& c = *read;
    const std::uint64_t driveBytes = c.header.identity.sizeBytes;
    FUZZ_REQUIRE(c.header.identity.style == journal::TableStyle::kGpt ||
                 c.header.identity.style == journal::TableStyle::kMbr);
    FUZZ_REQUIRE(c.headerBytes % 512 == 0 && journal::RecordsStart(c.headerBytes) <= size);
    for (const journal::Check& check : c.header.checks) {
        FUZZ_REQUIRE(check.range.offset <= driveBytes &&
                     check.range.length <= driveBytes - check.range.offset);
    }
    // Version 1 names no areas; version 2 names only areas inside the drive.
    FUZZ_REQUIRE(c.header.version == 2 || c.header.areas.empty());
    for (const journal::Area& area : c.header.areas) {
        FUZZ_REQUIRE(area.range.offset <= driveBytes && area.range.length <= driveBytes - area.range.offset);
    }
    FUZZ_REQUIRE(c.recordsProblem.empty() == (c.records.size() + 1 >= c.slot.records));
    CheckHeaderRoundTrip(c.header);

    std::vector<std::uint8_t> drive(driveBytes <= kMostDriveBytes ? driveBytes : 0);
    std::uint64_t expected = journal::RecordsStart(c.headerBytes);
    for (std::size_t i = c.records.size(); i-- > 0;) {
        const journal::RecordPlace& place = c.records[i];
        FUZZ_REQUIRE(place.fileOffset <= size && place.fileBytes <= size - place.fileOffset);
        FUZZ_REQUIRE(place.drive.length > 0 && place.drive.length <= c.header.unitBytes);
        FUZZ_REQUIRE(place.drive.offset <= driveBytes &&
                     place.drive.length <= driveBytes - place.drive.offset);
        std::uint64_t next = place.drive.offset;
        const bool decoded = journal::DecodeRecord(
            data + place.fileOffset, place.fileBytes, place, i,
            [&](const journal::ByteRange& range, const std::uint8_t* bytes, std::uint8_t fill) {
                FUZZ_REQUIRE(range.offset == next && range.length > 0 && range.End() <= place.drive.End());
                if (bytes != nullptr) {
                    FUZZ_REQUIRE(bytes >= data + place.fileOffset &&
                                 bytes + range.length <= data + place.fileOffset + place.fileBytes);
                }
                if (!drive.empty()) {
                    if (bytes != nullptr) {
                        std::memcpy(drive.data() + range.offset, bytes, range.length);
                    } else {
                        std::memset(drive.data() + range.offset, fill, range.length);
                    }
                }
                next = range.End();
                return true;
            });
        FUZZ_REQUIRE(decoded && next == place.drive.End());
    }
    // The records follow each other from the commits' end.
    for (const journal::RecordPlace& place : c.records) {
        FUZZ_REQUIRE(place.fileOffset == expected);
        expected += place.fileBytes;
    }
    return 0;
}
