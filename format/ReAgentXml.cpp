/*
 * Turns the bytes of a ReAgent.xml into a ReAgent value: its Windows RE location and its install
 * state. Parse hands the text to a Reader, whose single cursor moves only forward. Read first vets
 * the whole text for size, encoding and NUL bytes, then takes one tag at a time, matches end tags
 * against a stack of open elements and passes each start tag to Take, which picks out what is
 * wanted. Only the small part of XML such a file needs is accepted, so text content, CDATA,
 * DOCTYPE and processing instructions are refused. The first failure ends the parse, and its
 * reason travels up through the results unchanged.
 */
#include "format/ReAgentXml.h"

#include <vector>

namespace format::reagent {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// ASCII only, narrower than XML allows: a name with any other letter stops at that letter, and the
// tag is then refused.
bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}
bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Whether text is UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length. A continuation byte (0x80 to 0xBF) or
        // anything from 0xF8 up gives 0 and is refused, and the size test below keeps the inner
        // loop from reading past the end.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || text.size() - i < n) {
            return false;
        }
        // The mask strips the length bits from the lead byte. For E2 82 AC, n is 3 and the mask
        // 0x0F, so cp goes 0x2, 0x82, 0x20AC.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3F);
        }
        // The least code point that needs n bytes, indexed by n. C0 80 decodes to 0, below
        // kLeast[2], so it is refused as overlong.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which Value checks before calling.
// 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct Attribute {
    std::string name;
    std::string value;
};

// One tag as written, start or end. ReadTag never sets both flags and gives a closing tag no
// attributes.
struct Tag {
    std::string name;
    std::vector<Attribute> attributes;
    bool closing = false;     // </name>
    bool selfClosing = false; // <name/>
};

// A cursor over the text, good for one Read. The text is only viewed, so it must outlive the
// Reader. The parsing methods start at at_ and leave it just past what they took; after a failure
// the position serves only the message.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    base::Result<ReAgent> Read();

  private:
    // Near the end substr yields fewer characters, so the comparison is false rather than out of
    // bounds. It needs at_ <= text_.size(), because substr throws past that; each step that moves
    // at_ keeps to it.
    bool At(std::string_view s) const { return text_.substr(at_, s.size()) == s; }
    void SkipSpace() {
        while (at_ < text_.size() && IsSpace(text_[at_])) {
            ++at_;
        }
    }
    std::string Where() const { return " at byte " + std::to_string(at_); }
    base::Result<std::string> Name();
    base::Result<std::string> Value();
    // name="value", white space allowed around the '='.
    base::Result<Attribute> ReadAttribute();
    base::Result<void> Declaration();
    base::Result<void> Comment();
    base::Result<Tag> ReadTag();
    base::Result<void> Take(const Tag& tag, std::size_t depth, ReAgent& out);

    std::string_view text_;
    std::size_t at_ = 0;
};

base::Result<std::string> Reader::Name() {
    const std::size_t from = at_;
    if (at_ >= text_.size() || !IsNameStart(text_[at_])) {
        return base::Fail("a name was expected" + Where());
    }
    while (at_ < text_.size() && IsNameChar(text_[at_])) {
        // Tested before the step, so a name of exactly kMostNameChars passes and one more
        // character fails.
        if (at_ - from == kMostNameChars) {
            return base::Fail("a name longer than " + std::to_string(kMostNameChars) + " characters" +
                              Where());
        }
        ++at_;
    }
    return std::string(text_.substr(from, at_ - from));
}

// A quoted attribute value, its references decoded.
base::Result<std::string> Reader::Value() {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
        return base::Fail("an attribute's value is not quoted" + Where());
    }
    const char quote = text_[at_++];
    std::string value;
    for (;;) {
        if (at_ >= text_.size()) {
            return base::Fail("an attribute's value does not end");
        }
        const char c = text_[at_];
        if (c == quote) {
            ++at_;
            return value;
        }
        // Only a raw '<' is refused; one written as &lt; is decoded below and kept.
        if (c == '<') {
            return base::Fail("a '<' in an attribute's value" + Where());
        }
        if (c != '&') {
            value += c;
            ++at_;
            continue;
        }
        const std::size_t end = text_.find(';', at_);
        // At most 9 characters may stand between '&' and ';', enough for the longest usual form,
        // #x10FFFF, which has 8. A stray '&' therefore cannot pair with a ';' far away.
        if (end == std::string_view::npos || end - at_ > 10) {
            return base::Fail("a reference that does not end" + Where());
        }
        const std::string_view ref = text_.substr(at_ + 1, end - at_ - 1);
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool named = false;
        for (const auto& [name, ch] : kNamed) {
            if (ref == name) {
                value += ch;
                named = true;
            }
        }
        if (!named) {
            // A bare "#x" is not taken as hexadecimal, so its 'x' is refused below as a malformed
            // digit. Only a lower-case 'x' marks hexadecimal.
            const bool hex = ref.size() > 2 && ref[0] == '#' && ref[1] == 'x';
            if (ref.size() < 2 || ref[0] != '#' || (hex && ref.size() < 3)) {
                return base::Fail("a reference to an entity this reader does not know" + Where());
            }
            std::uint32_t cp = 0;
            for (const char d : ref.substr(hex ? 2 : 1)) {
                const int digit = d >= '0' && d <= '9'          ? d - '0'
                                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                                : -1;
                if (digit < 0) {
                    return base::Fail("a malformed character reference" + Where());
                }
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                // Checked after each digit, so cp is at most 0x10FFFF before the next
                // multiplication and cannot overflow 32 bits, even at 16 times that.
                if (cp > 0x10FFFF) {
                    return base::Fail("a character reference past U+10FFFF" + Where());
                }
            }
            // Read refuses raw NUL bytes and encoded surrogates before parsing; this keeps
            // references from bringing them back into a value.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return base::Fail("a character reference to no character" + Where());
            }
            AppendUtf8(value, cp);
        }
        at_ = end + 1;
    }
}

base::Result<Attribute> Reader::ReadAttribute() {
    base::Result<std::string> name = Name();
    if (!name) {
        return name.Reason();
    }
    SkipSpace();
    if (!At("=")) {
        return base::Fail("an attribute without a value" + Where());
    }
    ++at_;
    SkipSpace();
    base::Result<std::string> value = Value();
    if (!value) {
        return value.Reason();
    }
    return Attribute{std::move(*name), std::move(*value)};
}

// <?xml version="1.0" encoding="utf-8" standalone="yes"?>: only UTF-8 is read.
base::Result<void> Reader::Declaration() {
    // Skips "<?xml". Read has already seen white space after it, so the first attribute starts
    // cleanly.
    at_ += 5;
    for (;;) {
        SkipSpace();
        if (At("?>")) {
            at_ += 2;
            return {};
        }
        base::Result<Attribute> a = ReadAttribute();
        if (!a) {
            return a.Reason();
        }
        // Other attributes are parsed but not judged, and a declaration without an encoding
        // passes. The name is compared without regard to ASCII case, so "UTF-8" and "utf-8" are
        // both accepted.
        if (a->name == "encoding") {
            std::string lower;
            for (const char c : a->value) {
                lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (lower != "utf-8") {
                return base::Fail("an encoding other than UTF-8 (" + a->value + ")");
            }
        }
    }
}

base::Result<void> Reader::Comment() {
    // The search starts after the opening "<!--", so the dashes of "<!-->" cannot also serve as
    // its end.
    const std::size_t end = text_.find("-->", at_ + 4);
    if (end == std::string_view::npos) {
        return base::Fail("a comment that does not end" + Where());
    }
    at_ = end + 3;
    return {};
}

base::Result<Tag> Reader::ReadTag() {
    Tag tag;
    ++at_; // '<'
    if (At("/")) {
        tag.closing = true;
        ++at_;
    }
    base::Result<std::string> name = Name();
    if (!name) {
        return name.Reason();
    }
    tag.name = std::move(*name);
    for (;;) {
        const std::size_t before = at_;
        SkipSpace();
        if (At(">")) {
            ++at_;
            return tag;
        }
        // Not for a closing tag: </a/> falls through to the malformed case.
        if (At("/>") && !tag.closing) {
            tag.selfClosing = true;
            at_ += 2;
            return tag;
        }
        // If SkipSpace did not move, no white space separates this attribute from what precedes
        // it, so a="1"b="2" is refused at b. A closing tag may have trailing space but no
        // attributes.
        if (tag.closing || at_ == before) {
            return base::Fail("a malformed tag" + Where());
        }
        base::Result<Attribute> a = ReadAttribute();
        if (!a) {
            return a.Reason();
        }
        // Names must be unique in a tag because Find returns the first match and would silently
        // hide a second value.
        for (const Attribute& other : tag.attributes) {
            if (other.name == a->name) {
                return base::Fail("the attribute " + a->name + " twice in one tag");
            }
        }
        tag.attributes.push_back(std::move(*a));
    }
}

// The pointer leads into the tag and holds only while the tag lives unchanged; null means the
// attribute is absent, while an empty value gives a pointer to an empty string.
const std::string* Find(const Tag& tag, std::string_view name) {
    for (const Attribute& a : tag.attributes) {
        if (a.name == name) {
            return &a.value;
        }
    }
    return nullptr;
}

base::Result<std::uint64_t> Number(const Tag& tag, const char* name) {
    const std::string* text = Find(tag, name);
    if (text == nullptr) {
        return base::Fail(tag.name + " has no " + name);
    }
    // UINT64_MAX has 20 digits, so longer text is refused at once, leading zeros included.
    if (text->empty() || text->size() > 20) {
        return base::Fail(tag.name + "'s " + name + " is not a number");
    }
    std::uint64_t n = 0;
    for (const char c : *text) {
        // Tests for overflow before n grows. After 1844674407370955161 a final 5 gives exactly
        // UINT64_MAX and passes; for a 6 the bound drops to 1844674407370955160, so it fails.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
            return base::Fail(tag.name + "'s " + name + " is not a number of 64 bits");
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

int HexDigit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// {01234567-89ab-cdef-0123-456789abcdef}, as Windows writes a GUID.
std::optional<Guid> ParseGuid(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return std::nullopt;
    }
    const std::string_view body = text.substr(1, 36);
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < body.size();) {
        // The dashes' places within the 36 characters between the braces. The digit groups between
        // them have even lengths, so a pair never straddles a dash and body[i + 1] stays inside;
        // together they fill exactly 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        const int hi = HexDigit(body[i]);
        const int lo = HexDigit(body[i + 1]);
        if (hi < 0 || lo < 0 || n == 16) {
            return std::nullopt;
        }
        bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    Guid g;
    // The first three fields are built from the digits in written order, whatever the machine's
    // byte order: {01234567-89ab-...} gives data1 0x01234567 and data2 0x89ab. The last 8 bytes
    // are copied as they stand.
    g.data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
              bytes[3];
    g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    g.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (std::size_t i = 0; i < 8; ++i) {
        g.data4[i] = bytes[8 + i];
    }
    return g;
}

// What an element directly inside the root says, for the elements this reader looks at.
base::Result<void> Reader::Take(const Tag& tag, std::size_t depth, ReAgent& out) {
    // The root has depth 1, so its direct children have depth 2. An element of the same name
    // nested deeper is ignored, not refused.
    if (depth != 2) {
        return {};
    }
    if (tag.name == "WinreLocation") {
        if (out.location) {
            return base::Fail("two WinreLocation elements");
        }
        WinreLocation location;
        const std::string* path = Find(tag, "path");
        if (path == nullptr) {
            return base::Fail("WinreLocation has no path");
        }
        location.path = *path;
        const base::Result<std::uint64_t> id = Number(tag, "id");
        const base::Result<std::uint64_t> offset = Number(tag, "offset");
        if (!id || !offset) {
            return !id ? id.Reason() : offset.Reason();
        }
        location.id = *id;
        location.offset = *offset;
        // The guid may be absent, but one that is present must parse.
        if (const std::string* guid = Find(tag, "guid")) {
            location.guid = ParseGuid(*guid);
            if (!location.guid) {
                return base::Fail("WinreLocation's guid is not a GUID in braces");
            }
        }
        // Stored only once every attribute has passed, so out never holds a half-filled location.
        out.location = std::move(location);
    } else if (tag.name == "InstallState") {
        const base::Result<std::uint64_t> state = Number(tag, "state");
        if (!state) {
            return state.Reason();
        }
        out.installState = *state;
    }
    return {};
}

base::Result<ReAgent> Reader::Read() {
    // Comes first, so the scans of the whole text below have bounded work.
    if (text_.size() > kMostBytes) {
        return base::Fail("larger than " + std::to_string(kMostBytes) + " bytes");
    }
    // Such text would fail the checks below anyway; testing for its byte order mark first gives a
    // reason that names the real cause.
    if (text_.substr(0, 2) == "\xff\xfe" || text_.substr(0, 2) == "\xfe\xff") {
        return base::Fail("UTF-16, which this reader does not read");
    }
    if (text_.find('\0') != std::string_view::npos) {
        return base::Fail("a NUL byte in it");
    }
    if (!IsUtf8(text_)) {
        return base::Fail("not UTF-8");
    }
    if (At("\xef\xbb\xbf")) {
        at_ = 3;
    }
    // The declaration counts only at the very start, after an optional byte order mark. The white
    // space test keeps a target such as <?xml-stylesheet from passing as one; it is refused in the
    // loop as a processing instruction.
    if (At("<?xml") && at_ + 5 < text_.size() && IsSpace(text_[at_ + 5])) {
        if (base::Result<void> d = Declaration(); !d) {
            return d.Reason();
        }
    }
    ReAgent out;
    // Names of the elements not yet closed, outermost first. Its size plus one is the depth of the
    // next start tag.
    std::vector<std::string> open;
    bool rootSeen = false;
    std::size_t elements = 0;
    for (;;) {
        SkipSpace();
        if (at_ >= text_.size()) {
            break;
        }
        // Must precede the "<!" test below, which would otherwise refuse comments too.
        if (At("<!--")) {
            if (base::Result<void> c = Comment(); !c) {
                return c.Reason();
            }
            continue;
        }
        if (At("<!") || At("<?")) {
            return base::Fail(
                std::string(At("<?") ? "a processing instruction" : "a DOCTYPE or CDATA section") +
                ", which ReAgent.xml does not hold" + Where());
        }
        if (!At("<")) {
            return base::Fail("text between elements, which ReAgent.xml does not hold" + Where());
        }
        base::Result<Tag> tag = ReadTag();
        if (!tag) {
            return tag.Reason();
        }
        if (tag->closing) {
            if (open.empty() || open.back() != tag->name) {
                return base::Fail("the end tag " + tag->name + " closes no element of its name");
            }
            open.pop_back();
            continue;
        }
        // With nothing open, a start tag is a root. rootSeen outlasts the root's end, so a second
        // one is refused even after the first has closed.
        if (open.empty()) {
            if (rootSeen) {
                return base::Fail("a second root element " + tag->name);
            }
            if (tag->name != "WindowsRE") {
                return base::Fail("its root element is " + tag->name + ", not WindowsRE");
            }
            rootSeen = true;
        }
        if (++elements > kMostElements) {
            return base::Fail("more than " + std::to_string(kMostElements) + " elements");
        }
        if (open.size() + 1 > kMostDepth) {
            return base::Fail("elements nested more than " + std::to_string(kMostDepth) + " deep");
        }
        if (base::Result<void> taken = Take(*tag, open.size() + 1, out); !taken) {
            return taken.Reason();
        }
        // A self-closing element has no end tag to pop it, so it never goes on the stack.
        if (!tag->selfClosing) {
            open.push_back(tag->name);
        }
    }
    if (!rootSeen) {
        return base::Fail("no WindowsRE element");
    }
    if (!open.empty()) {
        return base::Fail("the element " + open.back() + " does not end");
    }
    return out;
}

} // namespace

base::Result<ReAgent> Parse(std::string_view text) {
    return Reader(text).Read();
}

} // namespace format::reagent
