#include "gateway/intake/package_check.h"

#include "data/form_housekeeping.h"
#include "data/local_query.h"
#include "formobjects/pdf_checks/pdf_document.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "gateway/formapp/form_app_run.h"
#include "gateway/images/image_checks.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace eqir {

namespace {

constexpr const char* CheckValidateLogPrefix = "TPMSSOAPServerUser.ValidatePackage UserID = ";
constexpr const char* CheckPackageDataName = "package-data.xml";
constexpr const char* PackageHeaderName = "pkgheader.xml";
// Entry names the office takes: longer ones are refused before the form application sees them.
constexpr std::size_t MaxEntryNameLength = 64;
// The form type whose package may carry its own attachments and print files besides the
// documents that name them.
constexpr const char* OwnAttachmentsFormType = "PCTRO101";
constexpr const char* OwnAttachmentMasks[] = {"eqir-poat*.pdf", "*.tif", "*.tiff", "*.jpeg", "*.jpg"};
// The folder of the new draft of a validation.
constexpr const char* CheckDraftFolderId = "50003";

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The package's document parsed with the readers' bounds; none when it cannot be read.
std::unique_ptr<TXMLSimpleDocument> ParsePackageDocument(const std::string& text) {
    try {
        if (!IsReadablePMSDocument(text))
            return {};
        auto doc = ParseXMLText(text);
        return doc && doc->Root ? std::move(doc) : nullptr;
    } catch (const std::exception&) {
        return {};
    }
}

// Small entries a check reads whole are read in memory while the package is unpacked: no file
// is made for them, read back and deleted. Larger ones are written as before.
constexpr std::int64_t MaxEntryInMemory = 1 << 20;
// Documents are kept until they are read; together they stay within this.
constexpr std::int64_t MaxDocumentsInMemory = 16 << 20;

bool IsDocumentName(const std::string& name) { return MatchesMask(name, "*.*xml"); }

// The image checks by extension: ".tif" and ".jpg", as the packages name them.
bool IsCheckedImage(const std::string& name) {
    const std::string ext = LowerCase(ExtractFileExt(name));
    return ext == ".tif" || ext == ".jpg";
}

bool ImageIsValid(const std::string& name, std::string_view bytes) {
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return LowerCase(ExtractFileExt(name)) == ".tif" ? IsValidTiffData(data) : IsValidJpegData(data);
}

// What the unpacking read in memory, by bare name: the documents' texts and the images'
// verdicts.
struct TEntriesInMemory {
    std::map<std::string, std::string> Documents;
    std::map<std::string, bool> Images;
    std::int64_t DocumentBytes = 0;

    TZipLook Look() {
        TZipLook look;
        look.Wants = [this](const std::string& bare, std::int64_t size) {
            if (size > MaxEntryInMemory)
                return false;
            if (IsCheckedImage(bare))
                return true;
            if (!IsDocumentName(bare) || DocumentBytes + size > MaxDocumentsInMemory)
                return false;
            DocumentBytes += size;
            return true;
        };
        look.Take = [this](const std::string& bare, std::string_view bytes) {
            if (IsCheckedImage(bare))
                Images[bare] = ImageIsValid(bare, bytes);
            else
                Documents[bare] = std::string(bytes);
        };
        return look;
    }
};

std::unique_ptr<TXMLSimpleDocument> ReadPackageDocument(const std::string& folder, const std::string& name,
                                                        const TEntriesInMemory& memory) {
    const auto held = memory.Documents.find(name);
    return ParsePackageDocument(held != memory.Documents.end() ? held->second
                                                               : ReadWholeFile(JoinPath(folder, name)));
}

// Names in the order the package's own system lists them: by name, without regard to case.
std::vector<std::string> AsListed(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int order = CompareText(a, b);
        return order != 0 ? order < 0 : a < b;
    });
    return names;
}

// The names of the folder's files, as listed.
std::vector<std::string> FilesOf(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec))
            names.push_back(entry.path().filename().string());
    return AsListed(std::move(names));
}

// Whether a check of the package reads the bytes of an entry of this name: its documents,
// archives, images and PDFs. The other entries are checked by their names alone.
bool ContentChecked(const std::string& name) {
    const std::string ext = LowerCase(ExtractFileExt(name));
    return MatchesMask(name, "*.*xml") || ext == ".zip" || ext == ".tif" || ext == ".jpg" || ext == ".pdf";
}

// Characters, not bytes: names come as UTF-8.
std::size_t NameLength(const std::string& name) {
    return static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void EmptyFolder(const std::string& folder) {
    if (DirectoryExists(folder))
        DeleteFolderTree(folder, true);
    if (!ForceDirectories(folder))
        throw EInOutError("Cannot create the folder " + folder);
}

// Name rules first over every entry (`names` as listed), then the attachments' checks: an
// image read in memory by its verdict from there, everything else from its file in the folder.
void CheckUnpackedEntries(const std::string& folder, const std::vector<std::string>& names,
                          const TEntriesInMemory& memory) {
    for (const std::string& name : names) {
        if (name[0] == '.')
            throw EPMSException::Code(67, {name});
        if (NameLength(name) > MaxEntryNameLength)
            throw EPMSException::Code(69, {name});
        if (SameText(ExtractFileExt(name), ".zip") && !IsZipFile(JoinPath(folder, name)))
            throw EPMSException::Code(68, {name});
    }
    for (const std::string& name : names) {
        const std::string path = JoinPath(folder, name);
        const std::string ext = LowerCase(ExtractFileExt(name));
        if (IsCheckedImage(name)) {
            const auto held = memory.Images.find(name);
            const bool valid = held != memory.Images.end() ? held->second
                               : ext == ".tif"             ? IsValidTiff(path)
                                                           : IsValidJpeg(path);
            if (!valid)
                throw EPMSException::Code(51, {name, ""});
        }
        std::string reason;
        if (ext == ".pdf" && !IsAnnexFCompliant(path, reason))
            throw EPMSException::Code(51, {name, reason});
    }
}

bool IsDraftImport(TPMSSOAPServerUser& session) {
    const TPMSAction& action = session.Request.GetAction();
    return action.GetActionType() == patImport && action.ImportState == 1;
}

} // namespace

TZipLimits UploadedPackageLimits() { return ZipLimitsOf(ReadPackageLimits()); }

namespace {

// The stored names' own rules (67); false for more entries than the limits allow.
bool StoredNamesPass(const std::string& zip, const TZipLimits& limits) {
    TStringList stored;
    ListZip(zip, stored);
    if (stored.Count() > limits.MaxEntries)
        return false;
    std::set<std::string> seen;
    for (int i = 0; i < stored.Count(); ++i) {
        const auto flat = FlatEntryName(stored[i]);
        if (!flat)
            throw EPMSException::Code(67, {stored[i]});
        if (!flat->empty() && !seen.insert(LowerCase(*flat)).second)
            throw EPMSException::Code(67, {stored[i]});
    }
    return true;
}

// UnpackUploadedPackage for the package's checks: every entry is read and checked as it is
// unpacked, but only those whose bytes a check reads are written, and of those the small
// documents and images are read into `memory` instead; `names` gets every entry's name, as
// listed.
bool UnpackForChecks(const std::string& zip, const std::string& folder, std::vector<std::string>& names,
                     TEntriesInMemory& memory) {
    const TZipLimits limits = UploadedPackageLimits();
    if (!StoredNamesPass(zip, limits))
        return false;
    TZipExtraction done = ExtractZipSelected(zip, folder, limits, ContentChecked, memory.Look());
    if (!done.Ok()) {
        memory = {};
        return false;
    }
    names = std::move(done.Files);
    names.insert(names.end(), done.Read.begin(), done.Read.end());
    names = AsListed(std::move(names));
    return true;
}

} // namespace

bool UnpackUploadedPackage(const std::string& zip, const std::string& folder) {
    const TZipLimits limits = UploadedPackageLimits();
    if (!StoredNamesPass(zip, limits))
        return false;
    return ExtractZipBounded(zip, folder, limits).Ok();
}

void CollectReferencedFiles(const TXMLTag& element, TStringList& names) {
    if (element.FindAttribute("file"))
        names.Add(element.GetAttribute("file"));
    for (const auto& child : element.Children)
        if (child->GetKind() == 4)
            CollectReferencedFiles(static_cast<const TXMLTag&>(*child), names);
}

namespace {

// CheckPackageContents on the package unpacked into `folder` (the entries whose bytes are
// checked; `files` gets every entry's name, as listed); false in `unpacked` when the unpacking
// failed (nothing else is checked then).
std::string CheckContentsIn(TPMSSOAPServerUser& session, const std::string& packagePath, const std::string& folder,
                            bool& unpacked, std::vector<std::string>& files, TEntriesInMemory& memory) {
    if (packagePath.empty() || !FileExists(packagePath))
        throw Exception("zip is not found!");
    EmptyFolder(folder);
    unpacked = UnpackForChecks(packagePath, folder, files, memory);
    if (!unpacked)
        return {};
    for (const char* required : {CheckPackageDataName, PackageHeaderName})
        if (std::none_of(files.begin(), files.end(), [&](const std::string& name) { return SameText(name, required); }))
            throw EPMSException::Code(45, {required});

    TStringList allowed;
    allowed.SetSorted(true);
    allowed.Duplicates = TDuplicates::dupIgnore;
    allowed.Add(CheckPackageDataName);
    allowed.Add(PackageHeaderName);
    if (GetPackageFormType(session) == OwnAttachmentsFormType) {
        for (const std::string& name : files)
            for (const char* mask : OwnAttachmentMasks)
                if (MatchesMask(name, mask))
                    allowed.Add(name);
        allowed.Add("ValidLog.PDF");
        allowed.Add("application-body.pdf");
    }
    for (const std::string& name : files) {
        if (!IsDocumentName(name))
            continue;
        const auto doc = ReadPackageDocument(folder, name, memory);
        if (doc)
            CollectReferencedFiles(*doc->Root, allowed);
        else if (name == CheckPackageDataName)
            throw EPMSException::Code(66, {name});
    }
    std::string unexpected;
    for (const std::string& name : files)
        if (allowed.IndexOf(name) < 0)
            unexpected += (unexpected.empty() ? "" : ", ") + name;
    return unexpected;
}

// Removes the folder with its contents when the scope ends, unless it is kept.
struct TRemoveFolder {
    std::string Path;
    bool Keep = false;
    ~TRemoveFolder() {
        if (!Keep && DirectoryExists(Path))
            DeleteFolderTree(Path, true);
    }
};

} // namespace

std::string CheckPackageContents(TPMSSOAPServerUser& session, const std::string& packagePath) {
    const std::string folder = session.GetWorkDir() + "zip";
    const TRemoveFolder removeFolder{folder};
    bool unpacked = false;
    std::vector<std::string> files;
    TEntriesInMemory memory;
    return CheckContentsIn(session, packagePath, folder, unpacked, files, memory);
}

void RemoveExpiredDrafts(TPMSSOAPServerUser& session) {
    const TDateTime today = DateOf(LocalDateTime(session.Gateway.Clock.SystemNow()));
    TLocalDataSet& db = session.Database;
    InEditTransaction(db, [&] {
        auto q = db.NewQuery();
        q->SetSQL("SELECT p.applseqno FROM patappl p WHERE p.applseqno in (SELECT f.applseqno FROM forms f "
                  "WHERE f.lastsaved < :validdate and f.cryptohex IS NOT NULL) AND (p.appstatus = 'V')");
        q->ParamByName("validdate").SetAsDateTime(today - session.ValidTerm);
        q->Open();
        std::vector<int> expired;
        for (; !q->Eof(); q->Next())
            expired.push_back(q->FieldByName("applseqno").AsInteger());
        q->Close();
        // The draft's forms and stored files go with it: orphan clusters would join the files
        // of a later form that gets the same id.
        for (const int applSeqNo : expired)
            DeleteApplication(db, applSeqNo);
    });
}

void ValidatePackage(TPMSSOAPServerUser& session, const std::string& packagePath) {
    const std::string folder = ExtractFilePath(packagePath) + "Validate";
    const std::string contents = session.GetWorkDir() + "zip";
    TRemoveFolder removeFolder{folder};
    const TRemoveFolder removeContents{contents};
    try {
        RemoveExpiredDrafts(session);
        bool unpacked = false;
        std::vector<std::string> files;
        TEntriesInMemory memory;
        const std::string unexpected = CheckContentsIn(session, packagePath, contents, unpacked, files, memory);
        if (!unexpected.empty())
            throw EPMSException::Code(58, {unexpected});
        // The same package unpacks the same way: its checked files move over instead of being
        // unpacked a second time.
        if (DirectoryExists(folder))
            DeleteFolderTree(folder, true);
        std::error_code moved;
        if (unpacked)
            std::filesystem::rename(contents, folder, moved);
        if (!unpacked || moved) {
            EmptyFolder(folder);
            if (!UnpackUploadedPackage(packagePath, folder))
                throw Exception("Can't unzip " + packagePath);
            files = FilesOf(folder);
        }
        CheckUnpackedEntries(folder, files, memory);
        // Nothing reads the checked files any more. In the request's work folder they go with it
        // once the answer is on its way; anywhere else now.
        if (StartsStr(session.GetWorkDir(), folder))
            removeFolder.Keep = true;
        else
            DeleteFolderTree(folder, true);
        TFormAppRunOptions options;
        options.Timeout = ReadFormAppTimeout();
        RunFormApplication(session, GetPackageFormType(session), "-vd",
                           IsDraftImport(session) ? "F" : "", packagePath, CheckDraftFolderId,
                           options);
    } catch (const EPMSException&) {
        throw;
    } catch (const std::exception& e) {
        session.LogActionError(CheckValidateLogPrefix, e.what());
        throw EPMSException::Code(1);
    }
}

} // namespace eqir
