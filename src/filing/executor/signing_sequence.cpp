// The signing sequence of the executor: from the sign command to the data zip, its digest,
// the header zip and the two passes of the client's signing component.

#include "app/grid/form_list.h"
#include "app/services/exec_rules.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "crypto/pkcs7_files.h"
#include "data/db_files.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/form_files.h"
#include "filing/package/package_files.h"
#include "filing/package/signature_elements.h"
#include "filing/sign/sign_remote_face.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_manager.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace eqir {

namespace {

// Callback name passed with the signature-failure warning from NotGenerated and with the
// PDF-failure warning in CheckPdfThenSign.
constexpr const char* NotGeneratedEvent = "FMFrmMain_Signature_not_generated";
constexpr const char* NotGeneratedText = "The signature could not be generated";
/// The routes that sign in this program; a route name is looked for inside it.
constexpr const char* SigningRoutes = "CORVANE CDR";

/// Files of the work folder that never go into the data zip: deleted first ...
constexpr const char* WadDeleted[] = {
    "pkgheader.xml", "application-body.pdf", "internal.xml",    "*_bo.xml", "*.p12",
    "*.pfx",         "receipt.pdf",          "xmit-receipt.xml"};
/// ... and left out of the list of the rest.
constexpr const char* WadExcluded[] = {"pagecount.xml", "fop_low.log", "fop_high.log",
                                       "cmd_dump.log"};
/// Images of a PCT package kept in the db folder beside its stored copy.
constexpr const char* PctImages[] = {"*.jpg", "*.tif", "*.jpeg", "*.tiff"};

void SigningWarn(TUser& user, const std::string& key, const std::string& text,
                 const std::string& callback = {}) {
    // Every warning in the sequence goes through here with the same Warning caption and OK button;
    // an empty callback is passed when none is given.
    user.ShowMessage(key, "Warning", 3, callback, "&OK", "0", text);
}

void NotGenerated(TUser& user, const std::string& key) {
    SigningWarn(user, key, NotGeneratedText, NotGeneratedEvent);
}

// Signing parameters are sent as outputs under the names SignRemoteName builds from the short
// name.
void SetSign(TUser& user, std::string_view name, Variant value) {
    user.AddOutput(SignRemoteName(name), std::move(value));
}

bool RouteSigns(const std::string& route) {
    // The route is upper-cased and looked for as a substring of SigningRoutes, so "cdr" matches
    // through "CDR". An empty route is refused first, since an empty string would be found in any
    // text.
    const std::string upper = UpperCase(route);
    return !upper.empty() && std::string_view(SigningRoutes).find(upper) != std::string::npos;
}

bool WriteDigestFile(const std::string& path, const std::string& digest) {
    // The file is truncated and holds only the digest wrapped in its tag; the result is the stream
    // state after flushing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<wad-message-digest>" << digest << "</wad-message-digest>";
    return static_cast<bool>(out.flush());
}

bool HasDigestFile(std::int32_t kind) {
    // Kinds 3 and 4 are the only ones that get a .hsh digest file: BuildWadPackage writes and
    // moves it, and OnSignedFilesReceived stores it.
    return kind == 3 || kind == 4;
}

/// True when both files exist and hold the same bytes.
bool SameFileBytes(const std::string& a, const std::string& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    // A file that can't be opened counts as different.
    if (!left || !right)
        return false;
    // Both files are read side by side in 64 KiB blocks; a block length or content that differs
    // ends the comparison at once with false.
    std::vector<char> x(1 << 16), y(1 << 16);
    while (true) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        const std::streamsize n = left.gcount();
        if (n != right.gcount() || !std::equal(x.begin(), x.begin() + n, y.begin()))
            return false;
        // A short or empty block means a stream reached its end, and the files match only if
        // neither has another byte. Two 10-byte files: first round n = 10, both streams fail, the
        // extra reads fail, true. Two empty files give n = 0 in the first round and also true.
        if (n == 0 || !left || !right)
            return !left.read(x.data(), 1) && !right.read(y.data(), 1);
    }
}

} // namespace

bool TExecMain::SignApplication(TUser& user) {
    user.Log(3, "Signing form " + std::to_string(state_.FormID), "");
    // Reset on each sign command; AfterPdfPreview branches on it to sign at once or show the
    // signing dialog.
    state_.DirectSigning = false;
    // A row whose status is 'F' is refused silently: no warning, just false.
    if (user.FormList && user.FormList->RowStatus == 'F')
        return false;
    // Without the form's zip nothing is signed, and no warning is shown here.
    if (!FindFormZip(user))
        return false;
    // Kind 3 or 4 on a signing route previews the package and returns true. Any other kind on a
    // route that doesn't sign marks the application "R" and broadcasts. The two remaining
    // combinations fall through to the warning at the end.
    const bool signsHere = RouteSigns(state_.RouteName);
    if (state_.TransmissionKind == 3 || state_.TransmissionKind == 4) {
        if (signsHere) {
            PreviewPackage(user, false);
            return true;
        }
    } else if (!signsHere) {
        // Nothing to sign on this route: the form is ready to send as it is.
        std::string error;
        if (!SetAppStatus(user, state_.ApplSeqNo, false, true, "R", &error)) {
            StopOnDatabaseError(user, error);
            return false;
        }
        // The event number is built from the application, e.g. FormAppl 3 gives 305.
        user.BroadcastEvent(state_.FormAppl * 100 + 5, "0");
        return true;
    }
    SigningWarn(user, "LibExec.ShowMessage.3", "Please save as ready to sign in the form");
    return false;
}

bool TExecMain::CheckPdfThenSign(TUser& user) {
    user.Log(3, "Building the signed package of form " + std::to_string(state_.FormID), "");
    // True means BuildAndSign was started; its own failures reach the user as warnings, not
    // through this result.
    if (CheckPdfCreated(user)) {
        BuildAndSign(user);
        return true;
    }
    SigningWarn(user, "LibExec.ShowMessage.12", "Error creating of PDF file", NotGeneratedEvent);
    return false;
}

bool TExecMain::CheckPdfCreated(TUser& user) {
    const std::int32_t appl = state_.FormAppl;
    // These application types, and forms for which IsRecentFormBuild holds, skip the check and
    // count as having their PDF.
    if (user.Options->IsRecentFormBuild(appl, state_.FormTyp) || appl == 3 || appl == 9 ||
        appl == 21)
        return true;
    // Otherwise a stored file matching "PDF" must exist (a negative index means none). The
    // matching files are then extracted into the work folder.
    if (!user.Database || DBFindFileLike(*user.Database, state_.FormID, "PDF") < 0)
        return false;
    DBExtractFilesContaining(*user.Database, AddPathDelimiter(user.Options->WorkFolder),
                             state_.FormID, "PDF");
    return true;
}

void TExecMain::GenerateAndSign(TUser& user) {
    if (user.FormList)
        user.FormList->ShowItemsSelected(
            user.DictionaryWord("FM3SignNon.Message.2", "Generating XMLs..."));
    // Operation 2 marks this run, so OnSignedFilesReceived sets the application status and skips
    // ContinueAfterSign.
    state_.Operation = 2;
    BuildAndSign(user);
}

void TExecMain::BuildAndSign(TUser& user) {
    // The header is packed only after the data zip and its digest are in the work folder;
    // PackHeader then goes on to SendFilesForSigning.
    if (BuildWadPackage(user))
        PackHeader(user);
    else
        NotGenerated(user, "LibExec.ShowMessage.0");
}

bool TExecMain::BuildWadPackage(TUser& user) {
    try {
        if (!FindFormZip(user))
            return false;
        // Only the bare base name is kept and written back, so every later step builds its paths
        // from the same name.
        const std::string base = ExtractFileBaseName(state_.PackageBaseName);
        state_.PackageBaseName = base;
        const std::string work = user.Options->WorkFolder;
        const std::string db = user.Options->DatabaseFolder;
        // An empty base name, or a work folder that can't be created, stops the build before any
        // file is touched.
        if (base.empty() || !ForcePrivateDirectories(work))
            return false;
        const std::string dbZip = JoinPath(db, base + ".zip");
        const std::string dbXml = JoinPath(db, base + ".xml");
        bool success = true;

        // Application 3 rebuilds the data zip from the stored zip itself; other applications zip
        // what is left in the work folder.
        if (state_.FormAppl == 3) {
            // The work folder is emptied and refilled from the stored zip, so the request and
            // header files found next come from that zip.
            DeleteFolderTree(work, false);
            UnzipFiles(dbZip, AddPathDelimiter(work));
            if (const auto request = FindFileAnyCase(work, "request.xml")) {
                std::string error;
                // The request file is stored as a signed file of this form; a failed store, or no
                // database, ends the build with false.
                if (!user.Database ||
                    !StoreFormFile(*user.Database, *request, state_.FormID, SignedFileKind, &error))
                    return false;
            }
            if (const auto header = FindFileAnyCase(work, PackageHeaderName))
                CopyFileOver(*header, dbXml);
            // When a .zi_ copy exists, the work folder is replaced by its contents. Its header
            // files and Pct101.PDF are removed, the db folder's images are added, and the data zip
            // is rebuilt from that.
            const std::string stored = JoinPath(db, base + ".zi_");
            if (FileExists(stored)) {
                DeleteFolderTree(work, false);
                success = UnzipFiles(stored, AddPathDelimiter(work));
                if (success) {
                    DeleteFilesInFolder(work, PackageHeaderMask);
                    DeleteFilesInFolder(work, "Pct101.PDF");
                    for (const char* mask : PctImages)
                        CopyFilesByMask(mask, db, work, nullptr);
                    success = ZipFolder(dbZip, work, "*.*");
                }
            } else {
                success = ZipFolder(dbZip, work, "*.*");
            }
            // Any *_WAD.zip in the db folder turns the result into success, whatever the zip steps
            // above returned.
            if (!FirstFileMatching(db, "*_WAD.zip").empty())
                success = true;
        } else {
            // The header is copied out to base.xml in the db folder before the work folder is
            // cleaned and zipped.
            if (const auto header = FindFileAnyCase(work, PackageHeaderName))
                CopyFileOver(*header, dbXml);
            for (const char* mask : WadDeleted)
                DeleteFilesInFolder(work, mask);
            TStringList files;
            ListFilesByMask("*.*", work, files);
            TStringList listed;
            // Folders and the excluded log and count files stay out of the list; everything else
            // left in the work folder is zipped.
            for (const auto& item : files) {
                const std::string name = ExtractFileName(item.String);
                bool excluded = IsDirectory(item.String);
                for (const char* left : WadExcluded)
                    excluded = excluded || SameText(name, left);
                if (!excluded)
                    listed.Add(item.String);
            }
            success = ZipFiles(dbZip, listed);
        }

        // The digest is taken of the finished data zip, so it must follow every zip step above. A
        // header with no base.xml copy fails the build.
        if (FileExists(dbXml)) {
            // The digest text goes into the header's wad-message-digest tag, then is read back to
            // prove the header really holds it.
            const std::string digest = SHA1FileColonHex(dbZip);
            WriteXmlTagText(dbXml, "wad-message-digest", digest);
            // A header that took no digest would be signed without one.
            if (digest.empty() || ReadXmlTagText(dbXml, "wad-message-digest") != digest)
                success = false;
            else if (HasDigestFile(state_.TransmissionKind) &&
                     !WriteDigestFile(JoinPath(db, base + ".hsh"), digest))
                success = false;
        } else {
            success = false;
        }
        // On any failure the build returns false and leaves its files in the db folder.
        if (!success)
            return false;

        // The work folder is emptied, then the data zip, the header and, for kinds 3 and 4, the
        // .hsh are moved into it. PackHeader and SendFilesForSigning pick them up there.
        DeleteFolderTree(work, false);
        if (!MoveFileTo(dbZip, AddPathDelimiter(work)) ||
            !MoveFileTo(dbXml, AddPathDelimiter(work)))
            return false;
        const std::string hsh = JoinPath(db, base + ".hsh");
        // A missing .hsh is tolerated here, but a failed move is not.
        if (HasDigestFile(state_.TransmissionKind) && FileExists(hsh) &&
            !MoveFileTo(hsh, AddPathDelimiter(work)))
            return false;
        return true;
    } catch (const std::exception& e) {
        // Exceptions from any file step are logged and returned as a plain false, which
        // BuildAndSign turns into the not-generated warning.
        DefaultLogger().Log(1, std::string("An error occured in TExecMain.BuildWadPackage. "
                                           "Message: ") +
                                   e.what());
        return false;
    }
}

void TExecMain::PackHeader(TUser& user) {
    const std::string work = user.Options->WorkFolder;
    const std::string base = state_.PackageBaseName;
    // PCT packages name their header after the prefix UpdatePctPackage takes from the data file;
    // other packages use the fixed header name.
    const std::string headerName =
        state_.FormAppl == 3 ? state_.PctPackagePrefix + "-pkgh.xml" : PackageHeaderName;
    const std::string header = JoinPath(work, headerName);
    const std::string zip = JoinPath(work, base + ".z");
    std::error_code ec;
    // Any leftover .z is removed first (errors ignored), so a failed rename below leaves no
    // earlier header zip behind.
    std::filesystem::remove(zip, ec);
    // base.xml is renamed to the header name and then zipped alone into base.z, the file the first
    // signing pass signs.
    if (std::rename(JoinPath(work, base + ".xml").c_str(), header.c_str()) != 0 ||
        !ZipFolder(zip, work, headerName)) {
        // A header zip that is missing or holds the wrong file is never handed out to sign.
        NotGenerated(user, "LibExec.ShowMessage.0");
        return;
    }
    SendFilesForSigning(user);
}

void TExecMain::SendFilesForSigning(TUser& user) {
    const std::string work = user.Options->WorkFolder;
    const std::string base = state_.PackageBaseName;
    TStringList files;
    // The .hsh goes only when it was moved into the work folder; the header zip and data zip are
    // always sent.
    const std::string hsh = JoinPath(work, base + ".hsh");
    if (FileExists(hsh))
        files.Add(hsh);
    files.Add(JoinPath(work, base + ".z"));
    files.Add(JoinPath(work, base + ".zip"));
    // The files go to the client's temp folder, where both signing passes find them by the same
    // base name; the reply comes under SignForm_6.
    user.SendFilesToClient(state_.ClientTempDir, files, false, "SignForm_6");
}

void TExecMain::SignHeaderFile(TUser& user) {
    // Paths are built on the client side, in the temp folder the files were sent to.
    const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
    SetSign(user, "SecurityPinLevel", Variant(0));
    SetSign(user, "EnterSecurityPin", Variant(true));
    SetSign(user, "SecurityPasswordLevel", Variant(0));
    // Only this first pass sets a certificate index and a password level.
    SetSign(user, "CertIndex", Variant(state_.CertificateIndex));
    // Pass 1 signs the header zip .z into .sg1.
    SetSign(user, "InFileName", Variant(client + ".z"));
    SetSign(user, "OutFileName", Variant(client + ".sg1"));
    SetSign(user, "Base64FileName", Variant(""));
    SetSign(user, "Base64", Variant(false));
    SetSign(user, "AtivaScard", Variant(true));
    // The pass number is set before _Sign, the last output; SignNextFile and ContinueAfterSign
    // branch on it.
    state_.SigningPass = 1;
    user.Options->SigningActive = true;
    SetSign(user, "_Sign", Variant(0));
}

void TExecMain::SignWaspFile(TUser& user) {
    const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
    SetSign(user, "SecurityPinLevel", Variant(0));
    SetSign(user, "EnterSecurityPin", Variant(true));
    // Pass 2 signs the data zip .zip into .zg1, with the card flag off and no certificate index
    // set.
    SetSign(user, "InFileName", Variant(client + ".zip"));
    SetSign(user, "OutFileName", Variant(client + ".zg1"));
    SetSign(user, "Base64FileName", Variant(""));
    SetSign(user, "Base64", Variant(false));
    SetSign(user, "AtivaScard", Variant(false));
    // Pass 2 stays set afterwards, so ContinueAfterSign sees a value other than 1.
    state_.SigningPass = 2;
    user.Options->SigningActive = true;
    SetSign(user, "_Sign", Variant(0));
}

void TExecMain::SignNextFile(TServerUser& session) {
    TUser& user = AsUser(session);
    // After pass 1 the second pass starts. After pass 2, both signed files are fetched into the
    // work folder under SignForm_8, which OnSignedFilesReceived handles.
    if (state_.SigningPass == 1) {
        SignWaspFile(user);
    } else if (state_.SigningPass == 2) {
        TStringList files;
        const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
        files.Add(client + ".sg1");
        files.Add(client + ".zg1");
        user.ReceiveFilesFromClient(user.Options->WorkFolder, files, false, "SignForm_8");
    } else {
        // Any other pass value is only logged.
        user.Log(3, "Signature reported while no signing pass runs: ignored", "");
    }
}

void TExecMain::ContinueAfterSign(TServerUser& session) {
    TUser& user = AsUser(session);
    if (state_.SigningPass == 1) {
        // Handing the files over again would only repeat the header pass.
        NotGenerated(user, "LibExec.ShowMessage.0");
        return;
    }
    // Called from OnSignedFilesReceived once the signed files are stored; it hands the package on
    // to TransmitPackage.
    TransmitPackage(user);
}

bool TExecMain::CheckModalResult(TUser& user) {
    // A false ModalResult counts as a cancel and shows the not-generated warning under key 13.
    if (user.GetInputBool("ModalResult"))
        return true;
    NotGenerated(user, "LibExec.ShowMessage.13");
    return false;
}

// ---------------------------------------------------------------- signatures and reopening

void TExecMain::AfterPdfPreview(TServerUser& session) {
    TUser& user = AsUser(session);
    // Direct signing skips the dialog and goes straight to GenerateAndSign.
    if (state_.DirectSigning) {
        // Signing is never a preview only, whatever the session previewed before.
        state_.ViewOnly = false;
        if (state_.FirstPass) {
            // A revert the database refused (the user was told) leaves nothing to sign.
            if (!Revert(user, "S")) {
                // LockedFormID -1 releases the hold on the form.
                state_.LockedFormID = -1;
                return;
            }
            // The revert empties the session's folders: the package is prepared again from
            // what is stored now, or nothing is signed.
            if (!FindFormZip(user) || !PreparePackage(user, false)) {
                state_.LockedFormID = -1;
                NotGenerated(user, "LibExec.ShowMessage.0");
                return;
            }
        }
        GenerateAndSign(user);
        return;
    }
    // Without direct signing, the signing dialog is created, shown modally with the
    // ExitFormSignApp callback and freed, in that order of outputs.
    user.AddOutput("Client._CreateFormModal",
                   Variant::Array({Variant("FMSignApp"), Variant("FMFrmSignApp")}));
    user.AddOutput("FMFrmSignApp._ShowModal", Variant("FMFrmMain_ExecMain_ExitFormSignApp"));
    user.AddOutput("FMFrmSignApp._Free", Variant(""));
}

void TExecMain::ApplySignatories(TUser& user, const std::string& internalFile) {
    TSignPersonList persons;
    // Signatories come from the internal file and then go through the same write-and-reopen chain
    // as the one-argument overload.
    ReadInternalSignatories(internalFile, persons);
    WriteSignaturesAndReopen(user, persons);
}

bool TExecMain::WriteSignaturesAndReopen(TUser& user) {
    TSignPersonList none;
    // Same chain with an empty signatory list.
    return WriteSignaturesAndReopen(user, none);
}

void TExecMain::RollbackChain(TUser& user) {
    // std::exchange clears the flag on every call, so a second call never rolls back. A
    // transaction the chain did not start is left alone unless the flag was forced on.
    if (std::exchange(chainTransaction_, false) && user.Database && user.Database->InTransaction())
        user.Database->Rollback();
}

bool TExecMain::WriteSignaturesAndReopen(TUser& user, TSignPersonList& persons) {
    const std::string work = user.Options->WorkFolder;
    // The package data file must be in the work folder and take the signatures before anything is
    // stored.
    const auto packageData = FindFileAnyCase(work, PackageDataName);
    if (!packageData || !WriteSignaturesToXml(*packageData, persons, false) || !user.Database) {
        // Nothing was stored: the package is no longer held for signing.
        state_.LockedFormID = -1;
        return false;
    }
    TLocalDataSet& db = *user.Database;
    bool ok = true;
    // Only a transaction started here is the chain's own.
    chainTransaction_ = false;
    try {
        // A transaction that is already running belongs to the caller: the chain joins it and
        // leaves chainTransaction_ false, so RollbackChain won't undo it.
        if (!db.InTransaction()) {
            db.StartTransaction();
            chainTransaction_ = true;
        }
        std::string error;
        // Each store throws on failure, so the first file that can't be stored skips the rest and
        // lands in the catch.
        const auto store = [&](const std::string& path) {
            if (!StoreFormFile(db, path, state_.FormID, SignedFileKind, &error))
                throw Exception(error);
        };
        store(*packageData);
        // The form key picks a request file to sign as well: 301, 1901 and 1902 map to the three
        // names below, and other keys have none.
        const char* request = state_.FormKey == 301    ? "REQUEST.XML"
                              : state_.FormKey == 1901 ? "UK-DOMESTIC-REQUEST.XML"
                              : state_.FormKey == 1902 ? "NP-DOMESTIC-REQUEST.XML"
                                                       : nullptr;
        if (request)
            if (const auto found = FindFileAnyCase(work, request)) {
                // The request file's write result isn't checked; only its store can fail the
                // chain.
                WriteSignaturesToXml(*found, persons, false);
                store(*found);
            }
        for (const auto& entry : persons) {
            const TSignPerson& person = *entry.second;
            // Only fax-image signatures carry a file to store.
            if (person.SignatureKind != SignatureFaxImage)
                continue;
            // The image was copied into the work folder under its bare name.
            const std::string name = SafeFileComponent(ClientExtractFileName(person.File));
            // The client path is cut to its file name and made into a file-name component; an
            // empty result stores nothing.
            if (!name.empty())
                if (const auto image = FindFileAnyCase(work, name))
                    store(*image);
        }
        // PCT packages also rewrite and store their .zi_ copy with the signatures.
        if (state_.FormAppl == 3 && !UpdatePctPackage(user, persons))
            throw Exception("The PCT package copy was not updated");
        if (!SetLastSaved(user, state_.FormID, false, Now(), &error))
            throw Exception(error);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in "
                                           "TExecMain.WriteSignaturesAndReopen. Message: ") +
                                   e.what());
        ok = false;
    }
    // PDFs are rendered only after every file is stored and the last-saved time is set.
    if (ok) {
        if (user.FormList)
            user.FormList->ShowItemsSelected(
                user.DictionaryWord("LibSign.UpdateStatusBar.Caption", "Generating PDFs..."));
        user.AddOutput("Client._ProcessMessages", Variant(""));
        // Signing PDFs that were not rendered would sign an incomplete package.
        ok = RenderPackage(user, false);
    }
    // A failure anywhere rolls back what this chain started and releases the form.
    if (!ok) {
        RollbackChain(user);
        state_.LockedFormID = -1;
        return false;
    }
    // On success the form stays held under its own ID until the signed files come back.
    state_.LockedFormID = state_.FormID;
    state_.SignaturesRemoved = state_.MassCode == ExecCode::BackToReadyToSign ||
                               state_.MassCode == ExecCode::RemoveSignatures;
    // The mass code is swapped to Sign and the switch to -si only while OpenInGUIEngine runs, then
    // the caller's code is restored; e.g. RemoveSignatures becomes Sign and then RemoveSignatures
    // again.
    const std::int32_t code = state_.MassCode;
    state_.MassCode = ExecCode::Sign;
    state_.Switch = "-si";
    // Only PCT packages commit here. For others the transaction stays open until
    // OnSignedFilesReceived commits it or RollbackChain undoes it.
    if (state_.FormAppl == 3 && db.InTransaction()) {
        db.Commit();
        chainTransaction_ = false;
    }
    OpenInGUIEngine(user);
    state_.MassCode = code;
    return true;
}

bool TExecMain::UpdatePctPackage(TUser& user, TSignPersonList& persons) {
    // The base name is cut to its bare form, as BuildWadPackage does.
    const std::string base = ExtractFileBaseName(state_.PackageBaseName);
    state_.PackageBaseName = base;
    const std::string work = user.Options->WorkFolder;
    const std::string stored = JoinPath(user.Options->DatabaseFolder, base + ".zi_");
    // With a stored .zi_ copy, the work folder is replaced by its contents and its header files
    // are dropped. Without one, the work folder is used as it is.
    if (FileExists(stored)) {
        DeleteFolderTree(work, false);
        if (!UnzipFiles(stored, AddPathDelimiter(work)))
            return false;
        DeleteFilesInFolder(work, PackageHeaderMask);
    }
    const std::string data = FirstFileMatching(work, PackageDataMask);
    const std::string dataName = ExtractFileName(data);
    // The prefix is the data file name without its last 9 characters, e.g. ab12-data.xml gives
    // ab12, and PackHeader adds -pkgh.xml to it. Names of 9 characters or fewer, or no data file,
    // give an empty prefix.
    state_.PctPackagePrefix = dataName.size() > 9 ? dataName.substr(0, dataName.size() - 9) : "";
    if (!data.empty())
        WriteSignaturesToXml(data, persons, false);
    const std::string request = FirstFileMatching(work, "*-requ.xml");
    if (!request.empty())
        WriteSignaturesToXml(request, persons, false);
    // The new zip is built beside the stored copy and renamed over it, so a failed zip leaves the
    // old copy untouched.
    const std::string fresh = stored + ".new";
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    if (!ZipFolder(fresh, work, "*.*"))
        return false;
    std::filesystem::rename(fresh, stored, ec);
    if (ec || !user.Database)
        return false;
    TLocalDataSet& db = *user.Database;
    // A stored file of the same name is replaced; otherwise the copy is stored as a new package
    // zip.
    const int fileID = DBFindFile(db, state_.FormID, ExtractFileName(stored));
    return fileID >= 0 ? DBReplaceFile(db, stored, state_.FormID, fileID)
                       : DBStoreFile(db, stored, state_.FormID, PackageZipKind);
}

// ---------------------------------------------------------------- files back from the client

void TExecMain::OnFilesForSigningSent(TUser& user) {
    // Once the files are on the client and the dialog was confirmed, the first signing pass
    // starts.
    if (CheckModalResult(user))
        SignHeaderFile(user);
}

bool SignsOriginal(const std::string& signedFile, const std::string& original,
                   const std::string& workFolder) {
    // The signed content is extracted to <name>.content in the given folder, e.g.
    // base.sg1.content, and compared byte for byte with the original.
    const std::string content = JoinPath(workFolder, ExtractFileName(signedFile) + ".content");
    bool same = false;
    // A verify error that throws is logged, and the file counts as not signing the original.
    try {
        same = FileExists(signedFile) && VerifyPkcs7File(signedFile, content, true) &&
               SameFileBytes(content, original);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The signed file " + signedFile + " was refused: " + e.what());
    }
    // The extracted content is removed on every path, errors ignored.
    std::error_code ec;
    std::filesystem::remove(content, ec);
    return same;
}

void TExecMain::OnSignedFilesReceived(TUser& user) {
    if (!CheckModalResult(user))
        return;
    const std::string work = user.Options->WorkFolder;
    const std::string base = JoinPath(work, state_.PackageBaseName);
    // The client's files are stored as this form's signatures only when they sign what the
    // server handed out.
    const std::string folder = user.Options->SessionFolder;
    // Both checks must pass; the extracted content goes to the session folder, not the work
    // folder.
    if (!SignsOriginal(base + ".sg1", base + ".z", folder) ||
        !SignsOriginal(base + ".zg1", base + ".zip", folder)) {
        NotGenerated(user, "LibExec.ShowMessage.13");
        return;
    }
    if (!user.Database)
        return;
    TLocalDataSet& db = *user.Database;
    try {
        if (!db.InTransaction())
            db.StartTransaction();
        std::string error;
        // The two signatures are always stored; the .hsh is stored only for kinds 3 and 4, and
        // only when present.
        for (const char* ext : {".sg1", ".zg1", ".hsh"}) {
            const std::string path = base + ext;
            if (std::string_view(ext) == ".hsh" &&
                (!HasDigestFile(state_.TransmissionKind) || !FileExists(path)))
                continue;
            if (!StoreFormFile(db, path, state_.FormID, SignedFileKind, &error))
                throw Exception(error);
        }
        // Operation 2 (set by GenerateAndSign) marks the application status inside the same
        // transaction.
        if (state_.Operation == 2 &&
            !SetAppStatus(user, state_.ApplSeqNo, true, false, "R", &error))
            throw Exception(error);
        // The commit also covers a transaction left open by WriteSignaturesAndReopen.
        db.Commit();
        chainTransaction_ = false;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in SignForm_8. Message: ") + e.what());
        // The flag is forced on so RollbackChain undoes the open transaction even when this chain
        // didn't start it.
        chainTransaction_ = true;
        RollbackChain(user);
        StopOnDatabaseError(user, e.what());
        state_.LockedFormID = -1;
        return;
    }
    // A file grid is asked to refresh its list.
    if (user.FileGrid)
        user.AddOutput("Client._Callback", Variant("FMFrmMain_GridUpdateFileList"));
    // Other operations go on to ContinueAfterSign and transmission; the form is released either
    // way.
    if (state_.Operation != 2)
        ContinueAfterSign(user);
    state_.LockedFormID = -1;
}

} // namespace eqir
