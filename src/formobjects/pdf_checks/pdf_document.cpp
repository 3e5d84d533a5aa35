/*
 * Opens a file, checks its "%PDF" header and version, and answers the Annex F filing tests (page
 * count, page size, embedded file specifications, fonts), encryption and signature questions
 * through libqpdf. TPDFDocument reads the header itself and builds a TReader only for files that
 * start with "%PDF". TReader keeps a strict qpdf reading for the page count and builds a tolerant
 * one when the strict reading failed. Every object-walking test goes through TReader::Objects,
 * which reads the object list once and keeps it for the next test. The free functions wrap a
 * temporary TPDFDocument and turn its errors into false or -1.
 */
#include "formobjects/pdf_checks/pdf_document.h"

#include "platform/exception.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cctype>
#include <cfenv>
#include <climits>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>

namespace eqir {

namespace {

const char* const ReasonVersion = "The PDF file you tried to attach does not comply with Annex F "
                                  "standard. It must be Adobe PDF version 1.1 or higher.";
const char* const ReasonPageCount = "Unknown number of pages in PDF file. File is rejected.";
const char* const ReasonPageFormat =
    "The PDF file you tried to attach does not comply with Annex F "
    "standard. PDF pages format does not comply with format A4.";
const char* const ReasonFileSpec = "The PDF file you tried to attach does not comply with Annex F "
                                   "standard. It appears to contain embedded OLE objects.";
const char* const ReasonFonts = "The PDF file you tried to attach does not comply with Annex F "
                                "standard. Some fonts used in it have not been embedded.";

// Searched for in font texts, which GetFonts prefixes with "Embeded; ", so a text counts as
// embedded when it begins with or contains this marker.
const char* const EmbeddedMarker = "Embeded;";

/// Direct objects nest only as deep as the file writes them; a bound keeps a hostile file from
/// exhausting the stack.
constexpr int MaxDirectNesting = 64;

// Empty when the text is only whitespace, so the caller gets "" and never a negative length.
std::string PdfTrim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string PdfUpperCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

/// The name's text without its "/"; empty for anything that is not a name.
std::string NameText(QPDFObjectHandle value) {
    if (!value.isName())
        return {};
    std::string name = value.getName();
    return name.empty() ? name : name.substr(1);
}

bool HasNameValue(QPDFObjectHandle dict, const char* key, const char* wanted) {
    return dict.hasKey(key) && dict.getKey(key).isName() && dict.getKey(key).getName() == wanted;
}

/// Calls Visit for every dictionary of the object: its own (a stream's dictionary included) and
/// the direct dictionaries nested in it. Indirect references are not followed: each indirect
/// object is visited on its own.
void ForEachDictionary(QPDFObjectHandle object, int depth,
                       const std::function<void(QPDFObjectHandle)>& Visit) {
    // Past the bound the rest of that branch is skipped without error, so a test sees fewer
    // dictionaries and does not fail.
    if (depth > MaxDirectNesting)
        return;
    if (object.isStream()) {
        ForEachDictionary(object.getDict(), depth + 1, Visit);
        return;
    }
    if (object.isDictionary()) {
        Visit(object);
        for (auto& [key, value] : object.ditems())
            if (!value.isIndirect())
                ForEachDictionary(value, depth + 1, Visit);
    } else if (object.isArray()) {
        for (auto& item : object.aitems())
            if (!item.isIndirect())
                ForEachDictionary(item, depth + 1, Visit);
    }
}

// An index past the array's end or a non-number entry gives -1, so a short or malformed box still
// yields a size and raises nothing.
double NumberOrMinusOne(QPDFObjectHandle box, int index) {
    if (index >= box.getArrayNItems())
        return -1;
    QPDFObjectHandle item = box.getArrayItem(index);
    return item.isNumber() ? item.getNumericValue() : -1;
}

std::string ExtensionOf(const std::string& name) {
    // Only a dot after the last slash counts, so "dir.v/file" gives "" and "a.pdf" gives ".pdf".
    const auto pos = name.find_last_of("./");
    if (pos == std::string::npos || name[pos] != '.')
        return {};
    return name.substr(pos);
}

} // namespace

/// qpdf's view of the file. The strict reading refuses damaged cross-reference data, so that a
/// page count is only given from a sound file; the tests that look at every object fall back to
/// qpdf's reconstruction of a damaged file.
struct TPDFDocument::TReader {
    explicit TReader(const std::string& fileName) : fileName_(fileName) {
        // Recovery is off, so processFile raises on damaged cross-reference data and strictOpened_
        // stays false.
        strict_.setSuppressWarnings(true);
        strict_.setAttemptRecovery(false);
        try {
            strict_.processFile(fileName.c_str());
            strictOpened_ = true;
        } catch (const QPDFExc& e) {
            // A password error is remembered so that Objects can report it instead of trying the
            // tolerant reading, which would need the password too.
            needsPassword_ = e.getErrorCode() == qpdf_e_password;
        } catch (const std::exception&) {
        }
    }

    /// A reading that tolerates damage; raises when qpdf cannot read the file at all.
    QPDF& Lenient() {
        // A file the strict reading accepted is reused, so no second QPDF is built for a sound
        // file.
        if (strictOpened_)
            return strict_;
        if (!lenient_) {
            auto pdf = std::make_unique<QPDF>();
            pdf->setSuppressWarnings(true);
            // Built with qpdf's default recovery; when this raises, lenient_ stays empty and the
            // next call tries again.
            pdf->processFile(fileName_.c_str());
            lenient_ = std::move(pdf);
        }
        return *lenient_;
    }

    /// Every indirect object of the file (those inside object streams included).
    const std::vector<QPDFObjectHandle>& Objects() {
        if (objectsRead_)
            return objects_;
        if (needsPassword_)
            throw Exception("The PDF file \"" + fileName_ + "\" needs a password to be read");
        try {
            objects_ = Lenient().getAllObjects();
            for (auto& object : objects_)
                object.isDictionary(); // resolves it now, so that damage shows here
        } catch (const std::exception& e) {
            // The fallback runs only once: when the strict reading never opened, or the tolerant
            // one was already in use, a second failure is final.
            if (!strictOpened_ || lenient_)
                throw Exception(std::string("The PDF file cannot be read: ") + e.what());
            // Damage the strict reading found only now: read again with reconstruction.
            strictOpened_ = false;
            // Marks the strict reading as unreliable so that GetPageCount returns -1 from then on;
            // this takes effect only after Objects has run.
            strictDamaged_ = true;
            objects_ = Lenient().getAllObjects();
        }
        objectsRead_ = true;
        return objects_;
    }

    void ForEachDictionary(const std::function<void(QPDFObjectHandle)>& Visit) {
        for (const auto& object : Objects())
            eqir::ForEachDictionary(object, 0, Visit);
    }

    std::string fileName_;
    QPDF strict_;
    bool strictOpened_ = false;
    bool strictDamaged_ = false;
    bool needsPassword_ = false;
    std::unique_ptr<QPDF> lenient_;
    std::vector<QPDFObjectHandle> objects_;
    bool objectsRead_ = false;
};

TPDFDocument::TPDFDocument(const std::string& FileName) : fileName_(FileName) {
    std::ifstream file(FileName, std::ios::binary);
    if (!file)
        throw EInOutError("Cannot open file \"" + FileName + "\"");
    // Ten bytes are enough for "%PDF-" plus a version such as "1.4"; a shorter file keeps only the
    // gcount bytes read.
    char header[10] = {};
    file.read(header, sizeof header);
    const std::string text(header, static_cast<std::size_t>(file.gcount()));
    isPDF_ = StartsWith(text, "%PDF");
    // Characters from index 5 on: for "%PDF-1.4\n" this takes "1.4\n", and trimming leaves "1.4".
    if (text.size() > 5)
        version_ = PdfTrim(text.substr(5, 4));
    if (isPDF_)
        reader_ = std::make_unique<TReader>(FileName);
}

TPDFDocument::~TPDFDocument() = default;

TPDFDocument::TReader& TPDFDocument::Reader() {
    if (!reader_)
        throw Exception("The file \"" + fileName_ + "\" is not a PDF file");
    return *reader_;
}

bool TPDFDocument::VersionOK() const {
    // Index 2 is the digit after the dot: "1.4" passes, "1.0" fails, and a version shorter than
    // three characters fails.
    return version_.size() >= 3 && version_[2] >= '1' && version_[2] <= '9';
}

int TPDFDocument::GetPageCount() {
    // reader_ exists whenever isPDF_ is true, so it is dereferenced only after that check; damage
    // found by an earlier object walk also gives -1.
    if (!isPDF_ || !reader_->strictOpened_ || reader_->strictDamaged_)
        return -1;
    try {
        QPDFObjectHandle pages = reader_->strict_.getRoot().getKey("/Pages");
        if (!pages.isDictionary())
            return -1;
        QPDFObjectHandle count = pages.getKey("/Count");
        if (!count.isInteger())
            return -1;
        // The declared count is only a claim: the pages qpdf finds by walking the tree stand
        // where the two differ, and a tree that loops (qpdf raises) is damage.
        const std::size_t walked = reader_->strict_.getAllPages().size();
        // Keeps the size_t to int cast in range.
        if (walked > static_cast<std::size_t>(INT_MAX))
            return -1;
        return static_cast<int>(walked);
    } catch (const std::exception&) {
        return -1;
    }
}

bool TPDFDocument::IsEncrypted() {
    TReader& reader = Reader();
    if (reader.needsPassword_)
        return true;
    // When the strict reading failed for another reason, this builds the tolerant reading and may
    // raise.
    return reader.Lenient().isEncrypted();
}

bool TPDFDocument::IsSigned() {
    bool found = false;
    // Reader raises for a non-PDF file; IsPDFFileSigned checks IsPDF first to avoid this.
    Reader().ForEachDictionary([&](QPDFObjectHandle dict) {
        if (HasNameValue(dict, "/FT", "/Sig"))
            found = true;
    });
    return found;
}

bool TPDFDocument::HasFileSpec() {
    bool found = false;
    Reader().ForEachDictionary([&](QPDFObjectHandle dict) {
        // The name is compared in upper case, so "/FileSpec" and "/Filespec" both match.
        if (dict.hasKey("/Type") && dict.getKey("/Type").isName() &&
            PdfUpperCase(dict.getKey("/Type").getName()) == "/FILESPEC")
            found = true;
    });
    return found;
}

namespace {

bool HasFontFile(QPDFObjectHandle dict) {
    if (!dict.isDictionary())
        return false;
    for (const auto& key : dict.getKeys())
        if (StartsWith(key, "/FontFile"))
            return true;
    return false;
}

} // namespace

std::vector<TPDFFontEntry> TPDFDocument::GetFonts() {
    struct TFound {
        TPDFFontEntry Entry;
        QPDFObjectHandle Descendants;
    };
    std::vector<TFound> found;
    for (const auto& object : Reader().Objects()) {
        // Fonts that are direct dictionaries nested in another object get that object's number,
        // which is also the key used for descendant lookup below.
        const int number = object.getObjectID();
        eqir::ForEachDictionary(object, 0, [&](QPDFObjectHandle dict) {
            if (!HasNameValue(dict, "/Type", "/Font"))
                return;
            QPDFObjectHandle descriptor = dict.getKey("/FontDescriptor");
            // The font files normally sit in the descriptor; a dictionary without a descriptor is
            // tested itself.
            const bool embedded =
                descriptor.isDictionary() ? HasFontFile(descriptor) : HasFontFile(dict);
            TFound font;
            font.Entry.Number = number;
            font.Entry.Text = std::string(embedded ? "Embeded; " : "") +
                              NameText(dict.getKey("/BaseFont")) + "; " +
                              NameText(dict.getKey("/Subtype"));
            if (dict.hasKey("/DescendantFonts"))
                font.Descendants = dict.getKey("/DescendantFonts");
            found.push_back(std::move(font));
        });
    }

    // A composite font counts as embedded when every descendant is a listed, embedded font.
    std::map<int, std::size_t> byNumber;
    // emplace keeps the first entry when two fonts share an object number.
    for (std::size_t i = 0; i < found.size(); ++i)
        byNumber.emplace(found[i].Entry.Number, i);
    for (auto& font : found) {
        // Only composite fonts that are not yet marked embedded are checked.
        if (!font.Descendants.isArray() || StartsWith(font.Entry.Text, EmbeddedMarker))
            continue;
        bool allEmbedded = true;
        for (auto& item : font.Descendants.aitems()) {
            // A direct descendant has no object number to look up, so it counts as not embedded.
            const auto it = item.isIndirect() ? byNumber.find(item.getObjectID()) : byNumber.end();
            if (it == byNumber.end() ||
                found[it->second].Entry.Text.find(EmbeddedMarker) == std::string::npos) {
                allEmbedded = false;
                break;
            }
        }
        if (allEmbedded)
            font.Entry.Text = "Embeded; " + font.Entry.Text;
    }

    std::vector<TPDFFontEntry> entries;
    entries.reserve(found.size());
    for (auto& font : found)
        entries.push_back(std::move(font.Entry));
    return entries;
}

bool TPDFDocument::AllFontsEmbedded() {
    // An unembedded font's text starts with its BaseFont, so "Helvetica-Bold; Type1" is accepted
    // by the "Helvetica" prefix, while a font without a BaseFont starts with "; " and fails.
    static const char* const Accepted[] = {EmbeddedMarker, "Helvetica", "Times",
                                           "Courier",      "Symbol",    "ZapfDingbats"};
    for (const auto& entry : GetFonts()) {
        bool accepted = false;
        for (const char* prefix : Accepted)
            accepted = accepted || StartsWith(entry.Text, prefix);
        if (!accepted)
            return false;
    }
    return true;
}

int PointsToTenthsMm(double Points) {
    // The rounding mode is set for nearbyint and then restored, so the caller's floating-point
    // state is unchanged.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    // For example, 595 points give 2099.03, rounded to 2099, and 842 points give 2970.39, rounded
    // to 2970, so an A4 page measures 2099 x 2970.
    const double tenths = std::nearbyint(Points / 72 * 25.4 * 10);
    std::fesetround(saved);
    // Values beyond the int range are clamped, and NaN fails both comparisons and gives INT_MAX.
    if (!(tenths > INT_MIN && tenths < INT_MAX))
        return tenths < 0 ? INT_MIN : INT_MAX;
    return static_cast<int>(tenths);
}

bool TPDFDocument::CheckPageFormat() {
    bool fits = true;
    Reader().ForEachDictionary([&](QPDFObjectHandle dict) {
        // Once one box fails, the remaining dictionaries are skipped.
        if (!fits || !dict.hasKey("/MediaBox"))
            return;
        QPDFObjectHandle box = dict.getKey("/MediaBox");
        if (!box.isArray())
            return;
        // The box's size, wherever its lower-left corner lies.
        const int x =
            PointsToTenthsMm(std::fabs(NumberOrMinusOne(box, 2) - NumberOrMinusOne(box, 0)));
        const int y =
            PointsToTenthsMm(std::fabs(NumberOrMinusOne(box, 3) - NumberOrMinusOne(box, 1)));
        // The shorter side is compared with the width limit and the longer with the height limit,
        // so a landscape A4 box of 842 x 595 points passes as 2099 x 2970.
        const int width = std::min(x, y);
        const int height = std::max(x, y);
        if (width > MaxPageWidthTenthsMm || height > MaxPageHeightTenthsMm)
            fits = false;
    });
    return fits;
}

bool IsAnnexFCompliant(const std::string& FileName, std::string& Reason) {
    try {
        TPDFDocument document(FileName);
        if (!document.IsPDF())
            return false;
        if (!document.VersionOK()) {
            Reason = ReasonVersion;
            return false;
        }
        // The rules run in this order and the first failure decides Reason; the page count is
        // taken before any test that reads every object.
        if (document.GetPageCount() == -1) {
            Reason = ReasonPageCount;
            return false;
        }
        if (!document.CheckPageFormat()) {
            Reason = ReasonPageFormat;
            return false;
        }
        if (document.HasFileSpec()) {
            Reason = ReasonFileSpec;
            return false;
        }
        if (!document.AllFontsEmbedded()) {
            Reason = ReasonFonts;
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsPDFFileSigned(const std::string& FileName) {
    // This constructor runs outside the try, so EInOutError for a missing file reaches the caller.
    TPDFDocument document(FileName); // an opening error reaches the caller
    if (!document.IsPDF())
        return false;
    try {
        return document.IsSigned();
    } catch (const std::exception&) {
        return false; // nothing readable, so no signature seen
    }
}

bool IsPDFFileEncrypted(const std::string& FileName) {
    try {
        TPDFDocument document(FileName);
        return document.IsPDF() && document.IsEncrypted();
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

int PdfFilePageCount(const std::string& name) {
    // Any name without a ".pdf" extension in any case gives -1 before the file is opened.
    if (PdfUpperCase(ExtensionOf(name)) != ".PDF")
        return -1;
    TPDFDocument document(name);
    return document.GetPageCount();
}

} // namespace

int PdfPageCount(const std::string& Name) {
    try {
        // An empty name or one that does not end in a quote is taken as a single file name.
        if (Name.empty() || Name.back() != '"')
            return PdfFilePageCount(Name);
        // A list of quoted names: "a","b","c" is one page per file.
        static const std::string Separator = "\",\"";
        int names = 1;
        // Each "\",\"" adds one name: "\"a\",\"b\",\"c\"" has two separators and gives 3.
        for (auto pos = Name.find(Separator); pos != std::string::npos;
             pos = Name.find(Separator, pos + Separator.size()))
            ++names;
        if (names > 1)
            return names;
        std::string single = Name;
        // A name ending in a quote always contains one, so find succeeds; the first quote and the
        // last character are removed, turning "\"x.pdf\"" into "x.pdf".
        single.erase(single.find('"'), 1);
        if (!single.empty())
            single.pop_back();
        if (PdfUpperCase(ExtensionOf(single)) == ".PDF")
            return PdfFilePageCount(single);
        // A single quoted name that is not a PDF counts as one page.
        return 1;
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace eqir
