#include "app/services/receipt_reader.h"

#include "foundation/base64.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/string_utils.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <fstream>
#include <iterator>

namespace eqir {

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// True when the file's first bytes are the prefix.
bool StartsWith(const std::string& path, std::string_view prefix) {
    std::string head(prefix.size(), '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in.gcount() == static_cast<std::streamsize>(prefix.size()) && head == prefix;
}

} // namespace

void WriteReceiptPkcs7(const std::string& rpt, const std::string& p7m) {
    // Only a Base64 receipt is read into memory; DER is copied as it is.
    if (FileSize64(rpt) > 3 && StartsWith(rpt, "MII"))
        DecodeBase64ToFile(p7m, ReadWholeFile(rpt));
    else if (!CopyFileOver(rpt, p7m))
        throw Exception("Could not write to " + p7m);
}

TReceiptContent UnpackReceipt(const std::string& rcp, const std::string& zipCopy,
                              const std::string& folder) {
    TReceiptContent content;
    if (!CopyFileOver(rcp, zipCopy))
        throw Exception("Could not write to " + zipCopy);
    const std::int64_t unpacked = ZipContentSize(zipCopy);
    if (unpacked < 0 || unpacked > MaxReceiptUnpackedBytes) {
        content.Error = "File " + zipCopy + " does not unpack within " +
                        std::to_string(MaxReceiptUnpackedBytes) + " bytes , Size " +
                        std::to_string(unpacked);
        return content;
    }
    TZipLimits limits;
    limits.MaxEntryBytes = limits.MaxTotalBytes = MaxReceiptUnpackedBytes;
    const TZipExtraction extraction = ExtractZipBounded(zipCopy, folder, limits);
    if (!extraction.Ok()) {
        content.Error = extraction.Error;
        return content;
    }
    content.Document = FindReceiptDocument(folder).value_or(
        JoinPath(folder, ReceiptDocumentNames[std::size(ReceiptDocumentNames) - 1]));
    content.Pdf = FindFileAnyCase(folder, "receipt.pdf").value_or(JoinPath(folder, "receipt.pdf"));
    return content;
}

std::optional<std::string> FindReceiptDocument(const std::string& folder) {
    for (const char* name : ReceiptDocumentNames)
        if (auto found = FindFileAnyCase(folder, name))
            return found;
    return std::nullopt;
}

std::string ReceiptApplicationNumber(const std::string& documentText) {
    std::string number = Trim(StrBetween(documentText, "<APPNO>", "</APPNO>"));
    if (number.empty())
        number = Trim(StrBetween(documentText, "<doc-number>", "</doc-number>"));
    return number;
}

} // namespace eqir
