#pragma once
/// The receipt chain both receipt checks share (the main window's and the server's own send):
/// the received file as binary PKCS#7, its signed zip unpacked within bounds, the receipt
/// document and PDF found in any case, and the application number read from the document.
/// Each check keeps its own texts and its own rule on the signer's chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_store_st;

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

/// One file of a checked receipt held in memory: the name it is stored under and its bytes.
struct TReceiptFileBytes {
    std::string Name;
    std::string Bytes;
};

/// The received receipt's bytes `rpt` as binary PKCS#7: decoded when it is Base64 text (more
/// than three bytes beginning "MII"), as they are otherwise.
std::string ReceiptPkcs7Bytes(const std::string& rpt);

/// What the check of a received receipt's signatures found in memory (CheckReceiptSignature).
struct TReceiptSignature {
    /// The receipt as binary PKCS#7.
    std::string Pkcs7;
    /// Its signatures hold.
    bool Verified = false;
    /// Its signers' chain against the trusted certificates (TChainResult); 2 (ChainFailed)
    /// unless the signatures hold.
    int Chain = 2;
    /// The signed content (the receipt's zip); empty unless the signatures hold.
    std::string Content;
};

/// Checks the received receipt `received` (read as ReceiptPkcs7Bytes reads it) and its signers'
/// chain against `trust` in memory: nothing is written, so that a full disk cannot refuse the
/// office's receipt its check. `p7mName` stands for the PKCS#7 in the texts. A failed
/// verification is no exception; a receipt whose Base64 does not decode raises.
TReceiptSignature CheckReceiptSignature(const std::string& received, const std::string& p7mName,
                                        x509_store_st* trust);

/// What unpacking the signed content in memory found.
struct TReceiptContentBytes {
    /// Why nothing was unpacked; empty when the zip was read.
    std::string Error;
    /// The first receipt document found (ReceiptDocumentNames, any case); none without one.
    std::optional<TReceiptFileBytes> Document;
    /// "receipt.pdf" found in any case; none without one.
    std::optional<TReceiptFileBytes> Pdf;
};

/// The signed content `zip` unpacked without writing a file: read in memory through the bounded
/// extractor (MaxReceiptUnpackedBytes), so that a full disk cannot refuse the
/// office's receipt its check. `zipName` stands for the zip in the texts. An entry named as
/// another before it (flattened) replaces it, as unpacking into a folder does.
TReceiptContentBytes UnpackReceiptBytes(std::string_view zip, const std::string& zipName);

/// Writes the checked receipt's files after the receipt itself (`checked`: the receipt first,
/// then its document and PDF) beside the receipt `rpt`, where its store reads them; false with
/// "Could not write to <file>" when the disk refused one (nothing of that one is left). Not
/// durable: they are unpacked from the receipt, which is what is kept durably.
bool WriteBesideReceipt(const std::string& rpt, const std::vector<TReceiptFileBytes>& checked,
                        std::string& error);

/// The first existing receipt document of the folder, found in any case.
std::optional<std::string> FindReceiptDocument(const std::string& folder);

/// The trimmed text between "<APPNO>" and "</APPNO>", else between "<doc-number>" and
/// "</doc-number>"; empty when neither holds any.
std::string ReceiptApplicationNumber(const std::string& documentText);

} // namespace eqir
