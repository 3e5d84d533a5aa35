// Preparing a stored package in the session's work folder and showing its PDFs.

#include "app/grid/form_list.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "crypto/pkcs7_files.h"
#include "data/local_data_set.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/form_files.h"
#include "filing/package/eqir3_package.h"
#include "filing/package/package_files.h"
#include "filing/package/package_pdfs.h"
#include "filing/package/store_package_file.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/variant.h"

#include <filesystem>

namespace eqir {

namespace fs = std::filesystem;

namespace {

/// Attachments copied from the db folder beside the unpacked package.
constexpr const char* AttachmentMasks[] = {"*.xml", "*.pdf", "*.jpg", "*.tif", "*.jpeg", "*.tiff"};

/// The signed header ".sg1": its content (checked against its signature) unzipped into the
/// work folder. False when the signature or the content is not sound.
bool RestoreSignedHeader(const std::string& sg1, const std::string& work) {
    // The verified content goes to a file beside the signed header; it is removed at the end
    // whatever happened, so no copy of it stays in the database folder.
    const std::string content = sg1 + ".content";
    bool restored = false;
    try {
        // The content is unzipped only when verification passed. An exception from either step
        // lands in the catch, and restored then stays false.
        restored = VerifyPkcs7File(sg1, content, true) && UnzipFiles(content, AddPathDelimiter(work));
    } catch (const std::exception& e) {
        // An altered or damaged signed header: the package is not prepared.
        DefaultLogger().Log(1, std::string("The signed header was not restored: ") + e.what());
    }
    // The error_code overload keeps removal from throwing when verification failed before any
    // content file was written.
    std::error_code ec;
    std::filesystem::remove(content, ec);
    return restored;
}

// The status letter of the form list's current row, or a blank when there is no form list. A blank
// matches none of 'C', 'R' or 'F', so it counts as "not C" in PreviewPackage.
char StatusOf(TUser& user) {
    return user.FormList ? user.FormList->RowStatus : ' ';
}

} // namespace

bool TExecMain::PreparePackage(TUser& user, bool skipValidation) {
    const std::string work = user.Options->WorkFolder;
    const std::string db = user.Options->DatabaseFolder;
    // The work folder is emptied before unpacking, so no file of an earlier package is left mixed
    // with this one.
    if (!ForcePrivateDirectories(work))
        return false;
    DeleteFolderTree(work, false);
    const std::string zip = ChangeFileExt(state_.PackageBaseName, ".zip");
    // The empty check comes first, so a missing base name never reaches UnzipFiles.
    if (state_.PackageBaseName.empty() || !UnzipFiles(zip, AddPathDelimiter(work)))
        return false;
    for (const char* mask : AttachmentMasks)
        CopyFilesByMask(mask, db, work, nullptr);
    if (!skipValidation && !ValidatePackageXml(user, work))
        return false;
    const std::string header = FindPackageFile(work, PackageHeaderName, PackageHeaderMask);
    const char status = StatusOf(user);
    // For a package with status C or R, the signed header replaces the unpacked one when it
    // exists. Otherwise the digest of the zip goes into the header. For example, base "/db/F12"
    // gives zip "/db/F12.zip", and "F12.sg1" is then looked for in the database folder in any
    // case.
    if (status == 'C' || status == 'R') {
        const auto sg1 = FindFileAnyCase(db, ExtractFileName(ChangeFileExt(zip, ".sg1")));
        if (sg1) {
            // A signed header that cannot be restored aborts the preparation.
            if (!RestoreSignedHeader(*sg1, work))
                return false;
        } else if (!header.empty()) {
            WriteXmlTagText(header, "wad-message-digest", SHA1FileColonHex(zip));
        }
    }
    // Updated before the header check, so PackageBaseName changes even when preparation then
    // fails.
    state_.PackageBaseName = ExtractFileBaseName(zip);
    // With skipValidation, a package without a header is still prepared.
    if (!skipValidation && header.empty()) {
        user.ShowMessage("LibExec.ShowMessage.3", "Warning", 3, "", "&OK", "0",
                         "Please save as ready to sign in the form");
        return false;
    }
    CleanPackageDir(work, false, false, false, state_.FormAppl);
    return true;
}

bool TExecMain::RenderPackage(TUser& user, bool preview) {
    const TOptionsItem* item = user.Options->FindFormItem(state_.FormAppl, state_.FormTyp);
    // A form type without settings has nothing to render, which counts as success.
    if (!item)
        return true;
    TStringList outputs;
    const TStringList failed =
        BuildPackage(JoinPath(user.Options->WorkFolder, InternalXmlName), "", item->DTDs.Text(),
                     item->XsltFolder, item->XfoFolder, item->XalanCommand, item->FopCommand,
                     preview, &outputs);
    for (const auto& output : failed)
        DefaultLogger().Log(1, "The document " + output.String + " was not rendered");
    // A preview reports the outcome only: no message is shown and nothing is stored.
    if (preview)
        return failed.Count() == 0;
    if (failed.Count() > 0) {
        // Half a rendering is never stored: the form keeps what it had.
        user.ShowMessage("LibExec.ShowMessage.12", "Error", 3, "", "&OK", "0",
                         "Error creating of PDF file");
        return false;
    }
    if (!user.Database)
        return true;
    // Files are stored one by one. The first failure stops the loop, and the files stored before
    // it stay stored.
    for (const auto& output : outputs)
        if (FileExists(output.String) &&
            !StorePackageFile(*user.Database, output.String, state_.FormID, SignedFileKind))
            return false;
    return true;
}

bool TExecMain::MakeReadyToSign(TUser& user) {
    const std::string work = user.Options->WorkFolder;
    bool ready = false;
    // The stored zip is unpacked into the emptied work folder, rendered in preview mode, zipped
    // again with the rendered files, and stored back.
    if (FindFormZip(user) && ForcePrivateDirectories(work)) {
        const std::string zip = state_.PackageBaseName;
        DeleteFolderTree(work, false);
        if (UnzipFiles(zip, AddPathDelimiter(work))) {
            CleanPackageDir(work, false, false, false, state_.FormAppl);
            if (RenderPackage(user, true)) {
                // A new zip replaces the stored one only once it is whole.
                const std::string fresh = zip + ".new";
                std::error_code ec;
                fs::remove(fresh, ec);
                // If zipping fails, the stored zip is left untouched, because only a whole ".new"
                // file is renamed over it.
                if (ZipFolder(fresh, work, "*.*")) {
                    fs::rename(fresh, zip, ec);
                    std::string error;
                    // ready needs the rename, a database and the store to succeed. Only a failed
                    // store reaches StopOnDatabaseError; a failed rename or a missing database
                    // just gives false.
                    ready = !ec && user.Database &&
                            StoreFormFile(*user.Database, zip, state_.FormID, PackageZipKind, &error);
                    if (!ec && user.Database && !ready)
                        StopOnDatabaseError(user, error);
                }
                // This clears a ".new" left by a failed zip or rename. After a successful rename
                // it no longer exists, and ec absorbs the error.
                fs::remove(fresh, ec);
            } else {
                user.ShowMessage("LibExec.ShowMessage.12", "Error", 3, "", "&OK", "0",
                                 "Error creating of PDF file");
            }
        }
    }
    // The temporary folder is emptied on every path, success or not.
    if (!user.TempDir.empty())
        DeleteFolderTree(user.TempDir, false);
    return ready;
}

void TExecMain::PreviewPackage(TUser& user, bool previewOnly) {
    state_.ViewOnly = previewOnly;
    // previewOnly also skips validation and the header check in PreparePackage.
    if (PreparePackage(user, previewOnly)) {
        state_.LockedFormID = state_.FormID;
        const char status = StatusOf(user);
        const std::string work = user.Options->WorkFolder;
        // A package with status F is rendered again for viewing; the result is not checked.
        if (status == 'F')
            RenderPackage(user, true);
        // Receipts are shown only for status C. For any other status, or no form list, they are
        // deleted from the work folder.
        if (status != 'C')
            for (const char* receipt : {ReceiptPdfName, XmitReceiptName})
                if (const auto found = FindFileAnyCase(work, receipt))
                    std::filesystem::remove(*found);
        const TOptionsItem* item = user.Options->FindFormItem(state_.FormAppl, state_.FormTyp);
        ShowPackagePdfs(user, state_.FormKey, work, item ? item->FirstPreview : std::string(),
                        "FMFrmMain_ExecMain_ExitViewPDFList");
    }
    // The unlock callback is queued even when preparation failed.
    user.AddOutput("Client._Callback", Variant("FMFrmMain_UnlockForm"));
}

} // namespace eqir
