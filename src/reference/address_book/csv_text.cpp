#include "reference/address_book/csv_text.h"

#include "platform/encoding.h"
#include "platform/exception.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace eqir {

namespace {

constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view Utf16LEMark = "\xFF\xFE";
constexpr std::string_view Utf16BEMark = "\xFE\xFF";

int FieldsAt(std::string_view record, char separator) {
    return CsvFieldCount(record, separator);
}

} // namespace

std::string DecodeCsvBytes(std::string_view bytes) {
    if (bytes.starts_with(Utf8Mark))
        return LegacyToUtf8(bytes.substr(Utf8Mark.size()));
    if (bytes.starts_with(Utf16LEMark))
        return ConvertToUtf8(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with(Utf16BEMark))
        return ConvertToUtf8(bytes.substr(2), "UTF-16BE");
    return LegacyToUtf8(bytes);
}

std::vector<std::string> SplitCsvRecords(std::string_view text) {
    std::vector<std::string> records;
    const std::size_t lastQuote = text.rfind('"');
    std::string record;
    bool quoted = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain runs are copied whole; only quotes and CRs need a look.
        const std::size_t special = text.find_first_of("\"\r", i);
        const std::size_t end = special == std::string_view::npos ? text.size() : special;
        record.append(text.substr(i, end - i));
        if (end == text.size())
            break;
        i = end + 1;
        if (text[end] == '"') {
            quoted = !quoted;
            record += '"';
            continue;
        }
        const bool crlf = i < text.size() && text[i] == '\n';
        if (crlf)
            ++i;
        // A spreadsheet's multi-line cell: the break stays in the value as LF.
        if (quoted && lastQuote != std::string_view::npos && lastQuote > end) {
            record += '\n';
            continue;
        }
        records.push_back(std::move(record));
        record.clear();
        quoted = false;
    }
    if (!record.empty())
        records.push_back(std::move(record));
    return records;
}

std::vector<std::string_view> CsvFields(std::string_view record, char separator) {
    std::vector<std::string_view> fields;
    if (record.empty())
        return fields;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '"')
            quoted = !quoted;
        else if (record[i] == separator && !quoted) {
            fields.push_back(record.substr(start, i - start));
            start = i + 1;
        }
    }
    fields.push_back(record.substr(start));
    return fields;
}

char ChooseCsvSeparator(std::string_view firstRecord) {
    return FieldsAt(firstRecord, ',') > FieldsAt(firstRecord, ';') ? ',' : ';';
}

int CsvFieldCount(std::string_view record, char separator) {
    if (record.empty())
        return 0;
    int count = 1;
    bool quoted = false;
    for (char c : record) {
        if (c == '"')
            quoted = !quoted;
        else if (c == separator && !quoted)
            ++count;
    }
    return count;
}

std::string CsvField(std::string_view record, int n, char separator) {
    if (n < 1)
        return {};
    int field = 1;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= record.size(); ++i) {
        const bool end = i == record.size();
        if (!end && record[i] == '"')
            quoted = !quoted;
        if (end || (record[i] == separator && !quoted)) {
            if (field == n)
                return std::string(record.substr(start, i - start));
            ++field;
            start = i + 1;
        }
    }
    return {};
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
    TCsvText csv;
    csv.Lines = SplitCsvRecords(DecodeCsvBytes(bytes));
    if (!csv.Lines.empty())
        csv.Separator = ChooseCsvSeparator(csv.Lines.front());
    return csv;
}

void WriteCsvFile(const std::string& path, std::string_view text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out)
            throw EInOutError("Cannot write " + temporary);
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        throw EInOutError("Cannot write " + path);
    }
}

} // namespace eqir
