#pragma once
/// Checks of attached PDF files: page count, encryption, signature and the Annex F filing
/// rules. The file is read by libqpdf (classic and stream cross-reference tables, object streams,
/// incremental updates); the rules are applied to the objects it reads.

#include <memory>
#include <string>
#include <vector>

namespace eqir {

/// One font of a PDF file as `GetFonts` lists it.
struct TPDFFontEntry {
    int Number = 0;   ///< object number of the font dictionary (0 when it is not an object)
    std::string Text; ///< "Embeded; " (when embedded) + BaseFont + "; " + Subtype
};

/// One PDF file opened for checking; the file stays open while the object exists.
/// Opening a missing or unreadable file raises EInOutError; a file that is not a PDF opens with
/// IsPDF false and answers every test as "not a PDF".
class TPDFDocument {
public:
    explicit TPDFDocument(const std::string& FileName);
    ~TPDFDocument();
    TPDFDocument(const TPDFDocument&) = delete;
    TPDFDocument& operator=(const TPDFDocument&) = delete;

    const std::string& FileName() const { return fileName_; }
    /// The file starts with "%PDF".
    bool IsPDF() const { return isPDF_; }
    /// Characters 6 to 9 of the header, trimmed ("1.4").
    const std::string& Version() const { return version_; }

    /// The third character of Version is a digit above 0 (1.1 to 1.9 pass).
    bool VersionOK() const;
    /// The pages found walking Root -> Pages (a declared /Count that differs does not count);
    /// -1 when not a PDF, when the cross-reference data is damaged (the file would have to be
    /// reconstructed), when it cannot be read, Count is no integer or the page tree loops.
    int GetPageCount();
    /// The file has an encryption dictionary or needs a password to be read.
    bool IsEncrypted();
    /// Some dictionary has /FT /Sig (objects inside object streams included).
    bool IsSigned();
    /// Some dictionary has /Type /FileSpec (names compared in upper case).
    bool HasFileSpec();
    /// The fonts of the file, in object order.
    std::vector<TPDFFontEntry> GetFonts();
    /// Every font is embedded or has a standard name; true without fonts.
    bool AllFontsEmbedded();
    /// Every /MediaBox fits A4 with tolerance: at most 227 x 312 mm in either orientation.
    bool CheckPageFormat();

private:
    struct TReader;
    /// The objects of the file, read once; raises when qpdf cannot read the file at all.
    TReader& Reader();

    std::string fileName_;
    bool isPDF_ = false;
    std::string version_;
    std::unique_ptr<TReader> reader_;
};

/// Largest media box size in tenths of a millimetre: A4 (2100 x 2970) with tolerance.
inline constexpr int MaxPageWidthTenthsMm = 2270;
inline constexpr int MaxPageHeightTenthsMm = 3120;

/// A point length in tenths of a millimetre, rounded to the nearest integer, halves to even.
int PointsToTenthsMm(double Points);

/// The Annex F test; Reason is set only when a rule with a reason text fails.
bool IsAnnexFCompliant(const std::string& FileName, std::string& Reason);
/// Some dictionary of the file has /FT /Sig; false when the file is not a PDF. Errors opening
/// the file propagate (EInOutError).
bool IsPDFFileSigned(const std::string& FileName);
/// The file is an encrypted PDF; false on any error.
bool IsPDFFileEncrypted(const std::string& FileName);
/// The page count of a ".pdf" file, or of a quoted list of names ("a","b": one page per file);
/// -1 when it cannot be determined.
int PdfPageCount(const std::string& Name);

} // namespace eqir
