#pragma once
/// The address book's CSV files: the records and fields of a file read for the import, and the
/// quoting and writing of the export. Records end at CR or CR LF; a lone LF is data inside a
/// value. Only a double quote that opens a field (at the record's start or right after a
/// separator) starts a quoted value, which may hold separators and line breaks and ends at the
/// next single double quote; any other double quote is data. Fields are counted from 1 and
/// keep their quotes until `CsvDequote`.

#include "platform/exception.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// A file whose quoted value never closes: nothing of it can be read as its writer meant.
class ECsvUnclosedQuote : public Exception {
public:
    /// `line` counts from 1 in the file as an editor shows it (CR, CR LF and LF each end one).
    explicit ECsvUnclosedQuote(std::size_t line);
    std::size_t Line;
};

/// The records of a file in one text, read from the first to the last: the import's form,
/// which holds the file once however many records it has.
class TCsvRecords {
public:
    /// Decodes the bytes, chooses the separator from the first record and finds the records;
    /// raises ECsvUnclosedQuote when a quoted value never closes.
    static TCsvRecords Parse(std::string bytes);

    std::size_t Count() const { return count_; }
    /// Record `index` (below Count); the next one after the last asked for is found at once.
    std::string_view At(std::size_t index);

    char Separator = ';';

private:
    /// Every record followed by one CR; line breaks inside values are LF.
    std::string text_;
    std::size_t count_ = 0;
    std::size_t atIndex_ = 0;
    std::size_t atOffset_ = 0;
};

class TCsvText {
public:
    /// Decodes the bytes of a file and cuts them into records, choosing the separator from
    /// the first record; raises ECsvUnclosedQuote as TCsvRecords does.
    static TCsvText Parse(std::string_view bytes);

    std::vector<std::string> Lines;
    char Separator = ';';
};

/// The text of a file: a UTF-8 byte-order mark dropped, UTF-16 with its mark converted, valid
/// UTF-8 kept, anything else read in the legacy code page.
std::string DecodeCsvBytes(std::string_view bytes);
/// Records of a decoded text cut with `separator`. A CR or CR LF inside a quoted value stays
/// in it as LF; raises ECsvUnclosedQuote when a quoted value never closes.
std::vector<std::string> SplitCsvRecords(std::string_view text, char separator = ';');
/// ";" unless the record has more ","-separated fields than ";"-separated ones.
char ChooseCsvSeparator(std::string_view firstRecord);
/// 0 for an empty record, else one more than the separators outside quoted values.
int CsvFieldCount(std::string_view record, char separator);
/// Field `n` (from 1) with its quotes; empty when the record has no such field.
std::string CsvField(std::string_view record, int n, char separator);
/// The first `most` fields of a record (from 1 at index 0), quotes kept, cut in one pass;
/// none for an empty record.
std::vector<std::string_view> CsvFields(std::string_view record, char separator,
                                        std::size_t most = std::string_view::npos);
/// A quoted value loses its enclosing quotes and doubled quotes become one (a bare `""` stays
/// as it is); then every LF gets a CR before it.
std::string CsvDequote(std::string_view value);
/// The export's form of a value: quoted, inner quotes doubled, when it holds the separator, a
/// CR or a quote; then every CR removed.
std::string CsvQuote(std::string_view value, char separator);
/// Writes the text to a temporary file beside `path` and renames it over `path`; raises
/// EInOutError when that fails.
void WriteCsvFile(const std::string& path, std::string_view text);

} // namespace eqir
