#pragma once
/// The address book's CSV files: the records and fields of a file read for the import, and the
/// quoting and writing of the export. Records end at CR or CR LF; a lone LF is data inside a
/// value; a double quote switches between inside and outside quotes. Fields are counted from 1
/// and keep their quotes until `CsvDequote`.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TCsvText {
public:
    /// Decodes the bytes of a file and cuts them into records, choosing the separator from
    /// the first record.
    static TCsvText Parse(std::string_view bytes);

    std::vector<std::string> Lines;
    char Separator = ';';
};

/// The text of a file: a UTF-8 byte-order mark dropped, UTF-16 with its mark converted, valid
/// UTF-8 kept, anything else read in the legacy code page.
std::string DecodeCsvBytes(std::string_view bytes);
/// Records of a decoded text. A CR or CR LF inside an open quote stays in the value as LF,
/// unless that quote never closes: then the record is cut there.
std::vector<std::string> SplitCsvRecords(std::string_view text);
/// ";" unless the record has more ","-separated fields than ";"-separated ones.
char ChooseCsvSeparator(std::string_view firstRecord);
/// 0 for an empty record, else one more than the separators outside quotes.
int CsvFieldCount(std::string_view record, char separator);
/// Field `n` (from 1) with its quotes; empty when the record has no such field.
std::string CsvField(std::string_view record, int n, char separator);
/// Every field of a record (from 1 at index 0), quotes kept, cut in one pass; none for an
/// empty record.
std::vector<std::string_view> CsvFields(std::string_view record, char separator);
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
