// Portable text helpers shared by the logic and the backends: UTF-8/UTF-16 conversion, the
// bounded printf-style formatting that Windows code does into fixed wide buffers, and GUID text.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

std::string ToUtf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Length of a zero-terminated wide text, at most maxChars (never reads past maxChars). Inline: the
// inventory measures a text for every drive root of every partition row.
inline std::size_t BoundedLength(const char16_t* text, std::size_t maxChars) {
    std::size_t n = 0;
    while (n < maxChars && text[n] != 0) {
        ++n;
    }
    return n;
}

using FormatArg = std::variant<std::int32_t, std::uint32_t, double, std::u16string_view>;

// printf-style formatting into a buffer of bufferChars wide characters including the terminator, as
// a bounded swprintf does: the result holds at most bufferChars - 1 characters and is cut there.
// Supports %d, %u, %s, %f with an optional zero flag, width and precision (as in "%0.2f"), and %%.
// An argument of the wrong kind for its conversion prints nothing.
std::u16string FormatBounded(std::size_t bufferChars, std::u16string_view format,
                             std::initializer_list<FormatArg> args);
// The same into the caller's buffer of bufferChars characters, always terminated (unless
// bufferChars is 0); returns the length of the text. No allocation, for lookups run per row.
std::size_t FormatInto(char16_t* buffer, std::size_t bufferChars, std::u16string_view format,
                       std::initializer_list<FormatArg> args);

// What PathAddBackslashW does, with the backend's own separator, on a path in a buffer of capacity
// characters: a separator is added unless the path is empty or ends in one. Returns the end of the
// path, or null when the path is not terminated within the buffer or the separator would not fit.
char16_t* AddPathSeparator(char16_t* path, std::size_t capacity, char16_t separator);

// What PathAppendW computes: path, one separator, and more without its leading separators. Null when
// path is not terminated within capacity; the caller checks that the result fits its buffer.
std::optional<std::u16string> JoinPath(const char16_t* path, std::size_t capacity, std::u16string_view more,
                                       char16_t separator);

// The letters A to Z as a to z; every other code unit as it is.
template <typename Char> constexpr Char AsciiLower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// A device number as Windows spells it (the N of \\.\PhysicalDriveN or \Device\HarddiskN): decimal,
// without sign or leading zeros, at most nine digits; no value for anything else.
std::optional<std::int32_t> ParseDeviceNumber(std::u16string_view digits);
// Where UTF-8 text may be cut at or before byte at: at itself when a character starts there (or at
// is the end or past it), else the start of the character at falls within.
inline std::size_t Utf8CutAt(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
        --at;
    }
    return at;
}
// Text for a terminal, from wherever it came (a label read from a disk, a host name or a reason in
// another PC's document, a path a user named): what would act on the terminal instead of showing
// itself is shown escaped, so that no escape sequence clears the screen or moves the cursor and no
// text is reordered. C0 controls, DEL and bytes that are not UTF-8 become \xNN (the byte in
// hexadecimal), C1 controls, the line and paragraph separators and the bidirectional embeddings,
// overrides and isolates \uNNNN; everything else, backslashes too, is kept as it is.
std::string Printable(std::string_view text);
std::string Printable(std::u16string_view text);
// A CSV field for a spreadsheet: Printable, with a ' in front when a spreadsheet would take it for a
// formula (it starts with =, +, -, @, a tab or a carriage return, whatever else Printable escapes
// comes before: a NUL or an escape character in front hides no formula), quoted as RFC 4180 quotes
// when it holds a comma or a quote.
std::string CsvField(std::string_view text);

// The N of a physical drive's path \\.\PhysicalDriveN, its name matched without regard to letter
// case as Windows matches it; no value for any other path.
std::optional<std::int32_t> PhysicalDriveNumber(std::u16string_view path);

// Equal when the letters A to Z count as equal to a to z; every other code unit must match exactly.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The text StringFromCLSID writes: 38 characters, braces, upper-case hexadecimal, 8-4-4-4-12.
std::u16string GuidToBracedText(const GUID& guid);
// The text sfdisk, blkid and the GPT tools print: 36 characters, no braces, lower-case hexadecimal.
std::string GuidToText(const GUID& guid);
// Appends value in lower-case hexadecimal, at least `digits` digits, zeros in front.
void AppendHex(std::string& out, std::uint64_t value, int digits);

// A terminated copy of text in memory from malloc, to be released with free, as the task memory
// that StringFromCLSID hands out; null when there is no memory.
char16_t* MallocCopy(std::u16string_view text);
// Parses 8-4-4-4-12 hexadecimal text, with or without braces, in any letter case.
std::optional<GUID> GuidFromText(std::string_view text);
// Bytes as lower-case hexadecimal, two digits each, and back (digits in either case); no value for
// text of odd length or with a character that is no hexadecimal digit.
std::string BytesToHex(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> BytesFromHex(std::string_view hex);
// Byte-wise equality of two GUIDs (the SDK has its own operator== on Windows only).
bool SameGuid(const GUID& a, const GUID& b);

} // namespace platform
