#include "platform/volume_root.h"

#include "platform/text.h"

namespace platform {

namespace {

bool TakePrefix(std::u16string_view& text, std::u16string_view prefix, bool ignoreCase) {
    if (text.size() < prefix.size()) {
        return false;
    }
    const std::u16string_view head = text.substr(0, prefix.size());
    if (ignoreCase ? !EqualsIgnoringAsciiCase(head, prefix) : head != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

std::u16string PartitionLink(std::int32_t disk, std::uint32_t partition) {
    return FormatBounded(64, u"\\Device\\Harddisk%d\\Partition%u", {disk, partition});
}

std::u16string PartitionVolumeRoot(std::int32_t disk, std::uint32_t partition) {
    std::u16string root = u"\\\\?\\GLOBALROOT";
    root += PartitionLink(disk, partition);
    root += u'\\';
    return root;
}

std::optional<PartitionRef> ParsePartitionLink(std::u16string_view name, bool ignoreCase) {
    if (!TakePrefix(name, u"\\Device\\Harddisk", ignoreCase)) {
        return std::nullopt;
    }
    const std::size_t slash = name.find(u'\\');
    const std::optional<std::int32_t> disk = ParseDeviceNumber(name.substr(0, slash));
    if (!disk || slash == std::u16string_view::npos) {
        return std::nullopt;
    }
    name.remove_prefix(slash);
    if (!TakePrefix(name, u"\\Partition", ignoreCase)) {
        return std::nullopt;
    }
    const std::optional<std::int32_t> partition = ParseDeviceNumber(name);
    if (!partition) {
        return std::nullopt;
    }
    return PartitionRef{*disk, static_cast<std::uint32_t>(*partition)};
}

std::optional<PartitionRef> ParsePartitionVolumeRoot(std::u16string_view root) {
    // The link, reached through \\?\GLOBALROOT and ended by the backslash of a volume root.
    if (!TakePrefix(root, u"\\\\?\\GLOBALROOT", true) || root.empty() || root.back() != u'\\') {
        return std::nullopt;
    }
    root.remove_suffix(1);
    const std::optional<PartitionRef> partition = ParsePartitionLink(root, true);
    if (!partition || partition->partition == 0) {
        return std::nullopt;
    }
    return partition;
}

} // namespace platform
