/*
 * Reads an office receipt without touching the data folder. ReceiptPkcs7Bytes turns Base64 text
 * into binary PKCS#7, CheckReceiptSignature verifies it and yields the signed zip, and
 * UnpackReceiptBytes takes the receipt document and PDF out of that zip through an anonymous
 * in-memory file. WriteBesideReceipt later puts those files next to the ".rpt".
 * FindReceiptDocument and ReceiptApplicationNumber find a document on disk and read the
 * application number from its text.
 */
#include "app/services/receipt_reader.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "crypto/trust_store.h"
#include "foundation/base64.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/string_utils.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace eqir {

// Example: a 3-byte "MII" is returned unchanged, as is any binary receipt.
std::string ReceiptPkcs7Bytes(const std::string& rpt) {
    if (rpt.size() > 3 && rpt.compare(0, 3, "MII") == 0)
        return DecodeStringBase64(rpt);
    return rpt;
}

TReceiptContentBytes UnpackReceiptBytes(std::string_view zip, const std::string& zipName) {
    TReceiptContentBytes content;
    // The zip's reader reads a file: one in memory, which no disk can refuse.
    const int fd = ::memfd_create("receipt-content", MFD_CLOEXEC);
    if (fd < 0) {
        content.Error = "File " + zipName + " could not be read in memory";
        return content;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::size_t written = 0;
    // The loop continues after partial writes. A write giving zero or an error stops it, and the
    // short count then forces the size to -1 below.
    while (written < zip.size()) {
        const ssize_t n = ::write(fd, zip.data() + written, zip.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // Extractor errors name the "/proc" path; this swaps in `zipName`.
    const auto named = [&](std::string text) { return StringReplace(text, path, zipName); };
    // A short write and any negative or oversized content size all refuse the zip before anything
    // is extracted.
    const std::int64_t unpacked = written == zip.size() ? ZipContentSize(path) : -1;
    if (unpacked < 0 || unpacked > MaxReceiptUnpackedBytes) {
        ::close(fd);
        content.Error = "File " + zipName + " does not unpack within " +
                        std::to_string(MaxReceiptUnpackedBytes) + " bytes , Size " +
                        std::to_string(unpacked);
        return content;
    }
    const auto isDocument = [](const std::string& bare) {
        return std::any_of(std::begin(ReceiptDocumentNames), std::end(ReceiptDocumentNames),
                           [&](const char* known) { return SameText(bare, known); });
    };
    const auto isPdf = [](const std::string& bare) { return SameText(bare, "receipt.pdf"); };
    std::vector<TReceiptFileBytes> found;
    TZipLook look;
    // Only the document names and "receipt.pdf" are taken, whatever their size.
    look.Wants = [&](const std::string& bare, std::int64_t) {
        return isDocument(bare) || isPdf(bare);
    };
    look.Take = [&](const std::string& bare, std::string_view bytes) {
        // Flattened, a later entry of the same name takes the earlier one's place.
        std::erase_if(found, [&](const TReceiptFileBytes& f) { return SameText(f.Name, bare); });
        found.push_back({bare, std::string(bytes)});
    };
    TZipLimits limits;
    // Both each entry and the whole extraction are bounded by the same limit.
    limits.MaxEntryBytes = limits.MaxTotalBytes = MaxReceiptUnpackedBytes;
    const TZipExtraction extraction = ExtractZipSelected(
        path, {}, limits, [](const std::string&) { return false; }, look);
    ::close(fd);
    if (!extraction.Ok()) {
        content.Error = named(extraction.Error);
        return content;
    }
    // Names are tried in priority order, so "receipt.inf" wins over "receipt.xml" wherever each
    // lies in the zip.
    for (const char* known : ReceiptDocumentNames) {
        for (const TReceiptFileBytes& file : found)
            if (!content.Document && SameText(file.Name, known))
                content.Document = file;
    }
    for (const TReceiptFileBytes& file : found)
        if (isPdf(file.Name))
            content.Pdf = file;
    return content;
}

// ReceiptPkcs7Bytes runs outside the try, so a Base64 error propagates. Any failed verification
// sets Chain to ChainFailed and clears Content, so unverified content never reaches the caller.
TReceiptSignature CheckReceiptSignature(const std::string& received, const std::string& p7mName,
                                        x509_store_st* trust) {
    TReceiptSignature signature;
    signature.Pkcs7 = ReceiptPkcs7Bytes(received);
    try {
        signature.Chain = VerifyPkcs7BytesAndChain(signature.Pkcs7, p7mName, trust,
                                                   signature.Verified, signature.Content);
    } catch (const ECryptoError&) {
        signature.Verified = false;
    }
    if (!signature.Verified) {
        signature.Chain = ChainFailed;
        signature.Content.clear();
    }
    return signature;
}

bool WriteBesideReceipt(const std::string& rpt, const std::vector<TReceiptFileBytes>& checked,
                        std::string& error) {
    // Starts at 1 because `checked[0]` is the receipt itself. Files written before a failure stay;
    // only the failing one is removed.
    for (std::size_t i = 1; i < checked.size(); ++i) {
        const std::string path = JoinPath(ExtractFileDir(rpt), checked[i].Name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << checked[i].Bytes;
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            error = "Could not write to " + path;
            return false;
        }
    }
    return true;
}

// The first name in ReceiptDocumentNames order that exists wins.
std::optional<std::string> FindReceiptDocument(const std::string& folder) {
    for (const char* name : ReceiptDocumentNames)
        if (auto found = FindFileAnyCase(folder, name))
            return found;
    return std::nullopt;
}

std::string ReceiptApplicationNumber(const std::string& documentText) {
    std::string number = Trim(StrBetween(documentText, "<APPNO>", "</APPNO>"));
    // The doc-number tag is used only when the trimmed APPNO text is empty.
    if (number.empty())
        number = Trim(StrBetween(documentText, "<doc-number>", "</doc-number>"));
    return number;
}

} // namespace eqir
