#include "platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace platform {

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        // The bound on i + 1 comes before the read of the next unit, so a high surrogate at the
        // very end falls through to the lone-surrogate case.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // Steps over the low half, which the loop would otherwise meet again as a lone
            // surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // The lead byte holds the top 4 bits and each following byte 6 more: 0x20AC becomes E2
            // 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

// The code point of the UTF-8 sequence at text[at] in cp, and its length in bytes; 0 when the bytes
// there are no UTF-8 (a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a code point past U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, std::uint32_t& cp) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (at + len > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

} // namespace

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        std::size_t len = DecodeUtf8(text, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

namespace {

std::u16string Widen(const char* ascii) {
    std::u16string out;
    for (; *ascii; ++ascii) {
        // Goes through unsigned char so that a char above 0x7F is not sign-extended where char is
        // signed.
        out += static_cast<char16_t>(static_cast<unsigned char>(*ascii));
    }
    return out;
}

// Where formatted text goes: the first `room` characters into a caller's buffer, the rest
// dropped, as a bounded swprintf cuts its result.
class BoundedOut {
  public:
    // room counts text only. No terminator is written here, so a caller that needs one keeps a
    // place back for it.
    BoundedOut(char16_t* buffer, std::size_t room) : buffer_(buffer), room_(room) {}
    void Put(std::u16string_view text) {
        const std::size_t n = std::min(text.size(), Left());
        std::copy_n(text.data(), n, buffer_ + length_);
        length_ += n;
    }
    void Put(char16_t c) { Put(std::u16string_view(&c, 1)); }
    // ASCII only: each char becomes the same char16_t.
    void PutAscii(const char* text, const char* end) {
        const std::size_t n = std::min(static_cast<std::size_t>(end - text), Left());
        std::copy_n(text, n, buffer_ + length_);
        length_ += n;
    }
    std::size_t Length() const { return length_; }

  private:
    // Cannot wrap below zero: both writers add at most Left() characters, so length_ stays within
    // room_.
    std::size_t Left() const { return room_ - length_; }
    char16_t* buffer_;
    std::size_t room_;
    std::size_t length_ = 0;
};

// Arguments are taken strictly in order, one for each conversion except %%. An unknown conversion
// still uses up its argument and prints nothing; a conversion with no argument left prints nothing
// either. A format that ends inside a conversion drops that unfinished part.
void Format(BoundedOut& out, std::u16string_view format, std::initializer_list<FormatArg> args) {
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            // Copies the whole run up to the next % in one step; without another %, find gives
            // npos and min turns that into the end of the format.
            const std::size_t next = std::min(format.find(u'%', i), format.size());
            out.Put(format.substr(i, next - i));
            // One short of the %, because the loop's own ++i then lands on it.
            i = next - 1;
            continue;
        }
        // Collect flags, width and precision as ASCII so that snprintf can do the number work.
        std::string spec = "%";
        std::size_t j = i + 1;
        while (j < format.size() && (format[j] == u'0' || format[j] == u'-' || format[j] == u'.' ||
                                     (format[j] >= u'1' && format[j] <= u'9'))) {
            spec += static_cast<char>(format[j]);
            ++j;
        }
        if (j >= format.size()) {
            break;
        }
        char16_t conv = format[j];
        // Set before any of the branches below, so that each continue resumes after the conversion
        // letter.
        i = j;
        if (conv == u'%') {
            out.Put(u'%');
            continue;
        }
        if (arg == args.end()) {
            continue;
        }
        const FormatArg& value = *arg++;
        char buf[400];
        // Stays empty when the argument's kind does not fit the conversion, which is how such an
        // argument prints nothing.
        buf[0] = 0;
        // Plain %d and %u are by far the most common (every drive-letter lookup formats a link
        // name), and need no trip through printf.
        if (spec == "%" && (conv == u'd' || conv == u'u')) {
            char* end = buf;
            if (auto v = std::get_if<std::int32_t>(&value)) {
                // The conversion letter, not the stored type, decides the sign: an int32 of -1
                // prints as 4294967295 under %u.
                end = conv == u'd' ? std::to_chars(buf, buf + sizeof buf, *v).ptr
                                   : std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(*v)).ptr;
            } else if (auto u = std::get_if<std::uint32_t>(&value)) {
                end = conv == u'u' ? std::to_chars(buf, buf + sizeof buf, *u).ptr
                                   : std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(*u)).ptr;
            }
            out.PutAscii(buf, end);
            continue;
        }
        if (conv == u'd') {
            if (auto v = std::get_if<std::int32_t>(&value)) {
                std::snprintf(buf, sizeof buf, (spec + "d").c_str(), static_cast<int>(*v));
            } else if (auto u = std::get_if<std::uint32_t>(&value)) {
                std::snprintf(buf, sizeof buf, (spec + "d").c_str(), static_cast<int>(*u));
            }
        } else if (conv == u'u') {
            if (auto u = std::get_if<std::uint32_t>(&value)) {
                std::snprintf(buf, sizeof buf, (spec + "u").c_str(), static_cast<unsigned>(*u));
            } else if (auto v = std::get_if<std::int32_t>(&value)) {
                std::snprintf(buf, sizeof buf, (spec + "u").c_str(), static_cast<unsigned>(*v));
            }
        } else if (conv == u'f') {
            if (auto d = std::get_if<double>(&value)) {
                // The largest double takes 309 digits, a point and 6 decimals, so a plain %f fits
                // in buf. A wider result from a large width or precision is cut by snprintf at 399
                // characters.
                std::snprintf(buf, sizeof buf, (spec + "f").c_str(), *d);
            }
        } else if (conv == u's') {
            if (auto s = std::get_if<std::u16string_view>(&value)) {
                // Text goes straight to the output, so its length is limited by the caller's room
                // and not by buf.
                out.Put(*s);
            }
            continue;
        }
        out.PutAscii(buf, buf + std::strlen(buf));
    }
}

} // namespace

std::size_t FormatInto(char16_t* buffer, std::size_t bufferChars, std::u16string_view format,
                       std::initializer_list<FormatArg> args) {
    if (buffer == nullptr || bufferChars == 0) {
        return 0;
    }
    // One place is held back for the terminator, so the index written after Format is in range
    // even when the text was cut.
    BoundedOut out(buffer, bufferChars - 1);
    Format(out, format, args);
    buffer[out.Length()] = 0;
    return out.Length();
}

// bufferChars includes the terminator although the returned string needs none, so the cut falls
// where a C buffer would have it: a limit of 4 turns "abcdef" into "abc".
std::u16string FormatBounded(std::size_t bufferChars, std::u16string_view format,
                             std::initializer_list<FormatArg> args) {
    if (bufferChars == 0) {
        return {};
    }
    // Texts are short and the limit may be large: format on the stack, and only a text that fills
    // it is formatted again into a buffer of the full size.
    char16_t small[512];
    if (bufferChars <= std::size(small)) {
        BoundedOut writer(small, bufferChars - 1);
        Format(writer, format, args);
        return std::u16string(small, writer.Length());
    }
    // Uses all 512 places, since no terminator is stored. The limit is above 512 here, so a result
    // shorter than 512 was cut by neither bound. Exactly 512 may be a complete text or a cut one,
    // and only formatting again can tell.
    BoundedOut first(small, std::size(small));
    Format(first, format, args);
    if (first.Length() < std::size(small)) {
        return std::u16string(small, first.Length());
    }
    std::u16string out(bufferChars - 1, u'\0');
    BoundedOut writer(out.data(), out.size());
    Format(writer, format, args);
    out.resize(writer.Length());
    return out;
}

char16_t* AddPathSeparator(char16_t* path, std::size_t capacity, char16_t separator) {
    std::size_t n = BoundedLength(path, capacity);
    // BoundedLength reaches capacity only when it found no terminator.
    if (n == capacity) {
        return nullptr;
    }
    if (n > 0 && path[n - 1] != separator) {
        // Two places are needed, for the separator and the terminator. With a capacity of 4, "ab"
        // grows to fill the buffer exactly, while "abc" gives null and is left unchanged.
        if (n + 1 >= capacity) {
            return nullptr;
        }
        path[n++] = separator;
        path[n] = 0;
    }
    return path + n;
}

// Examples with a backslash: "C:\dir" and "\name" give "C:\dir\name", "C:\" and "name" give
// "C:\name", and an empty path gives "name" alone.
std::optional<std::u16string> JoinPath(const char16_t* path, std::size_t capacity, std::u16string_view more,
                                       char16_t separator) {
    std::size_t n = BoundedLength(path, capacity);
    if (n == capacity) {
        return std::nullopt;
    }
    std::u16string joined(path, n);
    while (!more.empty() && more.front() == separator) {
        more.remove_prefix(1); // "\name" is appended as "name"
    }
    // Tested after the stripping, so a text made of separators alone counts as empty and leaves
    // path as it was.
    if (!joined.empty() && joined.back() != separator && !more.empty()) {
        joined += separator;
    }
    joined += more;
    return joined;
}

namespace {

template <typename Char> bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    // Must come first: the loop indexes b by the length of a.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    return EqualsFolded(a, b);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return EqualsFolded(a, b);
}

std::u16string GuidToBracedText(const GUID& g) {
    // Room for 38 characters and the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return Widen(buf);
}

// Written by hand rather than with snprintf: the lister writes up to three GUIDs and a 64-bit field
// on each of thousands of rows, and parsing the format string each time was a tenth of its time.
void AppendHex(std::string& out, std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Counts the digits value really needs, at least one so that zero prints as "0". The bound of
    // 16 keeps the shift below 64, where it would be undefined. For 0x1a3 with digits at 2, needed
    // is 3 and the text is "1a3": digits pads but does not cut.
    int needed = 1;
    while (needed < 16 && (value >> (4 * needed)) != 0) {
        ++needed;
    }
    for (int shift = 4 * (std::max(digits, needed) - 1); shift >= 0; shift -= 4) {
        // Asking for more than 16 digits makes shift reach 64 or more; those places are plain
        // zeros and must not be shifted for.
        out += shift < 64 ? kDigits[(value >> shift) & 0xF] : '0';
    }
}

std::string GuidToText(const GUID& g) {
    std::string text;
    text.reserve(36);
    AppendHex(text, static_cast<std::uint32_t>(g.Data1), 8);
    text += '-';
    AppendHex(text, g.Data2, 4);
    text += '-';
    AppendHex(text, g.Data3, 4);
    text += '-';
    for (std::size_t i = 0; i < 8; ++i) {
        // The fourth group is the first two bytes of Data4; the other six form the last group.
        if (i == 2) {
            text += '-';
        }
        AppendHex(text, g.Data4[i], 2);
    }
    return text;
}

char16_t* MallocCopy(std::u16string_view text) {
    // The extra unit is for the terminator. The size is in bytes, hence the factor.
    auto* buffer = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (buffer != nullptr) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
    }
    return buffer;
}

namespace {

// Value of each hex digit, 0xFF for every other byte: the disk backends parse two GUIDs for every
// partition of a machine.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> table{};
    // Real digits use the low 4 bits alone, so any high bit in the OR of several entries shows
    // that one of them was no digit.
    table.fill(0xFF);
    for (int c = 0; c < 10; ++c) {
        table['0' + c] = static_cast<std::uint8_t>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = table['A' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}();

} // namespace

std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Empty text is valid and gives an empty vector, which is different from no value.
std::optional<std::vector<std::uint8_t>> BytesFromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t high = kHexValue[static_cast<unsigned char>(hex[2 * i])];
        const std::uint8_t low = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
        // One test for both digits: "4G" gives 0x04 | 0xFF = 0xFF, and the high bits refuse it.
        if (((high | low) & 0xF0u) != 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::optional<GUID> GuidFromText(std::string_view text) {
    // Braces are removed only as a pair. With one of them missing, the length is no longer 36 or
    // 38 and the next test refuses the text.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    // The length is tested first, which keeps every fixed index below within the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    // Where each of the 16 bytes starts in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
    static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::uint8_t bytes[16];
    // Collects the high bits of all 32 digits for a single test after the loop. Until then bytes
    // may hold meaningless values, which are dropped on failure.
    unsigned bad = 0;
    for (int k = 0; k < 16; ++k) {
        const std::uint8_t high = kHexValue[static_cast<unsigned char>(text[kAt[k]])];
        const std::uint8_t low = kHexValue[static_cast<unsigned char>(text[kAt[k] + 1])];
        bad |= (high | low) & 0xF0u;
        bytes[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (bad != 0) {
        return std::nullopt;
    }
    GUID g{};
    // The first three fields are written as numbers, highest digit first, so they are built by
    // shifts and do not depend on the machine's byte order: "00112233" becomes 0x00112233. Data4
    // is a plain row of bytes and is copied in text order.
    g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

std::optional<std::int32_t> ParseDeviceNumber(std::u16string_view digits) {
    // Nine digits reach at most 999999999, below the int32 limit of 2147483647, so the sum cannot
    // overflow. "0" passes, but "01" is refused, so each number has one spelling.
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == u'0')) {
        return std::nullopt;
    }
    std::int32_t n = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        n = n * 10 + (c - u'0');
    }
    return n;
}

namespace {

// Code points that act on a terminal or on how the text around them is shown instead of showing
// themselves: the C0 controls and DEL, the C1 controls (CSI among them), the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates, which reorder what follows.
bool ActsOnTheTerminal(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Each piece of text in order, a whole UTF-8 sequence with its code point or a byte that is no UTF-8
// (invalid, its code point not set).
template <typename Visit> void ForEachPiece(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = DecodeUtf8(text, i, cp);
        visit(text.substr(i, len == 0 ? 1 : len), len == 0, cp);
        i += len == 0 ? 1 : len;
    }
}

} // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachPiece(text, [&](std::string_view piece, bool invalid, std::uint32_t cp) {
        if (invalid || (ActsOnTheTerminal(cp) && cp < 0x80)) {
            out += "\\x"; // the byte as it is: no UTF-8, or a C0 control or DEL
            AppendHex(out, static_cast<unsigned char>(piece[0]), 2);
        } else if (ActsOnTheTerminal(cp)) {
            out += "\\u";
            AppendHex(out, cp, 4);
        } else {
            out += piece;
        }
    });
    return out;
}

std::string Printable(std::u16string_view text) {
    return Printable(ToUtf8(text));
}

std::string CsvField(std::string_view text) {
    // A spreadsheet takes a field that starts with one of these for a formula, and may drop control
    // characters in front of it: they are looked past (a NUL as much as any), and such a field gets
    // a ' in front, which keeps it text.
    constexpr std::string_view kFormulaStarts = "=+-@\t\r";
    bool formula = false;
    bool decided = false;
    ForEachPiece(text, [&](std::string_view, bool invalid, std::uint32_t cp) {
        if (decided) {
            return;
        }
        if (!invalid && cp < 0x80 && kFormulaStarts.find(static_cast<char>(cp)) != std::string_view::npos) {
            formula = decided = true;
        } else if (!invalid && !ActsOnTheTerminal(cp)) {
            decided = true;
        }
    });
    std::string field = (formula ? "'" : "") + Printable(text);
    // Quoted as RFC 4180 quotes; line breaks are escaped by now, so a line is one record.
    if (field.find_first_of(",\"") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (char c : field) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::optional<std::int32_t> PhysicalDriveNumber(std::u16string_view path) {
    constexpr std::u16string_view prefix = u"\\\\.\\PhysicalDrive";
    // The length test keeps the comparison to a full prefix. What follows must be digits to the
    // end, so the bare prefix, or a path with a trailing backslash, gives no value.
    if (path.size() < prefix.size() || !EqualsIgnoringAsciiCase(path.substr(0, prefix.size()), prefix)) {
        return std::nullopt;
    }
    return ParseDeviceNumber(path.substr(prefix.size()));
}

bool SameGuid(const GUID& a, const GUID& b) {
    // Comparing raw memory works because a GUID's fields, 4 + 2 + 2 + 8 bytes, leave no padding
    // between them.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

} // namespace platform
