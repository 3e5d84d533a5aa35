/*
 * A small XML reader and writer with no outside library. Text is escaped and unescaped through
 * lookup tables built from one list of reserved characters, with 16-byte block scans. Nodes keep
 * their value in escaped form and decode it on read, using the document's declared charset for
 * 8-bit bytes. Writing goes down the tree from TXMLSimpleDocument::GetXML, and each node moves the
 * document's shared IndentText through Indent. The parser splits its text into line spans once,
 * and NextToken walks them by Line and a 1-based Column. ParseContent calls itself once per
 * nesting level to build the tree, and Parse then reads the declared encoding into UTF8 or
 * Charset.
 */
#include "foundation/xml_simple.h"
#include "foundation/text_excerpt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "platform/encoding.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

// The seven characters escaped on write. CR and LF become numeric references, so a value's line
// breaks are written as references rather than as raw breaks. The tables below are built from this
// list at compile time, so a new row reaches all of them.
constexpr TXMLReservedSymbolsRec kReservedSymbols[7] = {
    {'&', "&amp;"}, {'\'', "&apos;"}, {'>', "&gt;"}, {'<', "&lt;"},
    {'"', "&quot;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"},
};

// One look-up per character: the entity of a reserved character, null for the others.
constexpr std::array<const TXMLReservedSymbolsRec*, 256> kEntityOf = [] {
    // Value-initialised, so every byte that is not reserved maps to null.
    std::array<const TXMLReservedSymbolsRec*, 256> entities{};
    for (const auto& row : kReservedSymbols)
        entities[static_cast<unsigned char>(row.Symbol)] = &row;
    return entities;
}();

// The length check guards the switch in WriteXMLEscaped, whose default branch copies six bytes.
// "&gt;" is 4 bytes, "&amp;" is 5 and "&quot;" is 6, and an entity of 7 bytes would be cut short
// there.
static_assert([] {
    for (const auto& row : kReservedSymbols)
        if (row.Entity.size() < 4 || row.Entity.size() > 6)
            return false;
    return true;
}(), "WriteXMLEscaped copies entities of four to six bytes");

// Bytes a character's escaping adds: its entity's length less one, 0 for the others.
constexpr std::array<std::uint8_t, 256> kEscapeGrowth = [] {
    // For example, '&' becomes "&amp;": five bytes in place of one, so its growth is 4.
    std::array<std::uint8_t, 256> growth{};
    for (const auto& row : kReservedSymbols)
        growth[static_cast<unsigned char>(row.Symbol)] =
            static_cast<std::uint8_t>(row.Entity.size() - 1);
    return growth;
}();

} // namespace

// The exported copy keeps the same order as kReservedSymbols.
const TXMLReservedSymbolsRec XMLReservedSymbols[7] = {
    kReservedSymbols[0], kReservedSymbols[1], kReservedSymbols[2], kReservedSymbols[3],
    kReservedSymbols[4], kReservedSymbols[5], kReservedSymbols[6],
};

namespace {

// NUL counts as a blank here, so HasMoreInput skips a NUL byte and a NUL ends a word.
bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }
// Each of these characters is a one-character token of kind 0 in NextToken.
bool IsXMLDelimiter(char c) {
    return c == '<' || c == '>' || c == '!' || c == '?' || c == '/' || c == '=';
}
/// Characters that end a word: blanks and delimiters, one look-up each.
const std::array<bool, 256> WordEnds = [] {
    std::array<bool, 256> table{};
    // Filled at static initialisation for all 256 byte values, so NextToken needs one look-up per
    // byte to find a word's end.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        table[static_cast<std::size_t>(i)] = IsXMLSpace(c) || IsXMLDelimiter(c);
    }
    return table;
}();
bool IsXMLQuote(char c) { return c == '\'' || c == '"'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII only: a reference name that starts with a digit or a non-ASCII byte is not seen as a
// reference by ReferenceLength.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

/// SameText without the call: names are compared by length first, then ignoring ASCII case.
inline bool SameAsciiText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i], y = b[i];
        // Bytes that differ must differ only in bit 0x20 and fold to a letter. 'A' (0x41) and 'a'
        // (0x61) both fold to 0x61 and match. '@' (0x40) and '`' (0x60) fold to 0x60, which is not
        // a letter, so they do not match. Non-ASCII bytes must be equal.
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return true;
}

/// True when `name` equals the node's qualified name ignoring ASCII case.
bool SameQualifiedName(std::string_view name, const TXMLBaseTag& node) {
    // An unprefixed node is compared by local name only, so "x:item" never matches it: the lengths
    // differ.
    if (node.Prefix.empty()) return SameAsciiText(name, node.LocalName);
    const std::size_t p = node.Prefix.size();
    // With Prefix "xsi" and LocalName "type", the name must be 8 bytes long with ':' at index 3,
    // and each side is compared ignoring case.
    return name.size() == p + 1 + node.LocalName.size() && name[p] == ':' &&
           SameAsciiText(name.substr(0, p), node.Prefix) &&
           SameAsciiText(name.substr(p + 1), node.LocalName);
}


// A hexadecimal digit's value, -1 for other bytes.
constexpr std::array<std::int8_t, 256> kHexDigitValue = [] {
    std::array<std::int8_t, 256> values{};
    // Every byte starts at -1, so only the 22 digit characters set below have a value.
    for (auto& v : values)
        v = -1;
    for (int d = 0; d < 10; ++d)
        values[static_cast<std::size_t>('0' + d)] = static_cast<std::int8_t>(d);
    for (int d = 0; d < 6; ++d) {
        values[static_cast<std::size_t>('a' + d)] = static_cast<std::int8_t>(10 + d);
        values[static_cast<std::size_t>('A' + d)] = static_cast<std::int8_t>(10 + d);
    }
    return values;
}();

/// Length of a numeric character reference at `pos` ("&#65;", "&#x41;") and its code point;
/// 0 when there is none or it names no character. Values decode references with it, so each
/// digit costs a table look-up.
inline std::size_t NumericReference(std::string_view s, std::size_t pos, std::uint32_t& cp) {
    // i indexes the first byte after "&#". The i > size test comes first, so s[pos + 1] is read
    // only when it exists.
    std::size_t i = pos + 2;
    if (i > s.size() || s[pos] != '&' || s[pos + 1] != '#') return 0;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digitsStart = i;
    // At most eight digits are read, so the value fits in 32 bits (0xFFFFFFFF, or 99999999 in
    // decimal). A ninth digit leaves i on a digit instead of ';', and the result is 0.
    const std::size_t digitsEnd = std::min(s.size(), digitsStart + 8);
    std::uint32_t value = 0;
    if (hex) {
        for (; i < digitsEnd; ++i) {
            const int d = kHexDigitValue[static_cast<unsigned char>(s[i])];
            if (d < 0) break;
            value = value * 16 + static_cast<std::uint32_t>(d);
        }
    } else {
        for (; i < digitsEnd; ++i) {
            // The unsigned subtraction wraps for bytes below '0', so the single d > 9 test rejects
            // bytes on both sides of the digit range.
            const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d > 9) break;
            value = value * 10 + d;
        }
    }
    if (i == digitsStart || i >= s.size() || s[i] != ';') return 0;
    // Zero, values above U+10FFFF and surrogate code points are refused. For "&#x41;": the digits
    // "41" give 65, i stops at 5 on ';', and the length returned is 6.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = value;
    return i + 1 - pos;
}

/// Length of any reference at `pos` that a reader would decode ("&amp;", "&name;", "&#65;").
std::size_t ReferenceLength(std::string_view s, std::size_t pos) {
    std::uint32_t cp = 0;
    // A named reference counts whatever its name, for example "&nbsp;" has length 6, even though
    // DecodeReference decodes only the five predefined names.
    if (std::size_t n = NumericReference(s, pos, cp)) return n;
    std::size_t i = pos + 1;
    if (i >= s.size() || !IsNameStart(s[i])) return 0;
    while (i < s.size() && (IsNameStart(s[i]) || IsDigit(s[i]) || s[i] == '-' || s[i] == '.'))
        ++i;
    return i < s.size() && s[i] == ';' ? i + 1 - pos : 0;
}

/// A stored attribute value as it may stand between double quotes: a value read from single
/// quotes can hold characters that would end or break the attribute.
std::string QuoteSafeAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A '&' that begins a reference is kept, so a value already escaped is not escaped twice:
    // "a&b" becomes "a&amp;b", and "a&amp;b" stays as it is. Single quotes and '>' are legal
    // inside double quotes and pass through unchanged.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            out += "&quot;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '&' && ReferenceLength(value, i) == 0) {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

// The word is the input's: only an excerpt of it, so that a bad text of any size costs the
// log and a client's fault a short line.
std::string ParserErrorText(int line, int column, std::string_view word) {
    return "Parser error! Line " + std::to_string(line) + " column " + std::to_string(column) +
           " word " + TextExcerpt(word);
}

template <class T>
void CheckIndex(const std::vector<T>& list, int index) {
    // The negative test comes before the cast, so a negative index cannot wrap to a large size_t.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

} // namespace

namespace {

// Reserved characters are looked for 16 bytes at a time where the compiler has vector types:
// most blocks of a value have none (ids, names, numbers, words).
constexpr std::size_t kEscapeBlock = 16;

#if defined(__GNUC__)
using TEscapeBlock = unsigned char __attribute__((vector_size(kEscapeBlock)));

// Each lane of the vector comparison is all ones where the byte matches and zero elsewhere. The OR
// of the seven comparisons is therefore non-zero exactly when the block holds a reserved byte.
// memcpy loads the block whatever its alignment.
bool BlockHasReserved(const char* p) {
    TEscapeBlock v;
    std::memcpy(&v, p, sizeof v);
    const auto hit = (v == '&') | (v == '\'') | (v == '>') | (v == '<') | (v == '"') |
                     (v == '\n') | (v == '\r');
    std::uint64_t halves[2];
    static_assert(sizeof hit == sizeof halves);
    // The 16 result bytes are read as two 64-bit words, and any set bit means a hit.
    std::memcpy(halves, &hit, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}
#else
// Without vector types, each byte of the block is looked up in kEntityOf.
bool BlockHasReserved(const char* p) {
    for (std::size_t i = 0; i < kEscapeBlock; ++i)
        if (kEntityOf[static_cast<unsigned char>(p[i])])
            return true;
    return false;
}
#endif

} // namespace

// Starts from the input length and adds the growth of each reserved byte. Blocks with no reserved
// byte are skipped whole, and the tail shorter than a block is counted byte by byte. For "a<b": 3
// + 3 = 6, the length of "a&lt;b".
std::size_t XMLEscapedSize(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t size = n;
    std::size_t i = 0;
    for (; i + kEscapeBlock <= n; i += kEscapeBlock) {
        if (!BlockHasReserved(p + i))
            continue;
        for (std::size_t k = i; k < i + kEscapeBlock; ++k)
            size += kEscapeGrowth[static_cast<unsigned char>(p[k])];
    }
    for (; i < n; ++i)
        size += kEscapeGrowth[static_cast<unsigned char>(p[i])];
    return size;
}

// The caller must provide room for XMLEscapedSize(text) bytes at out. No terminator is written,
// and the result points just past the last byte written.
char* WriteXMLEscaped(char* out, std::string_view text) {
    char* w = out;
    const auto put = [&w](char c) {
        const TXMLReservedSymbolsRec* row = kEntityOf[static_cast<unsigned char>(c)];
        if (!row) {
            *w++ = c;
            return;
        }
        // Entities are four to six bytes: copies of a known size, without a call.
        const char* e = row->Entity.data();
        switch (row->Entity.size()) {
        case 4:
            std::memcpy(w, e, 4);
            w += 4;
            break;
        case 5:
            std::memcpy(w, e, 5);
            w += 5;
            break;
        default:
            std::memcpy(w, e, 6);
            w += 6;
            break;
        }
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + kEscapeBlock <= n; i += kEscapeBlock) {
        if (BlockHasReserved(p + i)) {
            for (std::size_t k = i; k < i + kEscapeBlock; ++k)
                put(p[k]);
        } else {
            // A block with no reserved byte is copied as it stands.
            std::memcpy(w, p + i, kEscapeBlock);
            w += kEscapeBlock;
        }
    }
    for (; i < n; ++i)
        put(p[i]);
    return w;
}

void AppendXMLEscaped(std::string& out, std::string_view text) {
    const std::size_t size = XMLEscapedSize(text);
    // A text that needs no escaping is appended directly, with no second pass.
    if (size == text.size()) {
        out.append(text);
        return;
    }
    // Sized once and written in place: a value with line breaks has an entity every few bytes.
    const std::size_t at = out.size();
    // Resized first, so WriteXMLEscaped fills bytes that already exist in out, starting at its old
    // end.
    out.resize(at + size);
    WriteXMLEscaped(out.data() + at, text);
}

std::string XMLEscape(std::string_view text) {
    std::string out;
    AppendXMLEscaped(out, text);
    return out;
}

namespace {

// The reference at the "&" that `s` starts with, decoded at `w`: the bytes it takes (0 for none,
// nothing written); `w` is moved past what was written. Named entities are matched by their
// first letter, numeric references by NumericReference. What a reference decodes
// to is never longer than the reference (UTF-8 needs at most one byte per character of it).
std::size_t DecodeReference(std::string_view s, char*& w) {
    // The shortest references ("&lt;", "&gt;", "&#9;") are four bytes, so shorter text decodes
    // nothing. This also makes s[2] and s[3] below safe to read.
    if (s.size() < 4)
        return 0;
    const auto is = [&](std::string_view entity) {
        return s.size() >= entity.size() && s.compare(0, entity.size(), entity) == 0;
    };
    // The byte after '&' picks the only reference that can match.
    switch (s[1]) {
    case 'a':
        if (is("&amp;")) {
            *w++ = '&';
            return 5;
        }
        if (is("&apos;")) {
            *w++ = '\'';
            return 6;
        }
        return 0;
    case 'g':
        if (s[2] != 't' || s[3] != ';')
            return 0;
        *w++ = '>';
        return 4;
    case 'l':
        if (s[2] != 't' || s[3] != ';')
            return 0;
        *w++ = '<';
        return 4;
    case 'q':
        if (!is("&quot;"))
            return 0;
        *w++ = '"';
        return 6;
    case '#': {
        std::uint32_t cp = 0;
        const std::size_t n = NumericReference(s, 0, cp);
        if (n != 0)
            w = WriteUtf8(w, cp);
        return n;
    }
    default:
        return 0;
    }
}

} // namespace

std::string XMLUnescape(std::string_view text) {
    // With no '&' there is nothing to decode, and the text is copied once.
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos)
        return std::string(text);
    // Decoding never lengthens the text: written in place, cut to size at the end.
    std::string out(text.size(), '\0');
    char* const begin = out.data();
    // The text before the first '&' is copied unchanged.
    std::memcpy(begin, text.data(), amp);
    char* w = begin + amp;
    while (amp != std::string_view::npos) {
        std::size_t used = DecodeReference(text.substr(amp), w);
        // A reference that is not recognised keeps its '&' and scanning goes on one byte later, so
        // "&foo;" passes through unchanged.
        if (used == 0) {
            *w++ = '&';
            used = 1;
        }
        // Runs between references are mostly a few bytes: looked at and copied without a call.
        std::size_t run = amp + used;
        // Up to 16 bytes after a reference are copied one at a time. If a '&' turns up among them,
        // the loop goes on from there. Otherwise find gives the next '&', or the end, and the rest
        // of the run is copied with memcpy. For "a&lt;b": '<' is written, 'b' is copied inline,
        // find returns npos, and the result is "a<b".
        const std::size_t inlineEnd = std::min(text.size(), run + 16);
        while (run < inlineEnd && text[run] != '&')
            *w++ = text[run++];
        if (run < inlineEnd) {
            amp = run;
            continue;
        }
        amp = text.find('&', run);
        const std::size_t end = amp == std::string_view::npos ? text.size() : amp;
        std::memcpy(w, text.data() + run, end - run);
        w += end - run;
    }
    // Trimmed to the bytes actually written.
    out.resize(static_cast<std::size_t>(w - begin));
    return out;
}

// ---- nodes ----

TXMLBaseTag::TXMLBaseTag(TXMLSimpleDocument* document, std::string_view value,
                         std::string_view qualifiedName, TXMLBaseTag* parent)
    : Parent(parent), Document(document) {
    // SetValue escapes the given text, so Value always holds the escaped form. The name is split
    // at its first colon: "a:b:c" gives Prefix "a" and LocalName "b:c".
    SetValue(value);
    const auto colon = qualifiedName.find(':');
    if (colon == std::string_view::npos) {
        LocalName = qualifiedName;
    } else {
        Prefix = qualifiedName.substr(0, colon);
        LocalName = qualifiedName.substr(colon + 1);
    }
}

std::string TXMLBaseTag::GetValue() const {
    // Most values are plain ASCII without references: taken as they stand.
    if (std::none_of(Value.begin(), Value.end(),
                     [](char c) { return c == '&' || static_cast<unsigned char>(c) >= 0x80; }))
        return Value;
    // With no '&' and no byte of 0x80 or above, the escaped and decoded forms are equal, so the
    // fast path above could return Value as it is. Valid UTF-8 only needs its references decoded.
    if (IsValidUtf8(Value)) return XMLUnescape(Value);
    // Bytes of an 8-bit document: its declared charset first, then the legacy code page;
    // bytes neither defines are taken as Latin-1 so that no text is lost or refused.
    const std::string charset = Document ? Document->Charset : std::string();
    if (!charset.empty()) {
        try {
            // Conversion comes before unescaping, so the UTF-8 bytes a numeric reference decodes
            // to never pass through the charset converter.
            return XMLUnescape(ConvertToUtf8(Value, charset));
        } catch (const EEncodingError&) {
        }
    }
    try {
        return XMLUnescape(LegacyToUtf8(Value));
    } catch (const EEncodingError&) {
    }
    // Each byte becomes the code point of the same value, 0 to 255.
    std::string text;
    for (char c : Value) AppendUtf8(text, static_cast<unsigned char>(c));
    return XMLUnescape(text);
}

// Stored escaped: GetValue after SetValue(x) returns x for any valid UTF-8 x, CR and LF included,
// because "&#xD;" and "&#xA;" decode back to those characters.
void TXMLBaseTag::SetValue(std::string_view text) { Value = XMLEscape(text); }

std::string TXMLBaseTag::GetQName() const {
    return Prefix.empty() ? LocalName : Prefix + ":" + LocalName;
}

// Only the decoded value is copied, and the destination escapes it again. Names and children are
// left alone.
void TXMLBaseTag::AssignTo(TXMLBaseTag& destination) const { destination.SetValue(GetValue()); }

// Every node writer goes through this, so writing a node made without a document raises.
static TXMLSimpleDocument& RequireDocument(TXMLSimpleDocument* document) {
    if (!document) throw EXMLSimpleException("The XML-document is not assigned!");
    return *document;
}

void TXMLAttribute::GetXML(std::string& s) {
    // Each attribute adds its own separating space unless the text already ends in a blank or a
    // CR.
    if (s.empty() || (s.back() != ' ' && s.back() != '\r')) s += ' ';
    s += GetQName();
    s += "=\"";
    // Parsed values are stored exactly as read (see ParseAttribute), so a value that was read from
    // single quotes is made fit for double quotes here. For example, a"b is written as
    // name="a&quot;b".
    s += QuoteSafeAttribute(Value);
    s += '"';
}

TXMLCommentTag::TXMLCommentTag(TXMLSimpleDocument* document, std::string_view text,
                               TXMLBaseTag* parent)
    : TXMLBaseTag(document, {}, {}, parent), Text(text) {}

void TXMLCommentTag::GetXML(std::string& s) {
    // Indent(2) returns the current line break and indentation without changing the depth.
    s += RequireDocument(Document).Indent(2);
    s += "<!--";
    s += Text;
    s += "-->";
}

TXMLInstructionTag::TXMLInstructionTag(TXMLSimpleDocument* document, std::string_view text,
                                       TXMLBaseTag* parent)
    : TXMLBaseTag(document, {}, {}, parent), Text(text) {}

void TXMLInstructionTag::GetXML(std::string& s) {
    s += RequireDocument(Document).Indent(2);
    s += "<?";
    s += Text;
    s += "?>";
}

TXMLDoctypeTag::TXMLDoctypeTag(TXMLSimpleDocument* document, std::string_view name)
    : TXMLBaseTag(document, {}, name, nullptr) {}

void TXMLDoctypeTag::GetXML(std::string& s) {
    s += RequireDocument(Document).Indent(2);
    s += "<!DOCTYPE " + GetQName();
    // The PUBLIC form writes both identifiers and the SYSTEM form only the system identifier.
    // Neither is escaped.
    if (IsPublic)
        s += " PUBLIC \"" + PublicId + "\" \"" + SystemId + "\"";
    else
        s += " SYSTEM \"" + SystemId + "\"";
    s += ">";
}

// ---- attributes ----

TXMLAttribute* TXMLBaseAttrTag::FindAttribute(std::string_view name) const {
    // A prefixed name ("xsi:type") can only mean the attribute with that qualified name.
    const bool qualified = name.find(':') != std::string_view::npos;
    // A name without a prefix is compared with local names only, so "type" also finds "xsi:type".
    for (const auto& a : Attributes) {
        if (qualified ? SameQualifiedName(name, *a) : SameAsciiText(a->LocalName, name))
            return a.get();
    }
    return nullptr;
}

std::string TXMLBaseAttrTag::GetAttribute(std::string_view name, std::string_view def) const {
    const TXMLAttribute* a = FindAttribute(name);
    return a ? a->GetValue() : std::string(def);
}

TXMLAttribute* TXMLBaseAttrTag::SetAttribute(std::string_view name, std::string_view value) {
    // An existing attribute, found by FindAttribute's rule, gets the new value. Only when none is
    // found is a new one added.
    if (TXMLAttribute* a = FindAttribute(name)) {
        a->SetValue(value);
        return a;
    }
    return AddAttribute(name, value);
}

TXMLAttribute* TXMLBaseAttrTag::AddAttribute(std::string_view name, std::string_view value) {
    for (const auto& a : Attributes) {
        // Duplicates are checked against the full qualified name with SameText. The new value
        // passes through the node constructor, so it is stored escaped.
        if (SameText(a->GetQName(), name))
            throw EXMLSimpleException("The attribute with name " + TextExcerpt(name) +
                                      " already exists!");
    }
    Attributes.push_back(std::make_unique<TXMLAttribute>(Document, value, name, this));
    return Attributes.back().get();
}

void TXMLBaseAttrTag::DeleteAttribute(std::string_view name) {
    const TXMLAttribute* a = FindAttribute(name);
    if (!a) return;
    // Erasing the owning unique_ptr destroys the attribute. A name that is not found leaves the
    // list unchanged.
    for (auto it = Attributes.begin(); it != Attributes.end(); ++it) {
        if (it->get() == a) {
            Attributes.erase(it);
            return;
        }
    }
}

TXMLAttribute* TXMLBaseAttrTag::GetAttributeItem(int index) const {
    CheckIndex(Attributes, index);
    return Attributes[static_cast<std::size_t>(index)].get();
}

void TXMLBaseAttrTag::AssignAttributes(TXMLBaseAttrTag& destination) const {
    // The value is copied first. Each source attribute then updates or adds its namesake, and
    // destination attributes the source lacks remain.
    AssignTo(destination);
    for (const auto& a : Attributes) {
        const std::string name = a->GetQName();
        if (TXMLAttribute* d = destination.FindAttribute(name))
            d->SetValue(a->GetValue());
        else
            destination.AddAttribute(name, a->GetValue());
    }
}

std::string TXMLBaseAttrTag::AttributesXML() const {
    std::string text;
    for (const auto& a : Attributes) a->GetXML(text);
    return text;
}

TXMLDescriptionTag::TXMLDescriptionTag(TXMLSimpleDocument* document)
    : TXMLBaseAttrTag(document, {}, "XML", nullptr) {}

// The node's name is "XML", but the literal "<?xml" is written instead of GetQName.
void TXMLDescriptionTag::GetXML(std::string& s) {
    s += RequireDocument(Document).Indent(2);
    s += "<?xml";
    s += AttributesXML();
    s += "?>";
}

// ---- elements ----

void TXMLTag::GetXML(std::string& s) {
    TXMLSimpleDocument& doc = RequireDocument(Document);
    const std::string name = GetQName();
    // Indent(0) deepens IndentText by four spaces before the children are written. Indent(1) makes
    // it shallower again afterwards, so the depth at which each child is written follows the
    // nesting.
    s += doc.Indent(2);
    s += "<" + name + AttributesXML() + ">";
    doc.Indent(0);
    // Whitespace that the parser kept between tags as a value (line breaks and indentation) counts
    // as no value, so rewriting a parsed file does not duplicate it.
    const bool hasValue = !Trim(Value).empty();
    if (HasContent()) {
        std::string c;
        if (hasValue) c = doc.Indent(2) + Value;
        c += GetInnerXML();
        s += c;
        s += doc.Indent(1);
        s += "</" + name + ">";
    } else {
        // A leaf keeps its text on the line of its tags; only the writer's own line break and
        // indentation are left out, never the value's own leading whitespace.
        if (hasValue) s += Value;
        s += "</" + name + ">";
        // Undoes the Indent(0) made after the leaf's start tag.
        doc.Indent(1);
    }
}

TXMLTag* TXMLTag::AddTag(std::string_view qualifiedName, std::string_view value) {
    // Children own their nodes through unique_ptr, so the returned pointer stays valid when the
    // vector grows, until the child is deleted or the children are cleared.
    auto tag = std::make_unique<TXMLTag>(Document, value, qualifiedName, this);
    TXMLTag* result = tag.get();
    Children.push_back(std::move(tag));
    return result;
}

TXMLCommentTag* TXMLTag::AddComment(std::string_view text) {
    auto node = std::make_unique<TXMLCommentTag>(Document, text, this);
    TXMLCommentTag* result = node.get();
    Children.push_back(std::move(node));
    return result;
}

TXMLInstructionTag* TXMLTag::AddInstruction(std::string_view text) {
    auto node = std::make_unique<TXMLInstructionTag>(Document, text, this);
    TXMLInstructionTag* result = node.get();
    Children.push_back(std::move(node));
    return result;
}

TXMLBaseTag* TXMLTag::GetChild(int index) const {
    CheckIndex(Children, index);
    return Children[static_cast<std::size_t>(index)].get();
}

void TXMLTag::DeleteChild(int index) {
    CheckIndex(Children, index);
    // Destroys the child and its whole subtree, so any pointer to them becomes invalid.
    Children.erase(Children.begin() + index);
}

TXMLTag* TXMLTag::FindTag(std::string_view name) const {
    for (const auto& c : Children) {
        // Matches the local name only, ignoring any prefix and ASCII case, and only kind 4, the
        // kind this file casts to TXMLTag. The first match wins.
        if (SameAsciiText(c->LocalName, name) && c->GetKind() == 4) return static_cast<TXMLTag*>(c.get());
    }
    return nullptr;
}

std::string TXMLTag::GetTagValue(std::string_view name, std::string_view def) const {
    const TXMLTag* tag = FindTag(name);
    return tag ? tag->GetValue() : std::string(def);
}

void TXMLTag::FindTags(std::string_view name, std::vector<TXMLBaseTag*>& list) const {
    // The list is emptied first. Any kind of child whose local name matches is added.
    list.clear();
    for (const auto& c : Children) {
        if (SameText(c->LocalName, name)) list.push_back(c.get());
    }
}

std::string TXMLTag::GetInnerXML() {
    std::string s;
    for (const auto& c : Children) c->GetXML(s);
    return s;
}

void TXMLTag::SetInnerXML(std::string_view text) {
    TXMLParser parser(text);
    bool closed = false;
    // Each run of the state machine takes one node; the text may hold several.
    while (!closed && parser.HasMoreInput()) parser.ParseContent(nullptr, this, closed, 0);
}

void TXMLTag::Assign(TXMLTag& destination) const {
    AssignAttributes(destination);
    CopyChildren(destination);
}

void TXMLTag::CopyChildren(TXMLTag& destination) const {
    // The destination's children are removed first. Comments and instructions are copied by their
    // text.
    destination.ClearChildren();
    for (const auto& c : Children) {
        switch (c->GetKind()) {
        case 1:
            destination.AddComment(static_cast<const TXMLCommentTag&>(*c).Text);
            break;
        case 5:
            destination.AddInstruction(static_cast<const TXMLInstructionTag&>(*c).Text);
            break;
        default: {
            // Copies are named by local name only, so a prefix is dropped. Only kind 4 nodes are
            // copied further, with their attributes and children.
            TXMLTag* copy = destination.AddTag(c->LocalName, c->GetValue());
            if (c->GetKind() == 4) static_cast<const TXMLTag&>(*c).Assign(*copy);
        }
        }
    }
}

// ---- document ----

TXMLDescriptionTag* TXMLSimpleDocument::AddDescription() {
    auto node = std::make_unique<TXMLDescriptionTag>(this);
    TXMLDescriptionTag* result = node.get();
    // Appended without checking for an existing declaration; SetUTF8 is the path that puts one
    // first.
    Prolog.push_back(std::move(node));
    return result;
}

TXMLDoctypeTag* TXMLSimpleDocument::AddDoctype(std::string_view name) {
    auto node = std::make_unique<TXMLDoctypeTag>(this, name);
    TXMLDoctypeTag* result = node.get();
    Prolog.push_back(std::move(node));
    return result;
}

TXMLCommentTag* TXMLSimpleDocument::AddComment(std::string_view text, bool inProlog) {
    auto node = std::make_unique<TXMLCommentTag>(this, text, nullptr);
    TXMLCommentTag* result = node.get();
    (inProlog ? Prolog : Epilog).push_back(std::move(node));
    return result;
}

TXMLTag* TXMLSimpleDocument::CreateRoot(std::string_view qualifiedName, std::string_view value) {
    // A document has at most one root: a second top-level element met by the parser raises here.
    if (Root) throw EXMLSimpleException("Root tag already exists");
    Root = std::make_unique<TXMLTag>(this, value, qualifiedName, nullptr);
    return Root.get();
}

TXMLDescriptionTag* TXMLSimpleDocument::FindDescription() const {
    for (const auto& n : Prolog) {
        // Kind 2 is the kind this file casts to TXMLDescriptionTag.
        if (n->GetKind() == 2) return static_cast<TXMLDescriptionTag*>(n.get());
    }
    return nullptr;
}

const std::string& TXMLSimpleDocument::Indent(int mode) {
    // Mode 0 adds four spaces. Mode 1 removes up to four characters from index 4 when the text is
    // longer than four. Mode 2 changes nothing.
    if (mode == 0) {
        IndentText += "    ";
    } else if (mode == 1 && IndentText.size() > 4) {
        IndentText.erase(4, 4);
    }
    // The CR LF is inserted once, when the text first becomes non-empty. While it is still empty,
    // mode 2 returns empty text, so the first top-level node starts without a leading line break.
    if (!IndentText.empty() && IndentText[0] != '\r') IndentText.insert(0, "\r\n");
    return IndentText;
}

std::string TXMLSimpleDocument::GetXML() {
    // Every write starts at column 0, so writing a document twice gives the same text.
    IndentText.clear();
    std::string s;
    for (const auto& n : Prolog) {
        n->GetXML(s);
        // Prolog and epilog nodes each end with CR LF. The root does not, and SaveToFile adds the
        // last one.
        s += "\r\n";
    }
    if (Root) Root->GetXML(s);
    for (const auto& n : Epilog) {
        n->GetXML(s);
        s += "\r\n";
    }
    return s;
}

void TXMLSimpleDocument::SaveToFile(const std::string& fileName) {
    // Bytes are written as they are, with no encoding conversion, and an existing file is
    // truncated.
    const std::string text = GetXML() + "\r\n";
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) throw EInOutError("Cannot create file \"" + fileName + "\"");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close, so an error while flushing is reported as well as one while writing.
    if (!out) throw EInOutError("Cannot write file \"" + fileName + "\"");
}

void TXMLSimpleDocument::SetUTF8() {
    // Acts only on the first call: the flag is set before anything else. Only the declaration
    // changes; stored values are not converted.
    if (UTF8) return;
    UTF8 = true;
    TXMLDescriptionTag* d = FindDescription();
    if (!d) {
        // The declaration must come first in the file, before any DOCTYPE or comment.
        auto node = std::make_unique<TXMLDescriptionTag>(this);
        d = node.get();
        Prolog.insert(Prolog.begin(), std::move(node));
        d->AddAttribute("version", "1.0");
    }
    // Overwrites an encoding attribute that is already there, or adds one.
    d->SetAttribute("encoding", "UTF-8");
}

// ---- parser ----

namespace {
// Bit flags for one node: StOpen after '<', StName after the name, StContent after '>', StText
// once the element's text is read, StEmpty after the '/' of an empty tag, StEndTag after "</".
constexpr int StOpen = 1, StContent = 2, StName = 4, StText = 16, StEmpty = 64, StEndTag = 128;
// Attributes of one node checked for repeats by a scan; more go through a set.
constexpr std::size_t FewAttributes = 16;
} // namespace

// Each ParseContent call has one frame. document is set only for the top-level call and element
// for nested ones. callerClosed is the caller's closed flag, so a "</" met in a nested call ends
// the caller's loop too.
struct TXMLParser::Frame {
    TXMLSimpleDocument* document; // set for the document frame
    TXMLTag* element;             // set for an element frame
    bool& callerClosed;
    bool closed = false;
    int state;
    TXMLBaseAttrTag* current = nullptr;
    // The current node's attribute names as written (views of the parser's text).
    std::array<std::string_view, FewAttributes> names{};
    std::size_t nameCount = 0;
    std::unordered_set<std::string> manyNames;

    // A new current node starts a fresh check for repeated attribute names.
    void SetCurrent(TXMLBaseAttrTag* tag) {
        current = tag;
        nameCount = 0;
        manyNames.clear();
    }
    /// False when the node has an attribute of that name, ignoring ASCII case.
    bool AddName(std::string_view name) {
        // Up to 16 names are compared by scanning. The 17th call copies the first 16, case-folded
        // with UpperCase, into the set, and later names are checked there.
        if (nameCount < FewAttributes) {
            for (std::size_t i = 0; i < nameCount; ++i)
                if (SameAsciiText(names[i], name)) return false;
            names[nameCount++] = name;
            return true;
        }
        if (manyNames.empty())
            for (const std::string_view n : names) manyNames.insert(UpperCase(n));
        return manyNames.insert(UpperCase(name)).second;
    }
};

TXMLParser::TXMLParser(std::string_view text) {
    // Oversized text raises before anything is copied.
    if (text.size() > MaxXMLInputSize) Error("");
    text_.assign(text);
    SplitLines(0);
}

TXMLParser::TXMLParser(std::string_view text, const TXMLParseWatch& watch) : TXMLParser(text) {
    // Only a pointer is kept, so watch must outlive the parser.
    watch_ = &watch;
}

TXMLParser::TXMLParser(std::string text, std::size_t from) : text_(std::move(text)) {
    // Text before `from` is never split or tokenized. CreateFromFile passes the first '<', so
    // leading bytes before it are skipped, and line numbers in errors count from that line.
    SplitLines(from);
}

void TXMLParser::SplitLines(std::size_t from) {
    // Lines split at CR LF, CR or LF; a final line break opens no empty line.
    const char* data = text_.data();
    const std::size_t size = text_.size();
    // Each cached CR or LF position is searched again only after start has passed it, so each kind
    // of line break costs about one pass over the text.
    const auto find = [&](char c, std::size_t at) {
        const void* hit = std::memchr(data + at, c, size - at);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
    };
    std::size_t start = from;
    std::size_t nextCr = start < size ? find('\r', start) : size;
    std::size_t nextLf = start < size ? find('\n', start) : size;
    while (start < size) {
        if (nextCr < start) nextCr = find('\r', start);
        if (nextLf < start) nextLf = find('\n', start);
        const std::size_t end = std::min(nextCr, nextLf);
        // Lines are recorded as offset and length spans into text_, not as copies. For "a\r\nb\n":
        // {0,1} and {3,1}, and after the final LF start equals the size, so no empty line follows.
        lines_.push_back({start, end - start});
        if (end == size) break;
        start = end + ((data[end] == '\r' && end + 1 < size && data[end + 1] == '\n') ? 2 : 1);
    }
}

TXMLParser TXMLParser::CreateFromFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw EInOutError("Cannot open file \"" + fileName + "\"");
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    if (size > MaxXMLInputSize) throw EXMLSimpleException(ParserErrorText(0, 1, ""));
    in.seekg(0);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    const auto first = bytes.find('<');
    const std::size_t from = first == std::string::npos ? bytes.size() : first;
    return TXMLParser(std::move(bytes), from);
}

void TXMLParser::Error(std::string_view word) const {
    throw EXMLSimpleException(ParserErrorText(Line, Column, word));
}

bool TXMLParser::HasMoreInput() {
    // Skips blanks across lines and leaves Line and Column on the next non-blank byte. Returns
    // false at the end of the input.
    while (static_cast<std::size_t>(Line) < lines_.size()) {
        const std::string_view l = LineText(static_cast<std::size_t>(Line));
        auto i = static_cast<std::size_t>(Column - 1);
        while (i < l.size() && IsXMLSpace(l[i])) ++i;
        Column = static_cast<int>(i) + 1;
        if (i < l.size()) return true;
        ++Line;
        Column = 1;
    }
    return false;
}

bool TXMLParser::NextWord(TWord& word, bool raiseIfNone) {
    word.Kind = 3;
    word.Text.clear();
    Token token;
    const bool found = NextToken(token, raiseIfNone);
    word.Kind = token.Kind;
    // Copied, because token.Text may view quoted_, which the next multi-line quoted string
    // overwrites.
    word.Text.assign(token.Text);
    return found;
}

bool TXMLParser::NextToken(Token& token, bool raiseIfNone) {
    // Kinds: 0 for a delimiter, 1 for a word, 2 for a quoted string, 3 when nothing was read.
    token.Kind = 3;
    token.Text = {};
    if (!HasMoreInput()) {
        if (raiseIfNone) throw EXMLSimpleException("XML - Parser error!");
        return false;
    }
    const std::string_view l = LineText(static_cast<std::size_t>(Line));
    const auto i = static_cast<std::size_t>(Column - 1);
    const char c = l[i];
    if (IsXMLDelimiter(c)) {
        token.Kind = 0;
        token.Text = l.substr(i, 1);
        Column = static_cast<int>(i) + 2;
        return true;
    }
    if (IsXMLQuote(c)) {
        token.Kind = 2;
        std::size_t from = i + 1;
        // The string runs to the next quote of the same kind, with no escape sequence. For "<item
        // id='7'/>" the tokens are "<", "item", "id", "=", "7" (quoted), "/", ">".
        if (const auto close = l.find(c, from); close != std::string_view::npos) {
            token.Text = l.substr(from, close - from);
            Column = static_cast<int>(close) + 2;
            return true;
        }
        // A quoted string over lines: each line break reads as LF.
        quoted_.clear();
        for (;;) {
            const std::string_view cur = LineText(static_cast<std::size_t>(Line));
            const auto close = cur.find(c, std::min(from, cur.size()));
            if (close != std::string_view::npos) {
                quoted_.append(cur, from, close - from);
                Column = static_cast<int>(close) + 2;
                token.Text = quoted_;
                return true;
            }
            if (from < cur.size()) quoted_.append(cur, from);
            quoted_ += '\n';
            // An unclosed quote on the last line raises, naming the text collected so far.
            if (static_cast<std::size_t>(Line) + 1 >= lines_.size()) Error(quoted_);
            ++Line;
            Column = 1;
            from = 0;
        }
    }
    std::size_t end = i;
    while (end < l.size() && !WordEnds[static_cast<unsigned char>(l[end])]) ++end;
    token.Kind = 1;
    token.Text = l.substr(i, end - i);
    Column = static_cast<int>(end) + 1;
    return true;
}

namespace {

// True when the text ends with a CR, written literally or as a character reference
// ("&#13;", "&#xD;", any case, leading zeros). Toolkits write a value's CR LF as a
// reference followed by a literal LF, which must read as one CR LF.
bool EndsWithCarriageReturn(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == '\r') return true;
    if (text.back() != ';') return false;
    // A reference is at most "&#x" and eight digits before the ";".
    const std::size_t window = 16;
    // For "x&#xD;", the digits are "D" in base 16, which gives 13, so the result is true.
    // "&#0013;" is true as well.
    if (text.size() > window) text.remove_prefix(text.size() - window);
    const auto amp = text.rfind("&#");
    if (amp == std::string_view::npos) return false;
    // The bytes between "&#" and the final ';'.
    std::string_view digits = text.substr(amp + 2, text.size() - amp - 3);
    int base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 8) return false;
    unsigned value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return value == 13;
}

} // namespace

// Reads from the current position up to marker. It returns false when marker is not found, and
// text then holds the rest of the input.
bool TXMLParser::ReadUntil(std::string_view marker, bool stepOver, std::string& text) {
    // Most text ends on the line it starts on: taken as it stands.
    if (static_cast<std::size_t>(Line) < lines_.size()) {
        const std::string_view l = LineText(static_cast<std::size_t>(Line));
        const std::size_t start = std::min(static_cast<std::size_t>(Column - 1), l.size());
        const auto pos = l.find(marker, start);
        if (pos != std::string_view::npos) {
            // The text is on one line, so there are no line breaks to translate.
            text.assign(l, start, pos - start);
            // With stepOver, Column moves past the marker. Without it, Column stays on the marker,
            // so ReadTextContent leaves its '<' as the next token.
            Column = static_cast<int>(pos + (stepOver ? marker.size() : 0)) + 1;
            return true;
        }
    }
    std::string& raw = raw_;
    raw.clear();
    bool found = false;
    while (static_cast<std::size_t>(Line) < lines_.size()) {
        const std::string_view l = LineText(static_cast<std::size_t>(Line));
        const std::size_t start = std::min(static_cast<std::size_t>(Column - 1), l.size());
        const auto pos = l.find(marker, start);
        if (pos != std::string_view::npos) {
            raw.append(l, start, pos - start);
            Column = static_cast<int>(pos + (stepOver ? marker.size() : 0)) + 1;
            found = true;
            break;
        }
        // The marker is not on this line: the rest of the line and an LF are taken, and reading
        // goes on with the next line.
        raw.append(l, start);
        raw += '\n';
        ++Line;
        Column = 1;
    }
    // Every line break reads as CR LF; one already written as a CR reference keeps its CR.
    text.clear();
    text.reserve(raw.size() + raw.size() / 8);
    std::size_t run = 0;
    // Each LF gets a CR before it unless the text before it already ends in a CR, written or as a
    // reference. "a\nb" becomes "a\r\nb", while "a&#xD;\nb" is kept as it is and decodes to a CR
    // LF b. run = i keeps the LF for the next append.
    for (std::size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1)) {
        text.append(raw, run, i - run);
        if (!EndsWithCarriageReturn(std::string_view(raw).substr(0, i))) text += '\r';
        run = i;
    }
    text.append(raw, run, raw.size() - run);
    return found;
}

// Any kind of token is accepted, and the end of the input raises.
void TXMLParser::NextValue(Token& token) { NextToken(token, true); }

std::unique_ptr<TXMLSimpleDocument> TXMLParser::Parse() {
    auto doc = std::make_unique<TXMLSimpleDocument>();
    bool closed = false;
    ParseContent(doc.get(), nullptr, closed, 0);
    // "UTF-8" in any letter case sets UTF8. Any other encoding name is kept in Charset, which
    // GetValue uses for 8-bit values. With no declaration, neither is set.
    if (const TXMLDescriptionTag* d = doc->FindDescription()) {
        if (const TXMLAttribute* a = d->FindAttribute("encoding")) {
            // Encoding names are compared without regard to case, as XML defines them.
            const std::string encoding = a->GetValue();
            if (SameText(encoding, "UTF-8"))
                doc->UTF8 = true;
            else
                doc->Charset = encoding;
        }
    }
    return doc;
}

void TXMLParser::ParseAttribute(Frame& frame, std::string_view name) {
    // Attributes need a current element or declaration; a word elsewhere in a tag raises.
    if (!frame.current) Error(name);
    Token w;
    NextToken(w, true);
    if (w.Kind != 0 || w.Text != "=") Error(w.Text);
    // Repeats are refused before the value is read.
    if (!frame.AddName(name))
        throw EXMLSimpleException("The attribute with name " + TextExcerpt(name) +
                                  " already exists!");
    NextValue(w);
    NodeMade();
    auto attr = std::make_unique<TXMLAttribute>(frame.current->Document, std::string_view(), name,
                                                frame.current);
    // Stored exactly as written, not escaped again. GetValue decodes it, and QuoteSafeAttribute
    // makes it fit for double quotes on output.
    attr->Value.assign(w.Text);
    // Room for a few at once: most elements have one to four attributes.
    if (frame.current->Attributes.empty()) frame.current->Attributes.reserve(4);
    frame.current->Attributes.push_back(std::move(attr));
}

void TXMLParser::ReadTextContent(Frame& frame) {
    if (!frame.current || frame.current->GetKind() != 4) Error("");
    // Once the element has text (StText), nothing more is read into it.
    if (frame.state & StText) return;
    std::string text;
    // Reads up to the next '<' without consuming it. The text is kept as written in the file,
    // which is the escaped form Value holds.
    ReadUntil("<", false, text);
    if (!text.empty()) {
        frame.current->Value = std::move(text);
        frame.state |= StText;
    }
}

void TXMLParser::ParseComment(Frame& frame, std::string_view firstWord) {
    std::string text;
    // A comment without blanks comes as one word: "<!--x-->" gives "--x--", so the text is "x" and
    // only '>' remains to be read. "<!-- a b -->" gives the word "--", and the text is " a b ",
    // read up to "-->".
    if (firstWord.size() >= 4 && firstWord.ends_with("--")) {
        text = firstWord.substr(2, firstWord.size() - 4);
        std::string skipped;
        if (!ReadUntil(">", true, skipped)) throw EXMLSimpleException("There is't end of the comment!");
    } else {
        std::string rest;
        if (!ReadUntil("-->", true, rest)) throw EXMLSimpleException("There is't end of the comment!");
        text = std::string(firstWord.substr(2)) + rest;
    }
    NodeMade();
    if (frame.element)
        frame.element->AddComment(text);
    else
        frame.document->AddComment(text, frame.document->Root == nullptr);
    // The state is reset so that the next '<' starts a new node.
    frame.state = 0;
}

void TXMLParser::ParseDoctype(Frame& frame) {
    Token w;
    // Only the top-level call accepts a DOCTYPE.
    if (!frame.document) Error("DOCTYPE");
    NextValue(w);
    NodeMade();
    TXMLDoctypeTag* doctype = frame.document->AddDoctype(w.Text);
    NextToken(w, true);
    if (SameText(w.Text, "PUBLIC")) {
        doctype->IsPublic = 1;
        NextValue(w);
        doctype->PublicId = w.Text;
    } else if (!SameText(w.Text, "SYSTEM")) {
        Error(w.Text);
    }
    NextValue(w);
    doctype->SystemId = w.Text;
    NextToken(w, true);
    // After the identifiers only '>' is accepted, so a DOCTYPE with an internal subset raises
    // here.
    if (w.Kind != 0 || w.Text != ">") Error(w.Text);
    frame.state = 0;
}

void TXMLParser::ParseDeclaration(Frame& frame) {
    Token w;
    NextToken(w, true);
    // A declaration becomes the current node, and its attributes are read until "?>".
    if (w.Kind == 1 && SameText(w.Text, "XML")) {
        NodeMade();
        frame.SetCurrent(frame.document->AddDescription());
        for (;;) {
            NextToken(w, true);
            if (w.Kind == 1) {
                ParseAttribute(frame, w.Text);
            } else if (w.Kind == 0 && w.Text == "?") {
                NextToken(w, true);
                if (w.Kind != 0 || w.Text != ">") Error(w.Text);
                break;
            } else {
                Error(w.Text);
            }
        }
    } else {
        // Another processing instruction: dropped.
        bool afterQuestion = w.Kind == 0 && w.Text == "?";
        for (;;) {
            // Reaching the end of the input before "?>" raises.
            if (!NextToken(w, false)) throw EXMLSimpleException("XML is not valid!");
            if (afterQuestion && w.Kind == 0 && w.Text == ">") break;
            afterQuestion = w.Kind == 0 && w.Text == "?";
        }
    }
    // The current node is cleared, so words after the declaration cannot add attributes to it.
    frame.SetCurrent(nullptr);
    frame.state = 0;
}

void TXMLParser::ParseContent(TXMLSimpleDocument* document, TXMLTag* element, bool& callerClosed,
                              int state) {
    if (!document && !element) throw EXMLSimpleException("Incorrect class of XMLObject!");
    struct DepthGuard {
        int& depth;
        ~DepthGuard() { --depth; }
    } guard{++depth_};
    if (depth_ > MaxXMLNestingDepth) Error("<");

    Frame f{document, element, callerClosed, false, state, nullptr, {}, 0, {}};
    Token w;
    while (!f.closed && NextToken(w, false)) {
        // A quoted string can only appear as an attribute value, which ParseAttribute reads
        // itself.
        if (w.Kind == 2) Error(w.Text);
        if (w.Kind == 1) {
            // A name is accepted only after '<'. A second word in the same tag is an attribute.
            if (!(f.state & StOpen)) Error(w.Text);
            if (f.state & StName) {
                ParseAttribute(f, w.Text);
                continue;
            }
            f.state |= StName;
            if (callerClosed) {
                // After "</" the name must be the element whose content this call is reading.
                if (!element || !SameQualifiedName(w.Text, *element)) Error(w.Text);
            } else if (document) {
                NodeMade();
                f.SetCurrent(document->CreateRoot(w.Text));
            } else {
                NodeMade();
                f.SetCurrent(element->AddTag(w.Text));
            }
            continue;
        }
        switch (w.Text[0]) {
        case '<':
            if (!(f.state & StOpen)) {
                f.state |= StOpen;
            } else if (f.state & StContent) {
                if (!f.current || f.current->GetKind() != 4) Error(w.Text);
                // A '<' after '>' starts a child node, read by a nested call. Unless that call
                // closed this one, the text following the child is read next.
                ParseContent(nullptr, static_cast<TXMLTag*>(f.current), f.closed, StOpen);
                if (!f.closed) ReadTextContent(f);
            } else {
                Error(w.Text);
            }
            break;
        case '!':
            // '!' starts a comment or a DOCTYPE only directly after '<'; anywhere else it is
            // ignored.
            if (f.state != StOpen) break;
            NextToken(w, true);
            if (w.Kind == 1 && SameText(w.Text, "DOCTYPE")) {
                ParseDoctype(f);
            } else if (w.Kind == 1 && w.Text.starts_with("--")) {
                ParseComment(f, w.Text);
                // Inside an element, a comment is the one node this call reads.
                if (element) return;
            } else {
                Error(w.Text);
            }
            break;
        case '/':
            // A '/' right after '<' marks an end tag. After a name it marks an empty element;
            // anywhere else it raises.
            if ((f.state & StOpen) && !(f.state & StName)) {
                f.state |= StEndTag;
                callerClosed = true;
            } else if (!(f.state & (StContent | StEmpty))) {
                f.state |= StEmpty;
            } else {
                Error(w.Text);
            }
            break;
        case '>':
            if (f.state & StContent) Error(w.Text);
            f.state |= StContent;
            // An empty element or an end tag hands control back to the caller.
            if ((f.state & StEmpty) || callerClosed) return;
            ReadTextContent(f);
            break;
        case '?':
            // Inside an element, "<?…?>" is kept as an instruction child. At document level only
            // the first one is parsed as the declaration, and later ones are skipped.
            if (element) {
                std::string text;
                ReadUntil("?>", true, text);
                NodeMade();
                element->AddInstruction(text);
                f.state = 0;
            } else if (f.state == StOpen) {
                if (!document->FindDescription()) {
                    ParseDeclaration(f);
                } else {
                    std::string skipped;
                    ReadUntil(">", true, skipped);
                    f.state = 0;
                }
            } else {
                Error(w.Text);
            }
            break;
        default:
            Error(w.Text);
        }
    }
}

std::unique_ptr<TXMLSimpleDocument> ParseXMLText(std::string_view text) {
    // The whole text is copied into the parser, and one Parse call reads it.
    TXMLParser parser(text);
    return parser.Parse();
}

std::unique_ptr<TXMLSimpleDocument> ParseXMLText(std::string_view text, const TXMLParseWatch& watch) {
    // The same parse, reporting to watch through NodeMade.
    TXMLParser parser(text, watch);
    return parser.Parse();
}

std::unique_ptr<TXMLSimpleDocument> ParseXMLFile(const std::string& fileName) {
    // Reads the whole file first. An oversized file raises before its bytes are read.
    TXMLParser parser = TXMLParser::CreateFromFile(fileName);
    return parser.Parse();
}

} // namespace eqir
