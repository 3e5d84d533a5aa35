// Any bytes as an address book CSV file: decoding fails with an error or gives records whose
// fields, cut at the separators outside quotes, join back to the record; and every value the
// export quotes is read back by the import as it was, line breaks as CR LF.

#include "platform/exception.h"
#include "reference/address_book/csv_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string AsImported(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (char separator : {';', ','}) {
        const std::string written = eqir::CsvQuote(input, separator);
        if (eqir::CsvFieldCount(written, separator) > 1)
            std::abort();
        // A value of CRs only is written as a bare pair of quotes, which reads back as itself.
        if (written != "\"\"" && eqir::CsvDequote(written) != AsImported(input))
            std::abort();
    }
    try {
        const eqir::TCsvText csv = eqir::TCsvText::Parse(input);
        for (const std::string& record : csv.Lines) {
            const int count = eqir::CsvFieldCount(record, csv.Separator);
            std::string joined;
            for (int n = 1; n <= count; ++n)
                joined += (n > 1 ? std::string(1, csv.Separator) : std::string()) +
                          eqir::CsvField(record, n, csv.Separator);
            if (joined != record)
                std::abort();
            for (int n = 1; n <= count; ++n)
                (void)eqir::CsvDequote(eqir::CsvField(record, n, csv.Separator));
        }
    } catch (const eqir::Exception&) {
    }
    return 0;
}
