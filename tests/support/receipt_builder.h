#pragma once
/// Receipts as the office makes them: the receipt documents zipped, the zip signed into DER
/// PKCS#7 by the office's signer with `openssl cms -sign -binary -nodetach -noattr`.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// Entries of a receipt zip: name in the archive (taken as given, also unsafe ones), content.
using TReceiptEntries = std::vector<std::pair<std::string, std::string>>;

/// The signer's certificate and key (PEM files).
struct TReceiptSigner {
    TReceiptSigner() = default;
    TReceiptSigner(std::string certificate, std::string key)
        : Certificate(std::move(certificate)), Key(std::move(key)) {}
    /// Any record of certificate and key files (the PKI helpers' own).
    template <class TFiles>
    requires requires(const TFiles& files) {
        files.Certificate;
        files.Key;
    }
    TReceiptSigner(const TFiles& files) : Certificate(files.Certificate), Key(files.Key) {}

    std::string Certificate;
    std::string Key;
};

class TReceiptBuilder {
public:
    /// Works in `folder` (created when missing); signs with `signer` unless told otherwise.
    explicit TReceiptBuilder(std::string folder, TReceiptSigner signer = {});

    /// The usual entries: `document` with `text`, and "receipt.pdf".
    static TReceiptEntries Documents(const std::string& document = "xmit-receipt.xml",
                                     const std::string& text = "<doc-number> EP123 </doc-number>");

    /// Documents() whose "receipt.pdf" holds `pdfSize` bytes that do not shrink in the zip: a
    /// receipt of about that size.
    static TReceiptEntries DocumentsWithPdfOf(std::size_t pdfSize);

    /// A new zip of the entries in the work folder; answers its path.
    std::string Zip(const TReceiptEntries& entries);
    /// The DER PKCS#7 of the file signed by the builder's signer, or by `by`.
    std::string Sign(const std::string& file) const { return Sign(file, signer_); }
    std::string Sign(const std::string& file, const TReceiptSigner& by) const;
    /// The receipt of the entries: zipped, then signed.
    std::string Receipt(const TReceiptEntries& entries = Documents()) { return Sign(Zip(entries)); }
    std::string Receipt(const TReceiptEntries& entries, const TReceiptSigner& by) {
        return Sign(Zip(entries), by);
    }

    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    TReceiptSigner signer_;
    int made_ = 0;
};

} // namespace eqir::test
