#include "tools/list/FactNames.h"

#include "platform/disk_facts.h"
#include "platform/partition_types.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace lister {

using platform::GuidToText;

const char* StyleName(std::int32_t style) {
    switch (style) {
    case PARTITION_STYLE_MBR:
        return "MBR";
    case PARTITION_STYLE_GPT:
        return "GPT";
    case PARTITION_STYLE_RAW:
        return "RAW";
    default:
        return "unknown";
    }
}

const char* DeviceTypeName(std::int32_t type) {
    static const char* const names[] = {"unknown", "no root", "removable", "fixed disk",
                                        "remote",  "CD-ROM",  "RAM disk",  "fixed disk on USB"};
    return type >= 0 && type < 8 ? names[type] : "unknown";
}

const char* BusName(std::int32_t bus) {
    static const char* const names[] = {"unknown",
                                        "SCSI",
                                        "ATAPI",
                                        "ATA",
                                        "1394",
                                        "SSA",
                                        "Fibre Channel",
                                        "USB",
                                        "RAID",
                                        "iSCSI",
                                        "SAS",
                                        "SATA",
                                        "SD",
                                        "MMC",
                                        "virtual",
                                        "file-backed virtual",
                                        "Storage Spaces",
                                        "NVMe",
                                        "SCM",
                                        "UFS",
                                        "NVMe over Fabrics"};
    return bus >= 0 && bus < static_cast<std::int32_t>(std::size(names)) ? names[bus] : "unknown";
}

std::string Hex(std::uint64_t value, int digits) {
    std::string text = "0x";
    platform::AppendHex(text, value, digits);
    return text;
}

std::string Letter(const PartitionEntry& row) {
    if (!row.driveLetter.empty() && row.driveLetter[0] >= u'A' && row.driveLetter[0] <= u'Z') {
        return std::string(1, static_cast<char>(row.driveLetter[0]));
    }
    return {};
}

std::string Identifier(std::int32_t style, const std::u16string& diskId) {
    const std::string text = platform::ToUtf8(diskId);
    if (style == PARTITION_STYLE_GPT) {
        const std::optional<GUID> guid = platform::GuidFromText(text);
        return guid ? GuidToText(*guid) : std::string();
    }
    if (style == PARTITION_STYLE_MBR && !text.empty()) {
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (end != nullptr && *end == 0) {
            return Hex(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 8);
        }
    }
    return {};
}

std::string TypeText(std::int32_t style, const PARTITION_INFORMATION_EX& info) {
    return style == PARTITION_STYLE_GPT ? GuidToText(info.Gpt.PartitionType) : Hex(info.Mbr.PartitionType, 2);
}

std::string TypeName(std::int32_t style, const PARTITION_INFORMATION_EX& info) {
    const platform::PartitionType* type = style == PARTITION_STYLE_GPT
                                              ? platform::FindGptType(info.Gpt.PartitionType)
                                              : platform::FindMbrType(info.Mbr.PartitionType);
    return type != nullptr ? type->name : TypeText(style, info);
}

std::vector<std::string> AttributeNames(std::uint64_t attributes) {
    struct Named {
        std::uint64_t bit;
        const char* name;
    };
    static const Named named[] = {
        {platform::kGptAttributeRequired, "required"},
        {platform::kGptAttributeNoBlockIo, "no block I/O protocol"},
        {platform::kGptAttributeLegacyBoot, "legacy BIOS bootable"},
        {platform::kGptAttributeReadOnly, "read-only"},
        {platform::kGptAttributeShadowCopy, "shadow copy"},
        {platform::kGptAttributeHidden, "hidden"},
        {platform::kGptAttributeNoDriveLetter, "no drive letter"},
    };
    std::vector<std::string> names;
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t mask = 1ull << bit;
        if ((attributes & mask) == 0) {
            continue;
        }
        const auto known =
            std::find_if(std::begin(named), std::end(named), [&](const Named& n) { return n.bit == mask; });
        names.push_back(known != std::end(named) ? known->name : "bit " + std::to_string(bit));
    }
    return names;
}

} // namespace lister
