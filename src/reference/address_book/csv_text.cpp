#include "reference/address_book/csv_text.h"

#include "platform/encoding.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace eqir {

namespace {

constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view Utf16LEMark = "\xFF\xFE";
constexpr std::string_view Utf16BEMark = "\xFE\xFF";

/// Where a character leaves a reader of one record's fields.
enum class TFieldState {
    Start,       ///< at a field's first character
    Plain,       ///< in a field that did not open with a quote: quotes are data
    Quoted,      ///< in a quoted value
    QuoteInside, ///< just after a quote in a quoted value: it closes, or a second one follows
};

/// The state after `c`; `cut` tells that `c` is a separator ending a field.
TFieldState NextFieldState(TFieldState state, char c, char separator, bool& cut) {
    cut = false;
    switch (state) {
    case TFieldState::Start:
        if (c == '"')
            return TFieldState::Quoted;
        break;
    case TFieldState::Plain:
        break;
    case TFieldState::Quoted:
        return c == '"' ? TFieldState::QuoteInside : TFieldState::Quoted;
    case TFieldState::QuoteInside:
        if (c == '"')
            return TFieldState::Quoted;
        break;
    }
    if (c == separator) {
        cut = true;
        return TFieldState::Start;
    }
    return TFieldState::Plain;
}

/// Calls `field(start, end)` for each field of a record, in order, while it answers true; an
/// empty record has none.
template <class Field> void ForEachFieldEnd(std::string_view record, char separator, Field field) {
    if (record.empty())
        return;
    TFieldState state = TFieldState::Start;
    std::size_t start = 0;
    std::size_t i = 0;
    const std::size_t size = record.size();
    while (i < size) {
        // Inside a plain field only the separator matters, inside a quoted value only a quote.
        if (state == TFieldState::Plain || state == TFieldState::Quoted) {
            const std::size_t stop = record.find(state == TFieldState::Plain ? separator : '"', i);
            if (stop == std::string_view::npos)
                break;
            i = stop;
        }
        bool cut = false;
        state = NextFieldState(state, record[i], separator, cut);
        if (cut) {
            if (!field(start, i))
                return;
            start = i + 1;
        }
        ++i;
    }
    field(start, size);
}

/// Cuts a decoded text into records, each followed by one CR in `out` (which may be the
/// text's own storage: it never writes ahead of what it has read). Answers the number of
/// records and, in `length`, the characters written; with `firstFields` it stops after the
/// first record and stores its field count.
std::size_t CutRecords(std::string_view text, char separator, char* out, int* firstFields = nullptr,
                       std::size_t* length = nullptr) {
    std::size_t records = 0, written = 0, line = 1, quoteLine = 0;
    bool recordOpen = false;
    int fields = 1;
    TFieldState state = TFieldState::Start;
    const std::size_t size = text.size();
    const char plainStops[] = {separator, '\r', '\n', '\0'};
    auto emit = [&](char c) {
        if (out)
            out[written] = c;
        ++written;
    };
    std::size_t i = 0;
    while (i < size) {
        // Runs that hold nothing to decide are copied whole.
        if (state == TFieldState::Plain || state == TFieldState::Quoted) {
            const std::size_t stop =
                text.find_first_of(state == TFieldState::Plain ? std::string_view(plainStops, 3)
                                                               : std::string_view("\"\r\n"),
                                   i);
            const std::size_t end = stop == std::string_view::npos ? size : stop;
            if (out && out + written != text.data() + i)
                std::memmove(out + written, text.data() + i, end - i);
            written += end - i;
            i = end;
            if (i == size)
                break;
        }
        const char c = text[i++];
        if (c == '\r' || c == '\n') {
            const bool crlf = c == '\r' && i < size && text[i] == '\n';
            if (crlf)
                ++i;
            ++line;
            // A lone LF is data; so is any line break inside a quoted value.
            if (c == '\n' || state == TFieldState::Quoted) {
                emit('\n');
                recordOpen = true;
                if (state != TFieldState::Quoted)
                    state = TFieldState::Plain;
                continue;
            }
            emit('\r');
            ++records;
            if (firstFields) {
                *firstFields = recordOpen ? fields : 0;
                break;
            }
            recordOpen = false;
            fields = 1;
            state = TFieldState::Start;
            continue;
        }
        bool cut = false;
        const TFieldState next = NextFieldState(state, c, separator, cut);
        if (next == TFieldState::Quoted && state == TFieldState::Start)
            quoteLine = line;
        state = next;
        fields += cut;
        recordOpen = true;
        emit(c);
    }
    if (state == TFieldState::Quoted)
        throw ECsvUnclosedQuote(quoteLine);
    // Unless the first record alone was asked for and has ended, a last one without a line
    // end counts when it holds anything.
    if (!(firstFields && records == 1)) {
        if (recordOpen) {
            emit('\r');
            ++records;
        }
        if (firstFields)
            *firstFields = recordOpen ? fields : 0;
    }
    if (length)
        *length = written;
    return records;
}

/// The fields of the first record with this separator; 0 when it is empty.
int FirstRecordFields(std::string_view text, char separator) {
    int fields = 0;
    try {
        CutRecords(text, separator, nullptr, &fields);
    } catch (const ECsvUnclosedQuote&) {
        // The first record runs to the end: its fields are counted as they stand.
        fields = CsvFieldCount(text, separator);
    }
    return fields;
}

/// The separator of a decoded text: each candidate cuts the first record as it would cut it.
char SeparatorOf(std::string_view text) {
    return FirstRecordFields(text, ',') > FirstRecordFields(text, ';') ? ',' : ';';
}

/// Legacy text is converted in pieces of about this size, each ending at a line break (a CR or
/// LF byte is never part of a character of an ASCII-based code page): a conversion needs room
/// for four times its input, which for a whole file would be several times the file.
constexpr std::size_t LegacyDecodePiece = std::size_t{1} << 20;

/// DecodeCsvBytes, reusing the bytes' own storage for UTF-8 and converting legacy text piece
/// by piece.
std::string DecodeOwned(std::string bytes) {
    const bool mark = bytes.compare(0, Utf8Mark.size(), Utf8Mark) == 0;
    if (IsValidUtf8(bytes)) {
        if (mark)
            bytes.erase(0, Utf8Mark.size());
        return bytes;
    }
    if (bytes.compare(0, Utf16LEMark.size(), Utf16LEMark) == 0 ||
        bytes.compare(0, Utf16BEMark.size(), Utf16BEMark) == 0)
        return DecodeCsvBytes(bytes);
    const std::string charset = LegacyCodePage();
    const std::string_view view = bytes;
    std::string text;
    text.reserve(view.size() + view.size() / 4 + 1);
    for (std::size_t at = mark ? Utf8Mark.size() : 0; at < view.size();) {
        std::size_t end = std::min(view.size(), at + LegacyDecodePiece);
        if (end < view.size()) {
            const std::size_t lineEnd = view.find_first_of("\r\n", end);
            end = lineEnd == std::string_view::npos ? view.size() : lineEnd + 1;
        }
        text += ConvertToUtf8(view.substr(at, end - at), charset);
        at = end;
    }
    return text;
}

} // namespace

ECsvUnclosedQuote::ECsvUnclosedQuote(std::size_t line)
    : Exception("The quoted value that starts on line " + std::to_string(line) +
                " is never closed"),
      Line(line) {}

std::string DecodeCsvBytes(std::string_view bytes) {
    if (bytes.starts_with(Utf8Mark))
        return LegacyToUtf8(bytes.substr(Utf8Mark.size()));
    if (bytes.starts_with(Utf16LEMark))
        return ConvertToUtf8(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with(Utf16BEMark))
        return ConvertToUtf8(bytes.substr(2), "UTF-16BE");
    return LegacyToUtf8(bytes);
}

TCsvRecords TCsvRecords::Parse(std::string bytes) {
    TCsvRecords records;
    records.text_ = DecodeOwned(std::move(bytes));
    std::string& text = records.text_;
    records.Separator = SeparatorOf(text);
    // Records are written over the text itself: CR LF shrinks to one character, so the
    // result fits, with one CR more at most for a last record without a line end.
    text.push_back('\0');
    const std::size_t size = text.size() - 1;
    std::size_t length = 0;
    records.count_ = CutRecords(std::string_view(text.data(), size), records.Separator, text.data(),
                                nullptr, &length);
    text.resize(length);
    text.shrink_to_fit();
    return records;
}

std::string_view TCsvRecords::At(std::size_t index) {
    if (index < atIndex_) {
        atIndex_ = 0;
        atOffset_ = 0;
    }
    for (; atIndex_ < index; ++atIndex_)
        atOffset_ = text_.find('\r', atOffset_) + 1;
    const std::size_t end = text_.find('\r', atOffset_);
    return std::string_view(text_).substr(atOffset_, end - atOffset_);
}

std::vector<std::string> SplitCsvRecords(std::string_view text, char separator) {
    std::string cut(text.size() + 1, '\0');
    const std::size_t count = CutRecords(text, separator, cut.data());
    std::vector<std::string> records;
    records.reserve(count);
    std::size_t at = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t end = cut.find('\r', at);
        records.emplace_back(cut, at, end - at);
        at = end + 1;
    }
    return records;
}

std::vector<std::string_view> CsvFields(std::string_view record, char separator, std::size_t most) {
    std::vector<std::string_view> fields;
    if (most == 0)
        return fields;
    ForEachFieldEnd(record, separator, [&](std::size_t start, std::size_t end) {
        fields.push_back(record.substr(start, end - start));
        return fields.size() < most;
    });
    return fields;
}

char ChooseCsvSeparator(std::string_view firstRecord) {
    return CsvFieldCount(firstRecord, ',') > CsvFieldCount(firstRecord, ';') ? ',' : ';';
}

int CsvFieldCount(std::string_view record, char separator) {
    int count = 0;
    ForEachFieldEnd(record, separator, [&count](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string CsvField(std::string_view record, int n, char separator) {
    if (n < 1)
        return {};
    const std::vector<std::string_view> fields =
        CsvFields(record, separator, static_cast<std::size_t>(n));
    return fields.size() == static_cast<std::size_t>(n) ? std::string(fields.back())
                                                        : std::string();
}

std::string CsvDequote(std::string_view value) {
    const bool quoted = !value.empty() && value.front() == '"' && value != "\"\"";
    std::string_view inner = value;
    if (quoted) {
        inner.remove_prefix(1);
        if (!inner.empty() && inner.back() == '"')
            inner.remove_suffix(1);
    }
    std::string out;
    out.reserve(inner.size() + 8);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '\n')
            out += '\r';
        out += c;
        if (quoted && c == '"' && i + 1 < inner.size() && inner[i + 1] == '"')
            ++i;
    }
    return out;
}

std::string CsvQuote(std::string_view value, char separator) {
    std::string out;
    const bool quote = value.find_first_of(std::string{separator, '\r', '"'}) != std::string::npos;
    if (quote)
        out += '"';
    for (char c : value) {
        if (c == '\r')
            continue;
        out += c;
        if (c == '"')
            out += '"';
    }
    if (quote)
        out += '"';
    return out;
}

TCsvText TCsvText::Parse(std::string_view bytes) {
    TCsvRecords records = TCsvRecords::Parse(std::string(bytes));
    TCsvText csv;
    csv.Separator = records.Separator;
    csv.Lines.reserve(records.Count());
    for (std::size_t n = 0; n < records.Count(); ++n)
        csv.Lines.emplace_back(records.At(n));
    return csv;
}

void WriteCsvFile(const std::string& path, std::string_view text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            throw EInOutError("Cannot write " + temporary);
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        throw EInOutError("Cannot write " + path);
    }
}

} // namespace eqir
