/*
 * Implements the text helpers. The command-line parameters are read once, lazily, and cached
 * behind a mutex. Searches report 1-based positions, with 0 meaning none. Token splitting is built
 * on one internal PieceRange, which GetTokenBounds, GetToken and ExtractToken share, and
 * TokenCount counts pieces with the same numbering. The editing, value and path helpers are
 * independent functions over string views, and the path helpers treat ':', '\' and '/' alike as
 * delimiters.
 */
#include "foundation/string_utils.h"

#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

namespace eqir {

namespace {

// Guards cmdLineParams, because the first HasCmdLineParam may fill it while another thread calls
// SetCmdLineParams.
std::mutex cmdLineMutex;
// Empty until first needed or set; once filled, the kernel's copy is never read again, and
// SetCmdLineParams simply replaces it.
std::optional<std::vector<std::string>> cmdLineParams;

// The parameters after the program name, from the kernel's copy of the command line.
std::vector<std::string> ReadOwnCmdLine() {
    // The arguments are NUL-separated, and the first one is the program name, which is skipped. An
    // unreadable file yields an empty text and so no parameters.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> params;
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        // A final argument without its NUL still counts. A trailing NUL moves start to the end, so
        // no empty extra parameter appears.
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        if (!first)
            params.emplace_back(all, start, end - start);
        first = false;
        start = end + 1;
    }
    return params;
}

// Bytes of a multi-byte UTF-8 character fall outside these ranges, so each byte counts as
// non-alphanumeric.
bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsPathDelimiter(char c) { return c == ':' || c == '\\' || c == '/'; }

// 0-based offsets where the pieces start and end (end exclusive); nullopt when no piece.
std::optional<std::pair<std::size_t, std::size_t>> PieceRange(std::string_view text,
                                                              std::string_view separator,
                                                              int index) {
    // Piece `index` is reached by skipping `index` separators, each search starting after the
    // previous hit. For "a,b,,c" with "," index 2 gives (4,4), an empty piece, and index 4 gives
    // nullopt. An empty text has no pieces at all, not one empty piece.
    if (text.empty() || index < 0)
        return std::nullopt;
    // Without a separator the whole text is piece 0.
    if (separator.empty())
        return index == 0 ? std::optional(std::pair<std::size_t, std::size_t>(0, text.size()))
                          : std::nullopt;
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        std::size_t hit = text.find(separator, start);
        if (hit == std::string_view::npos)
            return std::nullopt;
        start = hit + separator.size();
    }
    std::size_t end = text.find(separator, start);
    return std::pair(start, end == std::string_view::npos ? text.size() : end);
}

// Matches are non-overlapping and found left to right, and an inserted replacement is never
// searched again. So "aaa" with "aa" replaced by "x" gives "xa", and doubling "'" into "''"
// finishes in one pass.
std::string ReplaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement) {
    // An empty pattern would match at every offset without advancing.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
        std::size_t hit = text.find(pattern, at);
        if (hit == std::string_view::npos)
            break;
        out.append(text, at, hit - at);
        out.append(replacement);
        at = hit + pattern.size();
    }
    out.append(text, at);
    return out;
}

} // namespace

bool HasCmdLineParam(std::string_view param) {
    std::lock_guard lock(cmdLineMutex);
    // The first call reads the process's own command line under the lock and caches it for every
    // later call.
    if (!cmdLineParams)
        cmdLineParams = ReadOwnCmdLine();
    for (const auto& p : *cmdLineParams)
        if (SameText(p, param))
            return true;
    return false;
}

void SetCmdLineParams(std::vector<std::string> params) {
    std::lock_guard lock(cmdLineMutex);
    cmdLineParams = std::move(params);
}

std::size_t LastPos(std::string_view sub, std::string_view text) {
    if (sub.empty())
        return 0;
    // rfind gives a 0-based offset, and adding 1 turns it into a position so that 0 can mean
    // absent: "b" in "abcb" gives 4.
    std::size_t hit = text.rfind(sub);
    return hit == std::string_view::npos ? 0 : hit + 1;
}

std::size_t LastPosFrom(std::string_view sub, std::string_view text, std::size_t from) {
    if (sub.empty() || from == 0)
        return 0;
    // `from` is a 1-based position, so from - 1 is its offset and a match may start exactly there:
    // "b" in "abcb" from 3 gives 2. A `from` of 0 has nothing to search.
    std::size_t hit = text.rfind(sub, from - 1);
    return hit == std::string_view::npos ? 0 : hit + 1;
}

int IndexOfString(std::string_view text, const std::vector<std::string>& items,
                  bool caseSensitive) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (caseSensitive ? items[i] == text : SameText(items[i], text))
            return static_cast<int>(i);
    return -1;
}

int IndexOfChar(char c, std::string_view chars) {
    // Unlike the position searches, this returns a 0-based index and -1 for none.
    std::size_t hit = chars.find(c);
    return hit == std::string_view::npos ? -1 : static_cast<int>(hit);
}

TTokenBounds GetTokenBounds(std::string_view text, std::string_view separator, int index) {
    auto range = PieceRange(text, separator, index);
    if (!range)
        return {};
    // The 0-based half-open range becomes 1-based inclusive bounds. In "ab,cd" piece 1 spans
    // offsets 3 to 5, giving Start 4 and End 5; an empty piece at offset 4 would give Start 5, End
    // 4.
    return {range->first + 1, static_cast<long>(range->second)};
}

std::string GetToken(std::string_view text, int index, std::string_view separator) {
    auto range = PieceRange(text, separator, index);
    return range ? std::string(text.substr(range->first, range->second - range->first))
                 : std::string();
}

int TokenCount(std::string_view text, std::string_view separator) {
    if (text.empty())
        return 0;
    if (separator.empty())
        return 1;
    // Uses the same left-to-right, non-overlapping search as PieceRange, so indexes 0 to count - 1
    // all exist: "a,,b" with "," has 3 pieces, and ",,," with ",," has 2.
    int count = 1;
    for (std::size_t at = text.find(separator); at != std::string_view::npos;
         at = text.find(separator, at + separator.size()))
        ++count;
    return count;
}

std::string ExtractToken(std::string_view text, int index, std::string_view separator) {
    // A NUL ends the text as for a C string. Without one, find gives npos and the whole text is
    // used.
    return GetToken(text.substr(0, text.find('\0')), index, separator);
}

int CountEntries(std::string_view list) {
    int count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find("<|>", start);
        const std::size_t stop = end == std::string_view::npos ? list.size() : end;
        // Only pieces with at least one character count, so empty pieces before, between or after
        // separators are skipped: "a<|><|>b" holds two entries.
        if (stop > start)
            ++count;
        if (end == std::string_view::npos)
            return count;
        // Skips the three characters of "<|>".
        start = end + 3;
    }
}

std::size_t NextUnquotedSemicolon(std::string_view text, std::size_t from) {
    // The result is a 1-based position, which is also the offset just past the semicolon, so it
    // can be passed back as `from` to find the next statement.
    std::size_t quotes = 0;
    std::size_t counted = 0; // quotes are counted up to this offset
    for (std::size_t at = text.find(';', from); at != std::string_view::npos;
         at = text.find(';', at + 1)) {
        // Each quote is counted once, always from offset 0, including quotes before `from`; a
        // doubled quote counts twice, which keeps the parity. In "a';'b;c" the semicolon at offset
        // 2 follows one quote and is skipped, while the one at offset 5 follows two, giving 6.
        for (; counted < at; ++counted)
            if (text[counted] == '\'')
                ++quotes;
        if (quotes % 2 == 0)
            return at + 1;
    }
    return 0;
}

std::string EscapeSingleQuotes(std::string_view text) { return ReplaceAll(text, "'", "''"); }

std::string RemoveChar(std::string_view text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char x : text)
        if (x != c)
            out += x;
    return out;
}

std::string CollapseSpaces(std::string_view text) {
    std::string trimmed = Trim(text);
    std::string out;
    out.reserve(trimmed.size());
    for (char c : trimmed)
        if (c != ' ' || out.empty() || out.back() != ' ')
            out += c;
    return out;
}

std::string ControlsToSpaces(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 33)
            c = ' ';
    return out;
}

std::string SpacesToUnderscores(std::string_view text) {
    // A text with no blank, including the empty text, only gets the leading "_": "ab" gives "_ab",
    // while "a b" gives "a_b".
    if (text.find(' ') == std::string_view::npos)
        return "_" + std::string(text);
    std::string out(text);
    for (char& c : out)
        if (c == ' ')
            c = '_';
    return out;
}

std::string ToIdentifierChars(std::string_view text) {
    std::string out(text);
    // Works byte by byte, so a two-byte UTF-8 character becomes "__".
    for (char& c : out)
        if (!IsAsciiAlnum(c))
            c = '_';
    return out;
}

void MakeUniqueIdentifiers(TStringList& list) {
    // Uses the list's own comparison, so duplicates follow the list's case rules; an entry never
    // conflicts with itself.
    auto heldByAnother = [&list](int self, const std::string& candidate) {
        for (int i = 0; i < list.Count(); ++i)
            if (i != self && list.CompareStrings(list[i], candidate) == 0)
                return true;
        return false;
    };
    // Entries are rewritten in order, so earlier entries are checked in their new form and later
    // ones in their old form. ["a b", "a_b"] becomes ["a_b_001", "a_b"], because entry 1 still
    // holds "a_b" when entry 0 is converted.
    for (int i = 0; i < list.Count(); ++i) {
        const std::string form = ToIdentifierChars(list[i]);
        std::string candidate = form;
        for (int n = 1; heldByAnother(i, candidate); ++n) {
            char suffix[16];
            // "%.3d" pads to at least three digits: 7 gives "_007", and 1000 gives "_1000".
            std::snprintf(suffix, sizeof suffix, "_%.3d", n);
            candidate = form + suffix;
        }
        list.Put(i, candidate);
    }
}

std::string ReplaceAllText(std::string_view text, std::string_view pattern,
                           std::string_view replacement) {
    // ReplaceAllText, ReplaceAllFast and ReplaceCharPairs all return ReplaceAll's result.
    return ReplaceAll(text, pattern, replacement);
}

std::string ReplaceAllFast(std::string_view text, std::string_view pattern,
                           std::string_view replacement) {
    return ReplaceAll(text, pattern, replacement);
}

std::string ReplaceCharPairs(std::string_view text, std::string_view pattern,
                             std::string_view replacement) {
    return ReplaceAll(text, pattern, replacement);
}

void LFToCRLF(std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test looks at the original text, so an existing CR LF stays as it is and "\n\n"
        // becomes "\r\n\r\n". An LF at offset 0 always gets a CR.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    text = std::move(out);
}

std::string StrBetween(std::string_view text, std::string_view startMarker,
                       std::string_view endMarker) {
    std::size_t start = text.find(startMarker);
    if (start == std::string_view::npos)
        return {};
    start += startMarker.size();
    std::size_t end = text.find(endMarker, start);
    if (end == std::string_view::npos)
        return {};
    return std::string(text.substr(start, end - start));
}

std::string TextBetween(std::string_view startMarker, std::string_view endMarker,
                        std::string_view text) {
    // Takes the markers before the text, the reverse of StrBetween's argument order.
    std::size_t start = text.find(startMarker);
    if (start == std::string_view::npos)
        return {};
    start += startMarker.size();
    // Unlike StrBetween, a missing or empty end marker yields the rest of the text. For "x=1" with
    // start "x=" and end ";" this gives "1", where StrBetween gives an empty text.
    std::size_t end = endMarker.empty() ? std::string_view::npos : text.find(endMarker, start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string TextBetweenDef(std::string_view startMarker, std::string_view endMarker,
                           std::string_view text, std::string_view def) {
    std::string between = TextBetween(startMarker, endMarker, text);
    // `def` also replaces a present but empty text between the markers.
    return between.empty() ? std::string(def) : between;
}

bool ParseStrictInt(std::string_view text, std::int32_t& value) {
    // Ten characters hold every positive 32-bit number; the written lines never need more.
    constexpr std::size_t MaxChars = 10;
    // The length is checked before parsing, so an overlong text is refused without being read. A
    // negative number can therefore have at most nine digits.
    if (text.size() > MaxChars)
        return false;
    const auto number = TryDecimalToInt(text);
    if (!number)
        return false;
    value = *number;
    return true;
}

std::string BoolToText(bool value) { return value ? "true" : "false"; }

std::string VariantToText(const Variant& value) {
    // Booleans are always written "true"/"false" here, whatever AsString would give for them.
    if (value.Kind() == VarKind::Boolean)
        return BoolToText(value.AsBoolean());
    return value.AsString();
}

std::string JoinVariants(const std::vector<Variant>& values, char separator) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += separator;
        // Calls AsString directly rather than VariantToText; an empty vector gives an empty text.
        out += values[i].AsString();
    }
    return out;
}

std::string GetPropertyText(const IPublishedProperties* object, std::string_view name) {
    if (!object)
        return {};
    // Only std::exception and types derived from it are caught here.
    try {
        std::optional<Variant> value = object->ReadPublishedProperty(name);
        if (!value)
            return {};
        if (value->Kind() == VarKind::Boolean)
            return BoolToText(value->AsBoolean());
        return value->AsString();
    } catch (const std::exception&) {
        return {}; // an unreadable property reads as empty, as for a missing one
    }
}

std::string StripFileExt(std::string_view path) {
    // Only the last dot counts: "a/b.tar.gz" gives "a/b.tar". "dir.v2/readme" is returned whole
    // because a delimiter follows its dot.
    std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(path);
    for (std::size_t i = dot + 1; i < path.size(); ++i)
        if (IsPathDelimiter(path[i]))
            return std::string(path); // the dot belongs to a folder name
    return std::string(path.substr(0, dot));
}

std::string FileNameOfPath(std::string_view path) {
    // Scans back from the end: "C:\a\b.txt" gives "b.txt". A path ending in a delimiter gives an
    // empty text, and a path without any delimiter is returned whole.
    for (std::size_t i = path.size(); i > 0; --i)
        if (IsPathDelimiter(path[i - 1]))
            return std::string(path.substr(i));
    return std::string(path);
}

std::string FolderOfPath(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i)
        if (IsPathDelimiter(path[i - 1]))
            return std::string(path.substr(0, i));
    return {};
}

std::string WithoutFullStop(const std::string& message) {
    std::size_t end = message.size();
    // Strips any mix of dots and bytes below 33 from the end: "Failed.  " gives "Failed", and
    // "..." gives an empty text.
    while (end > 0 &&
           (message[end - 1] == '.' || static_cast<unsigned char>(message[end - 1]) < 33))
        --end;
    return message.substr(0, end);
}

} // namespace eqir
