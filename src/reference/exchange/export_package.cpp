/*
 * Builds the export package of one form and hands it to the client; alongside are small queries on
 * the form's row and helpers that drive the client's progress gauge. BuildExportPackage empties
 * two work folders and extracts the form's stored files from the database into the first. It
 * builds the package in the second from the stored zip or the form stream, adds documents and
 * companion files according to the application status, and stamps the internal XML. It then sends
 * the files one by one to a client folder, or zips them into the server package file for the
 * client to fetch. ExportFormToFile turns any exception into a logged, reported failure.
 */
#include "reference/exchange/export_package.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "data/db_files.h"
#include "data/form_housekeeping.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/package/package_files.h"
#include "filing/package/plugin_data.h"
#include "foundation/date_texts.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <filesystem>
#include <system_error>

namespace eqir {

namespace fs = std::filesystem;

namespace {

constexpr const char* FormRowSelect = "SELECT p.FormAppl, f.FormTyp FROM PatAppl p, Forms f "
                                      "WHERE (f.ApplSeqNo=p.ApplSeqNo) AND (FormID=:FormID)";

// Each helper opens its own query on one form id, and the caller checks Eof for a form that has no
// row.
std::unique_ptr<TLocalQuery> OpenOnForm(TUser& user, const char* sql, std::int32_t formId) {
    auto query = user.Database->NewQuery();
    query->SetSQL(sql);
    query->ParamByName("FormID").SetAsInteger(formId);
    query->Open();
    return query;
}

/// Bounds of a package unpacked for export. Its files name one another (data.xml the
/// documents), so of two entries of one name neither can be told to be the one meant: the
/// package is refused rather than exported with either.
constexpr TZipLimits ExportUnpackLimits = [] {
    TZipLimits limits = PackageZipLimits;
    limits.OneEntryPerName = true;
    return limits;
}();

/// Unpacks a zip the server did not write itself: bounded, flattened, all or nothing.
bool UnpackInto(const std::string& zipFile, const std::string& folder) {
    // A missing file, or one that is not a zip, returns false without a log line; only a failed
    // extraction is logged.
    if (!FileExists(zipFile) || !IsZipFile(zipFile))
        return false;
    const TZipExtraction result = ExtractZipBounded(zipFile, folder, ExportUnpackLimits);
    if (!result.Ok())
        DefaultLogger().Log(1, "Export: " + ExtractFileName(zipFile) +
                                   " not unpacked: " + result.Error);
    return result.Ok();
}

void CopyIfPresent(const std::string& source, const std::string& target) {
    if (!source.empty() && FileExists(source))
        CopyFileOver(source, target);
}

void CopyDocuments(const std::string& dbFolder, const std::string& packageFolder) {
    std::error_code ec;
    // Errors do not throw: a folder that cannot be read ends the loop with nothing copied.
    for (const auto& entry : fs::directory_iterator(dbFolder, ec)) {
        // Links are skipped even when they point at regular files, so only real files from the
        // database folder reach the package.
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        const std::string name = entry.path().filename().string();
        if (IsExportDocument(name))
            CopyFileOver(entry.path().string(), JoinPath(packageFolder, name));
    }
}

void StampIfPresent(TUser& user, const std::string& packageFolder, std::int32_t formId) {
    if (const auto internal = FindFileAnyCase(packageFolder, InternalXmlName))
        StampInternalXml(user, *internal, formId);
}

void ReportFailure(TUser& user, const std::string& completionEvent) {
    // Without a completion event nothing is sent; otherwise the client's callback gets the event
    // with "<|>0" appended.
    if (!completionEvent.empty())
        user.AddOutput("Client._Callback", Variant(completionEvent + "<|>0"));
}

} // namespace

void EmptyFolder(const std::string& folder) {
    std::error_code ec;
    // A folder that is itself a link is removed as a link, so the clearing below and
    // ForceDirectories work on a fresh real folder, never on the link's target.
    if (fs::is_symlink(folder, ec))
        fs::remove(folder, ec);
    for (const auto& entry : fs::directory_iterator(folder, ec))
        fs::remove_all(entry.path(), ec); // removes a link itself, never its target
    // The folder exists and is empty afterwards, even when it did not exist before.
    ForceDirectories(folder);
}

bool FormTypeIsRecentBuild(TUser& user, std::int32_t formId) {
    auto query = OpenOnForm(user, FormRowSelect, formId);
    // A form without a row counts as a recent build, so BuildExportPackage then needs a stored
    // zip.
    if (query->Eof())
        return true;
    return user.Options->IsRecentFormBuild(query->FieldByName("FormAppl").AsInteger(),
                                           query->FieldByName("FormTyp").AsInteger());
}

std::int32_t GetFormAppl(TUser& user, std::int32_t formId) {
    auto query = OpenOnForm(user, FormRowSelect, formId);
    return query->Eof() ? -1 : query->FieldByName("FormAppl").AsInteger();
}

std::string GetApplicationStatus(TUser& user, std::int32_t formId) {
    auto query = OpenOnForm(user,
                            "SELECT p.AppStatus FROM PatAppl p JOIN Forms f ON "
                            "f.ApplSeqNo=p.ApplSeqNo WHERE (FormID=:FormID)",
                            formId);
    return query->Eof() ? std::string() : query->FieldByName("AppStatus").AsString();
}

bool GetStatusAndAttachCount(TUser& user, std::int32_t formId, char& status,
                             std::int32_t& attachCount) {
    auto query = OpenOnForm(user,
                            "SELECT p.AppStatus, f.AttachCount FROM PatAppl p, Forms f "
                            "WHERE (f.ApplSeqNo=p.ApplSeqNo) AND (FormID=:FormID)",
                            formId);
    if (query->Eof())
        return false;
    const std::string text = query->FieldByName("AppStatus").AsString();
    // An empty status becomes ' '. The outputs are left untouched when the form has no row, so
    // callers preset them.
    status = text.empty() ? ' ' : text[0];
    attachCount = query->FieldByName("AttachCount").AsInteger();
    return true;
}

void StampInternalXml(TUser& user, const std::string& file, std::int32_t formId) {
    char status = ' ';
    std::int32_t attachCount = 0;
    // The XML is left as it is when the form has no row.
    if (GetStatusAndAttachCount(user, formId, status, attachCount))
        SetFormStatusInXml(file, status, attachCount);
}

void WriteForm210(TUser& user, const std::string& file, std::int32_t formId) {
    auto query = OpenOnForm(user,
                            "SELECT p.AppStatus, f.AttachCount, p.RefNo, p.FormAppl,  f.FilLang, "
                            "f.PersNamLegal, f.FormTyp, f.LastSaved  FROM PatAppl p, Forms f "
                            "WHERE (f.ApplSeqNo=p.ApplSeqNo) AND (FormID=:FormID)",
                            formId);
    // With no row, no plugin data file is written.
    if (query->Eof())
        return;
    TPlugin210Data data;
    data.Ref = query->FieldByName("RefNo").AsString();
    data.Lang = query->FieldByName("FilLang").AsString();
    data.ApplicantLegal = query->FieldByName("PersNamLegal").AsString();
    data.Localize = query->FieldByName("FormAppl").AsInteger();
    data.FormTyp = query->FieldByName("FormTyp").AsInteger();
    data.Attach = query->FieldByName("AttachCount").AsInteger();
    const std::string status = query->FieldByName("AppStatus").AsString();
    data.AppStatus = status.empty() ? ' ' : status[0];
    // A form never saved has no date to give.
    TField& saved = query->FieldByName("LastSaved");
    data.LastSaved = saved.IsNull() ? std::string() : DateToYMDText(saved.AsDateTime());
    WritePluginData(file, data);
}

bool IsExportDocument(const std::string& fileName) {
    // The upper-cased extension is searched for in this text and counts only when found at
    // position 3 or later. For example, ".pdf" becomes ".PDF", is found at 3 and counts as a
    // document, while a bare "." is found at 0 and does not. An empty extension is refused before
    // the search.
    static const std::string documents = ".. .PDF.XML.JPG.TIF";
    const std::string ext = UpperCase(ExtractFileExt(fileName));
    if (ext.empty())
        return false;
    const std::size_t at = documents.find(ext);
    return at != std::string::npos && at + 1 > 3;
}

bool BuildExportPackage(TUser& user, const std::string& target, const std::string& dbFolder,
                        const std::string& completionEvent, std::int32_t formId,
                        const std::string& serverPackageFile, const std::string& packageFolder) {
    TLocalDataSet& db = *user.Database;
    user.AddOutput("Client._ForceDirectories", Variant(ClientExtractFilePath(target)));
    // A target ending in a backslash is a client folder that gets the files one by one; any other
    // target, including an empty one, leads to the zipped package.
    const bool toFolder = !target.empty() && target.back() == '\\';

    EmptyFolder(dbFolder);
    std::string storedZip;
    // Only when files were extracted is the first zip among them taken as the stored package; its
    // path also locates the .rpt, .sg1 and .zg1 companions.
    if (DBExtractAllFiles(db, dbFolder, formId) > 0)
        storedZip = FirstFileMatching(dbFolder, "*.zip");

    EmptyFolder(packageFolder);
    const bool recent = FormTypeIsRecentBuild(user, formId);
    const std::int32_t formAppl = GetFormAppl(user, formId);

    // With no stored zip, only a form type that is not a recent build can go on, because its
    // package is written from the form stream below; with a stored zip, success depends on
    // unpacking it within ExportUnpackLimits.
    bool built = storedZip.empty() ? !recent : UnpackInto(storedZip, packageFolder);
    if (built) {
        if (!recent) {
            // Written after the unpack, so these files replace any of the same name taken from the
            // stored zip.
            ExportFormPackage(db, JoinPath(packageFolder, FormStreamFileName), formId);
            WriteForm210(user, JoinPath(packageFolder, PluginDataFileName), formId);
        }
        const auto companion = [&](const char* ext) {
            return storedZip.empty() ? std::string() : ChangeFileExt(storedZip, ext);
        };
        const std::string receipt = companion(".rpt");
        const std::string header = companion(".sg1");
        const std::string data = companion(".zg1");
        char status = ' ';
        std::int32_t attachCount = 0;
        // A form with no row keeps status ' ' and is treated as not C.
        GetStatusAndAttachCount(user, formId, status, attachCount);
        // Any status but C, compared upper-cased, gets the database documents, loses its *_bo.xml
        // files and has the companions copied under fixed names. A C form instead has its
        // receipt's verified content and its header and data files unpacked into the package.
        if (UpperCase(std::string(1, status)) != "C") {
            CopyDocuments(dbFolder, packageFolder);
            DeleteFilesInFolder(packageFolder, "*_bo.xml");
            StampIfPresent(user, packageFolder, formId);
            CopyIfPresent(receipt, JoinPath(packageFolder, ReceiptCopyName));
            CopyIfPresent(header, JoinPath(packageFolder, HeaderCopyName));
            CopyIfPresent(data, JoinPath(packageFolder, DataCopyName));
        } else {
            if (!receipt.empty() && FileExists(receipt)) {
                CopyFileOver(receipt, JoinPath(packageFolder, ReceiptCopyName));
                const std::string content = ChangeFileExt(receipt, ".rcp");
                // The office's content is unpacked only once its signature holds.
                bool verified = false;
                try {
                    verified = VerifyPkcs7File(receipt, content, true);
                } catch (const ECryptoError& e) {
                    DefaultLogger().Log(1, std::string("Export: receipt not verified: ") + e.what());
                }
                if (verified)
                    UnpackInto(content, packageFolder);
                std::error_code removed;
                // The extracted content is removed whether or not it was verified or unpacked, so
                // it never stays beside the receipt.
                fs::remove(content, removed);
            }
            for (const auto& [file, copy] :
                 {std::pair{header, HeaderCopyName}, std::pair{data, DataCopyName}}) {
                if (file.empty() || !FileExists(file))
                    continue;
                CopyFileOver(file, JoinPath(packageFolder, copy));
                // A header or data file that cannot be unpacked stays only as its copy and does
                // not fail the build.
                UnpackInto(file, packageFolder);
            }
            if (!recent)
                CopyDocuments(dbFolder, packageFolder);
            // Stamped after every unpack, so no unpacked file can replace the internal XML that
            // carries the database's status and attachment count.
            StampIfPresent(user, packageFolder, formId);
        }

        if (toFolder) {
            TStringList files;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(packageFolder, ec))
                files.Add(entry.path().string());
            files.Sort();
            user.SendFilesToClient(target, files, true, completionEvent);
        } else {
            // A failed build must never leave an older package to be taken for this one.
            std::error_code ec;
            fs::remove(serverPackageFile, ec);
            // A form of application 3 with status T skips the cleaning of the package folder and
            // is zipped as built.
            const bool keepAsIs = formAppl == 3 && GetApplicationStatus(user, formId) == "T";
            if (!keepAsIs)
                CleanPackageDir(packageFolder, user.GetLogLevel() > 1, true, true, formAppl);
            // The zip's result decides success, and the client is told to fetch the package only
            // when a target was given.
            built = ZipFolder(serverPackageFile, packageFolder, "*.*");
            if (built && !target.empty())
                user.AddOutput("Client._ReceiveFile",
                               Variant::Array({Variant(target), Variant(serverPackageFile),
                                               Variant(completionEvent)}));
        }
    } else if (!toFolder) {
        // Nothing was built for a file target, so any older package file is removed here as well.
        std::error_code ec;
        fs::remove(serverPackageFile, ec);
    }
    if (!built)
        ReportFailure(user, completionEvent);
    return built;
}

bool ExportFormToFile(TUser& user, const std::string& target, std::int32_t formId,
                      const std::string& completionEvent) {
    // Without a database or options nothing is tried, and no failure is reported to the client.
    if (!user.Database || !user.Options)
        return false;
    const std::string dbFolder = user.Options->DatabaseFolder;
    const std::string packageFolder = user.Options->WorkFolder;
    try {
        return BuildExportPackage(user, target, dbFolder, completionEvent, formId,
                                  user.Options->PendingRequestFileName(), packageFolder);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Export of form " + std::to_string(formId) + " failed: " +
                                   e.what());
        std::error_code ec;
        fs::remove(user.Options->PendingRequestFileName(), ec);
        ReportFailure(user, completionEvent);
        return false;
    }
}

void OpenExportGauge(TServerUser& session, bool show) {
    // Creates the client's gauge form with its OK, top and main panels hidden. RunExportGauge and
    // CloseExportGauge address the form by the name FormGauge, so this call must come first.
    session.AddOutput("Client._Create", Variant::Array({Variant("TFormGauge"), Variant(""),
                                                        Variant("FormGauge")}));
    session.AddOutput("FormGauge.pnlOK.Visible", Variant(false));
    session.AddOutput("FormGauge.pnlTop.Visible", Variant(false));
    session.AddOutput("FormGauge.pnlMain.Visible", Variant(false));
    session.AddOutput("FormGauge._Resize", Variant(0));
    if (show)
        session.AddOutput("FormGauge._Show", Variant(std::string()));
}

void RunExportGauge(TServerUser& session, std::int32_t progress, const std::string& onMaxValue,
                    const std::string& onProgress, std::int32_t maxValue) {
    // The progress, the maximum and both event names are sent before _Execute, so the client runs
    // the gauge with all of them set.
    session.AddOutput("FormGauge.Progress", Variant(progress));
    session.AddOutput("FormGauge.MaxValue", Variant(maxValue));
    session.AddOutput("FormGauge.OnProgress", Variant(onProgress));
    session.AddOutput("FormGauge.OnMaxValue", Variant(onMaxValue));
    session.AddOutput("FormGauge._Execute", Variant(std::string()));
}

void CloseExportGauge(TServerUser& session) {
    // Hides the form and then frees it; OpenExportGauge must run again before the gauge can be
    // used again.
    session.AddOutput("FormGauge.Visible", Variant(false));
    session.AddOutput("FormGauge._Free", Variant(0));
}

} // namespace eqir
