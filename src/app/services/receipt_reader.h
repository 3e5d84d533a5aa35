#pragma once
/// The receipt chain both receipt checks share (the main window's and the server's own send):
/// the received file as binary PKCS#7, its signed zip unpacked within bounds, the receipt
/// document and PDF found in any case, and the application number read from the document.
/// Each check keeps its own texts and its own rule on the signer's chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// Largest received receipt file (".rpt") or signed content (".rcp") the check reads: a
/// receipt holds a PDF and a short XML document, far below this.
inline constexpr std::int64_t MaxReceiptFileBytes = 64LL * 1024 * 1024;
/// Most the receipt zip may unpack to; a receipt is a few megabytes.
inline constexpr std::int64_t MaxReceiptUnpackedBytes = 256LL * 1024 * 1024;
/// Largest receipt document read for its application number.
inline constexpr std::int64_t MaxReceiptDocumentBytes = 16LL * 1024 * 1024;

/// The receipt documents in the order they are looked for.
inline constexpr const char* ReceiptDocumentNames[] = {"receipt.inf", "receipt.xml",
                                                       "xmit-receipt.xml"};

/// Writes the received receipt `rpt` to `p7m` as binary PKCS#7: decoded when it is Base64
/// text (more than three bytes beginning "MII"), copied as it is otherwise. Raises Exception
/// when `p7m` cannot be written.
void WriteReceiptPkcs7(const std::string& rpt, const std::string& p7m);

/// What unpacking the signed content found.
struct TReceiptContent {
    /// Why nothing was unpacked; empty when the zip was unpacked.
    std::string Error;
    /// The first existing receipt document (any case), else the folder's "xmit-receipt.xml".
    std::string Document;
    /// "receipt.pdf" found in any case, else its path in the folder.
    std::string Pdf;
};

/// Copies the signed content `rcp` (a zip) to `zipCopy` and unpacks it flattened into `folder`
/// through the bounded extractor (MaxReceiptUnpackedBytes); an unsafe entry name refuses the
/// whole archive. Raises Exception when the copy cannot be written.
TReceiptContent UnpackReceipt(const std::string& rcp, const std::string& zipCopy,
                              const std::string& folder);

/// One file of a checked receipt held in memory: the name it is stored under and its bytes.
struct TReceiptFileBytes {
    std::string Name;
    std::string Bytes;
};

/// The received receipt's bytes `rpt` as binary PKCS#7: decoded when it is Base64 text (more
/// than three bytes beginning "MII"), as they are otherwise.
std::string ReceiptPkcs7Bytes(const std::string& rpt);

/// What unpacking the signed content in memory found.
struct TReceiptContentBytes {
    /// Why nothing was unpacked; empty when the zip was read.
    std::string Error;
    /// The first receipt document found (ReceiptDocumentNames, any case); none without one.
    std::optional<TReceiptFileBytes> Document;
    /// "receipt.pdf" found in any case; none without one.
    std::optional<TReceiptFileBytes> Pdf;
};

/// UnpackReceipt without writing a file: the signed content `zip` is read in memory through
/// the bounded extractor (MaxReceiptUnpackedBytes), so that a full disk cannot refuse the
/// office's receipt its check. `zipName` stands for the zip in the texts. An entry named as
/// another before it (flattened) replaces it, as unpacking into a folder does.
TReceiptContentBytes UnpackReceiptBytes(std::string_view zip, const std::string& zipName);

/// The first existing receipt document of the folder, found in any case.
std::optional<std::string> FindReceiptDocument(const std::string& folder);

/// The trimmed text between "<APPNO>" and "</APPNO>", else between "<doc-number>" and
/// "</doc-number>"; empty when neither holds any.
std::string ReceiptApplicationNumber(const std::string& documentText);

} // namespace eqir
