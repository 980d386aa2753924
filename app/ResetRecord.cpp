#include "app/ResetRecord.h"

#include "platform/gpt_bytes.h"
#include "platform/little_endian.h"

#include <cstring>

namespace app {
namespace {

namespace le = platform::le;

// Offsets of the fields (see the header).
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kNameUnitsAt = 10;
constexpr std::size_t kDiskAt = 12;
constexpr std::size_t kOffsetAt = 16;
constexpr std::size_t kLengthAt = 24;
constexpr std::size_t kIdAt = 32;
constexpr std::size_t kTypeAt = 48;
constexpr std::size_t kAttributesAt = 64;
constexpr std::size_t kCrcBytes = 4;
// Offsets and lengths stay below 2^62 bytes, so that their sum cannot overflow a signed 64-bit number.
constexpr std::int64_t kMostPlace = std::int64_t(1) << 62;

void PutGuid(std::uint8_t* at, const GUID& g) {
    le::Put32(at, g.Data1);
    le::Put16(at + 4, g.Data2);
    le::Put16(at + 6, g.Data3);
    std::memcpy(at + 8, g.Data4, 8);
}

GUID GetGuid(const std::uint8_t* at) {
    GUID g{};
    g.Data1 = le::Get32(at);
    g.Data2 = le::Get16(at + 4);
    g.Data3 = le::Get16(at + 6);
    std::memcpy(g.Data4, at + 8, 8);
    return g;
}

// What the writer writes in a name: the printable ASCII of the backups' names, never a separator
// that could make it name another folder's file.
bool NameUnit(char16_t c) {
    return c >= 0x20 && c <= 0x7E && c != u'\\' && c != u'/' && c != u':';
}

bool NameOk(const std::u16string& name) {
    if (name.empty() || name.size() > kRecordMostNameUnits) {
        return false;
    }
    for (char16_t c : name) {
        if (!NameUnit(c)) {
            return false;
        }
    }
    return true;
}

bool PlaceOk(std::int64_t offset, std::int64_t length) {
    return offset > 0 && offset < kMostPlace && length > 0 && length < kMostPlace;
}

} // namespace

std::vector<std::uint8_t> EncodeResetRecord(const ResetRecord& r) {
    if (!NameOk(r.backupName) || !PlaceOk(r.offset, r.length)) {
        return {};
    }
    const std::size_t nameBytes = 2 * r.backupName.size();
    std::vector<std::uint8_t> bytes(kRecordFixedBytes + nameBytes + kCrcBytes, 0);
    std::memcpy(bytes.data(), kRecordMagic, sizeof kRecordMagic);
    le::Put16(&bytes[kVersionAt], kRecordVersion);
    le::Put16(&bytes[kNameUnitsAt], static_cast<std::uint16_t>(r.backupName.size()));
    le::Put32(&bytes[kDiskAt], r.disk);
    le::Put64(&bytes[kOffsetAt], static_cast<std::uint64_t>(r.offset));
    le::Put64(&bytes[kLengthAt], static_cast<std::uint64_t>(r.length));
    PutGuid(&bytes[kIdAt], r.id);
    PutGuid(&bytes[kTypeAt], r.type);
    le::Put64(&bytes[kAttributesAt], r.attributes);
    for (std::size_t i = 0; i < r.backupName.size(); ++i) {
        le::Put16(&bytes[kRecordFixedBytes + 2 * i], static_cast<std::uint16_t>(r.backupName[i]));
    }
    const std::size_t crcAt = kRecordFixedBytes + nameBytes;
    le::Put32(&bytes[crcAt], platform::gpt::Crc32(bytes.data(), crcAt));
    return bytes;
}

RecordProblem DecodeResetRecord(const std::uint8_t* data, std::size_t size, ResetRecord& out) {
    if (data == nullptr || size < kRecordFixedBytes + kCrcBytes) {
        return RecordProblem::kSize;
    }
    if (std::memcmp(data, kRecordMagic, sizeof kRecordMagic) != 0) {
        return RecordProblem::kMagic;
    }
    if (le::Get16(data + kVersionAt) != kRecordVersion) {
        return RecordProblem::kVersion;
    }
    const std::size_t units = le::Get16(data + kNameUnitsAt);
    const std::size_t crcAt = kRecordFixedBytes + 2 * units;
    if (size != crcAt + kCrcBytes) {
        return RecordProblem::kSize;
    }
    if (platform::gpt::Crc32(data, crcAt) != le::Get32(data + crcAt)) {
        return RecordProblem::kChecksum;
    }
    ResetRecord r;
    r.backupName.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
        r.backupName[i] = static_cast<char16_t>(le::Get16(data + kRecordFixedBytes + 2 * i));
    }
    if (!NameOk(r.backupName)) {
        return RecordProblem::kName;
    }
    const std::uint64_t offset = le::Get64(data + kOffsetAt);
    const std::uint64_t length = le::Get64(data + kLengthAt);
    if (offset >= std::uint64_t(kMostPlace) || length >= std::uint64_t(kMostPlace) ||
        !PlaceOk(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length))) {
        return RecordProblem::kPlace;
    }
    r.disk = le::Get32(data + kDiskAt);
    r.offset = static_cast<std::int64_t>(offset);
    r.length = static_cast<std::int64_t>(length);
    r.id = GetGuid(data + kIdAt);
    r.type = GetGuid(data + kTypeAt);
    r.attributes = le::Get64(data + kAttributesAt);
    out = std::move(r);
    return RecordProblem::kNone;
}

std::u16string DescribeRecordProblem(RecordProblem problem) {
    switch (problem) {
    case RecordProblem::kNone:
        return u"it reads as a record";
    case RecordProblem::kSize:
        return u"its size is not a record's";
    case RecordProblem::kMagic:
        return u"it does not begin as a record does";
    case RecordProblem::kVersion:
        return u"its version is not one this tool reads";
    case RecordProblem::kChecksum:
        return u"its checksum does not verify";
    case RecordProblem::kName:
        return u"the backup's name in it is not one the tool writes";
    case RecordProblem::kPlace:
        return u"partition 5's place in it is out of bounds";
    }
    return {};
}

} // namespace app
