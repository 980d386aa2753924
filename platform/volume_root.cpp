#include "platform/volume_root.h"

#include "platform/text.h"

namespace platform {

namespace {

constexpr std::u16string_view kPrefix = u"\\\\?\\GLOBALROOT\\Device\\Harddisk";
constexpr std::u16string_view kPartition = u"\\Partition";

// A decimal number below 10^9 at the front of text, without leading zeros; its digits are consumed.
std::optional<std::uint32_t> TakeNumber(std::u16string_view& text) {
    std::size_t n = 0;
    std::uint32_t value = 0;
    while (n < text.size() && n < 10 && text[n] >= u'0' && text[n] <= u'9') {
        value = value * 10 + static_cast<std::uint32_t>(text[n] - u'0');
        ++n;
    }
    if (n == 0 || n > 9 || (n > 1 && text[0] == u'0')) {
        return std::nullopt;
    }
    text.remove_prefix(n);
    return value;
}

bool TakePrefix(std::u16string_view& text, std::u16string_view prefix) {
    if (text.size() < prefix.size() || !EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

std::u16string PartitionVolumeRoot(std::int32_t disk, std::uint32_t partition) {
    return FormatBounded(80, u"\\\\?\\GLOBALROOT\\Device\\Harddisk%d\\Partition%u\\", {disk, partition});
}

std::optional<PartitionRef> ParsePartitionVolumeRoot(std::u16string_view root) {
    if (!TakePrefix(root, kPrefix)) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> disk = TakeNumber(root);
    if (!disk || !TakePrefix(root, kPartition)) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> partition = TakeNumber(root);
    if (!partition || *partition == 0 || root != u"\\") {
        return std::nullopt;
    }
    return PartitionRef{static_cast<std::int32_t>(*disk), *partition};
}

} // namespace platform
