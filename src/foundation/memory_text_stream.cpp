/*
 * Converts values to and from a format that holds one value per text line. A line break inside a
 * value is stored as "||" and the empty text as the marker line, so a value never spans two lines.
 * The free functions convert between the two forms. TMemoryTextStream reads and writes through its
 * Lines table and a single Position cursor, which every read and write advances. TTextLineWriter
 * appends the same lines straight into a caller's text, with CR LF after each. Reading turns each
 * "||" back into CR LF, so a lone CR or LF that was written comes back as CR LF.
 */
#include "foundation/memory_text_stream.h"

#include "platform/sysutils.h"

#include <cstring>

namespace eqir {

namespace {
constexpr std::string_view kEmptyText = "snil";
constexpr std::string_view kBars = "||";

/// The line without blanks and control characters at either end, as Trim does, without a copy.
std::string_view Trimmed(std::string_view s) {
    // Every byte up to and including the space counts as blank, so tabs, CR and other control
    // characters are dropped too; the unsigned cast keeps UTF-8 bytes above 127 from comparing as
    // negative and being trimmed.
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}
} // namespace

bool HasLineBreak(std::string_view s) {
    // A short text is looked at directly, a long one with memchr.
    if (s.size() <= 16) {
        for (const char c : s)
            if (c == '\r' || c == '\n')
                return true;
        return false;
    }
    return std::memchr(s.data(), '\r', s.size()) || std::memchr(s.data(), '\n', s.size());
}

std::string LineBreaksToBars(std::string_view s) {
    if (!HasLineBreak(s))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // CR LF becomes a single "||", and so does a lone CR; for example "a\r\nb\rc\nd" becomes
        // "a||b||c||d".
        if (c == '\r') {
            out += kBars;
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += kBars;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// s with every "||" turned into CR LF, into `out` (replacing what it held, keeping its storage).
void AssignBarsToLineBreaks(std::string& out, std::string_view s) {
    // Names and short values are looked through here; longer lines with the library's search.
    std::size_t bars = std::string_view::npos;
    if (s.size() <= 16) {
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == '|' && s[i + 1] == '|') {
                bars = i;
                break;
            }
    } else {
        bars = s.find(kBars);
    }
    if (bars == std::string_view::npos) {
        out.assign(s);
        return;
    }
    // The runs between the bars, each followed by CR LF.
    out.clear();
    std::size_t from = 0;
    do {
        // Each run before a "||" gets CR LF, and the tail after the last pair is appended bare:
        // "a||b" gives "a\r\nb". The search resumes after the pair, so "|||" gives "\r\n|".
        out.append(s.substr(from, bars - from)).append("\r\n");
        from = bars + kBars.size();
        bars = s.find(kBars, from);
    } while (bars != std::string_view::npos);
    out.append(s.substr(from));
}

} // namespace

std::string BarsToLineBreaks(std::string_view s) {
    std::string out;
    AssignBarsToLineBreaks(out, s);
    return out;
}

bool IsListEndLine(std::string_view line) {
    // A line of one byte, as names and ends mostly are, needs no trimming.
    return line.size() == 1 ? line[0] == '}' : Trimmed(line) == "}";
}

std::string LineText(std::string_view line) {
    std::string out;
    AssignLineText(out, line);
    return out;
}

void AssignLineText(std::string& out, std::string_view line) {
    // Only the exact marker means empty; the line is not trimmed here, so the marker with a blank
    // around it stays text.
    if (line == kEmptyText)
        out.clear();
    else
        AssignBarsToLineBreaks(out, line);
}

// An empty text is written as the marker so that it still takes a line of its own and reads back
// as empty.
void TTextLineWriter::WriteString(std::string_view s) { WriteLine(s.empty() ? kEmptyText : s); }

void TTextLineWriter::WriteLine(std::string_view s) {
    if (HasLineBreak(s))
        text_.append(LineBreaksToBars(s));
    else
        text_.append(s);
    // CR LF after every line, the same as Lines.Text() would give for the stream's lines.
    text_.append("\r\n");
}

void TMemoryTextStream::ReadListBegin() { ++Position; }

void TMemoryTextStream::ReadListEnd() { ++Position; }

bool TMemoryTextStream::EndOfList() { return Trimmed(Current()) == "}"; }

bool TMemoryTextStream::LineIs(std::string_view text) { return Trimmed(Current()) == text; }

bool TMemoryTextStream::ReadBoolean() {
    // Position advances only after Current() has read the line, so a read outside the lines throws
    // and leaves Position where it was.
    const bool b = Trimmed(Current()) == "1";
    ++Position;
    return b;
}

std::int32_t TMemoryTextStream::ReadInteger() {
    const std::int32_t i = StrToInt(Trim(Current()));
    ++Position;
    return i;
}

void TMemoryTextStream::ReadString(std::string& s) {
    s = LineText(Current());
    ++Position;
}

void TMemoryTextStream::ReadStrings(TStringList& list) {
    const std::string& line = Current();
    // The marker gives an empty list; otherwise the "||" become CR LF and SetText splits the text
    // into items.
    const std::string text = line == kEmptyText ? std::string() : BarsToLineBreaks(line);
    list.Clear();
    list.SetText(text);
    ++Position;
}

void TMemoryTextStream::WriteBoolean(bool b) { WriteLine(b ? "1" : "0"); }

void TMemoryTextStream::WriteInteger(std::int32_t i) { WriteLine(IntToStr(i)); }

void TMemoryTextStream::WriteString(std::string_view s) { WriteLine(s.empty() ? kEmptyText : s); }

// An empty list is written as the marker; otherwise the items are joined with "||" into one line.
void TMemoryTextStream::WriteStrings(const TStringList& list) {
    if (list.Empty()) {
        WriteLine(kEmptyText);
        return;
    }
    std::string joined;
    for (int i = 0; i < list.Count(); ++i) {
        if (i > 0)
            joined += kBars;
        joined += list[i];
    }
    WriteLine(joined);
}

void TMemoryTextStream::WriteListBegin() { WriteLine("{"); }

void TMemoryTextStream::WriteListEnd() { WriteLine("}"); }

std::int32_t TMemoryTextStream::AppendFrom(TVirtualStream& source, std::int32_t count) {
    // The texts are added at the end whatever Position is, and Position itself is not moved.
    for (std::int32_t i = 0; i < count; ++i)
        Lines.Add(source.ReadString());
    return Position;
}

std::int32_t TMemoryTextStream::Seek(std::int32_t offset, std::uint16_t origin) {
    const std::int64_t count = Lines.Count();
    switch (origin) {
    case 0:
        // The offset is clamped to the line count but not at zero. With 10 lines, Seek(20, 0)
        // gives 10, which is past the last line, where the next write appends.
        Position = static_cast<std::int32_t>(offset < count ? offset : count);
        break;
    case 1: {
        // Summing in 64 bits keeps Position + offset from overflowing before the clamp.
        const std::int64_t sum = static_cast<std::int64_t>(Position) + offset;
        Position = static_cast<std::int32_t>(sum < count ? sum : count);
        break;
    }
    case 2: {
        // Counts back from the end, clamped to 0..INT32_MAX: with 10 lines, Seek(3, 2) gives 7. An
        // unknown origin leaves Position unchanged.
        const std::int64_t diff = count - offset;
        Position = static_cast<std::int32_t>(diff < 0 ? 0 : diff > INT32_MAX ? INT32_MAX : diff);
        break;
    }
    default:
        break;
    }
    return Position;
}

void TMemoryTextStream::WriteLine(std::string_view s) {
    std::string line = LineBreaksToBars(s);
    // At or past the end the line is appended, so a Position beyond the last line still adds
    // exactly one line at the end.
    if (Position > Lines.Count() - 1)
        Lines.Add(std::move(line));
    else
        Lines.Put(Position, std::move(line));
    ++Position;
}

} // namespace eqir
