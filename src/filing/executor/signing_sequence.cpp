// The signing sequence of the executor: from the sign command to the data zip, its digest,
// the header zip and the two passes of the client's signing component.

#include "app/grid/form_list.h"
#include "app/services/exec_rules.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/form_files.h"
#include "filing/package/package_files.h"
#include "filing/sign/sign_remote_face.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace eqir {

namespace {

constexpr const char* NotGeneratedEvent = "FMFrmMain_Signature_not_generated";
constexpr const char* NotGeneratedText = "The signature could not be generated";
/// The routes that sign in this program; a route name is looked for inside it.
constexpr const char* SigningRoutes = "CORVANE CDR";

/// Files of the work folder that never go into the data zip: deleted first ...
constexpr const char* WadDeleted[] = {"pkgheader.xml", "application-body.pdf", "internal.xml",
                                      "*_bo.xml",      "*.p12",                "*.pfx",
                                      "receipt.pdf",   "xmit-receipt.xml"};
/// ... and left out of the list of the rest.
constexpr const char* WadExcluded[] = {"pagecount.xml", "fop_low.log", "fop_high.log",
                                       "cmd_dump.log"};
/// Images of a PCT package kept in the db folder beside its stored copy.
constexpr const char* PctImages[] = {"*.jpg", "*.tif", "*.jpeg", "*.tiff"};

void Warn(TUser& user, const std::string& key, const std::string& text,
          const std::string& callback = {}) {
    user.ShowMessage(key, "Warning", 3, callback, "&OK", "0", text);
}

void NotGenerated(TUser& user, const std::string& key) {
    Warn(user, key, NotGeneratedText, NotGeneratedEvent);
}

void SetSign(TUser& user, std::string_view name, Variant value) {
    user.AddOutput(SignRemoteName(name), std::move(value));
}

bool RouteSigns(const std::string& route) {
    const std::string upper = UpperCase(route);
    return !upper.empty() && std::string_view(SigningRoutes).find(upper) != std::string::npos;
}

bool WriteDigestFile(const std::string& path, const std::string& digest) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<wad-message-digest>" << digest << "</wad-message-digest>";
    return static_cast<bool>(out.flush());
}

bool HasDigestFile(std::int32_t kind) {
    return kind == 3 || kind == 4;
}

} // namespace

bool TExecMain::SignApplication(TUser& user) {
    user.Log(3, "Signing form " + std::to_string(state_.FormID), "");
    state_.DirectSigning = false;
    if (user.FormList && user.FormList->RowStatus == 'F')
        return false;
    if (!FindFormZip(user))
        return false;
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
        user.BroadcastEvent(state_.FormAppl * 100 + 5, "0");
        return true;
    }
    Warn(user, "LibExec.ShowMessage.3", "Please save as ready to sign in the form");
    return false;
}

bool TExecMain::CheckPdfThenSign(TUser& user) {
    user.Log(3, "Building the signed package of form " + std::to_string(state_.FormID), "");
    if (CheckPdfCreated(user)) {
        BuildAndSign(user);
        return true;
    }
    Warn(user, "LibExec.ShowMessage.12", "Error creating of PDF file", NotGeneratedEvent);
    return false;
}

bool TExecMain::CheckPdfCreated(TUser& user) {
    const std::int32_t appl = state_.FormAppl;
    if (user.Options->IsRecentFormBuild(appl, state_.FormTyp) || appl == 3 || appl == 9 ||
        appl == 21)
        return true;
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
    state_.Operation = 2;
    BuildAndSign(user);
}

void TExecMain::BuildAndSign(TUser& user) {
    if (BuildWadPackage(user))
        PackHeader(user);
    else
        NotGenerated(user, "LibExec.ShowMessage.0");
}

bool TExecMain::BuildWadPackage(TUser& user) {
    try {
        if (!FindFormZip(user))
            return false;
        const std::string base = ExtractFileBaseName(state_.PackageBaseName);
        state_.PackageBaseName = base;
        const std::string work = user.Options->WorkFolder;
        const std::string db = user.Options->DatabaseFolder;
        if (base.empty() || !ForcePrivateDirectories(work))
            return false;
        const std::string dbZip = JoinPath(db, base + ".zip");
        const std::string dbXml = JoinPath(db, base + ".xml");
        bool success = true;

        if (state_.FormAppl == 3) {
            DeleteFolderTree(work, false);
            UnzipFiles(dbZip, AddPathDelimiter(work));
            if (const auto request = FindFileAnyCase(work, "request.xml")) {
                std::string error;
                if (!user.Database ||
                    !StoreFormFile(*user.Database, *request, state_.FormID, SignedFileKind, &error))
                    return false;
            }
            if (const auto header = FindFileAnyCase(work, PackageHeaderName))
                CopyFileOver(*header, dbXml);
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
            if (!FirstFileMatching(db, "*_WAD.zip").empty())
                success = true;
        } else {
            if (const auto header = FindFileAnyCase(work, PackageHeaderName))
                CopyFileOver(*header, dbXml);
            for (const char* mask : WadDeleted)
                DeleteFilesInFolder(work, mask);
            TStringList files;
            ListFilesByMask("*.*", work, files);
            TStringList listed;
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

        if (FileExists(dbXml)) {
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
        if (!success)
            return false;

        DeleteFolderTree(work, false);
        if (!MoveFileTo(dbZip, AddPathDelimiter(work)) || !MoveFileTo(dbXml, AddPathDelimiter(work)))
            return false;
        const std::string hsh = JoinPath(db, base + ".hsh");
        if (HasDigestFile(state_.TransmissionKind) && FileExists(hsh) &&
            !MoveFileTo(hsh, AddPathDelimiter(work)))
            return false;
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in TExecMain.BuildWadPackage. "
                                           "Message: ") +
                                   e.what());
        return false;
    }
}

void TExecMain::PackHeader(TUser& user) {
    const std::string work = user.Options->WorkFolder;
    const std::string base = state_.PackageBaseName;
    const std::string headerName =
        state_.FormAppl == 3 ? state_.PctPackagePrefix + "-pkgh.xml" : PackageHeaderName;
    const std::string header = JoinPath(work, headerName);
    const std::string zip = JoinPath(work, base + ".z");
    std::error_code ec;
    std::filesystem::remove(zip, ec);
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
    const std::string hsh = JoinPath(work, base + ".hsh");
    if (FileExists(hsh))
        files.Add(hsh);
    files.Add(JoinPath(work, base + ".z"));
    files.Add(JoinPath(work, base + ".zip"));
    user.SendFilesToClient(state_.ClientTempDir, files, false, "SignForm_6");
}

void TExecMain::SignHeaderFile(TUser& user) {
    const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
    SetSign(user, "SecurityPinLevel", Variant(0));
    SetSign(user, "EnterSecurityPin", Variant(true));
    SetSign(user, "SecurityPasswordLevel", Variant(0));
    SetSign(user, "CertIndex", Variant(state_.CertificateIndex));
    SetSign(user, "InFileName", Variant(client + ".z"));
    SetSign(user, "OutFileName", Variant(client + ".sg1"));
    SetSign(user, "Base64FileName", Variant(""));
    SetSign(user, "Base64", Variant(false));
    SetSign(user, "AtivaScard", Variant(true));
    state_.SigningPass = 1;
    user.Options->SigningActive = true;
    SetSign(user, "_Sign", Variant(0));
}

void TExecMain::SignWaspFile(TUser& user) {
    const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
    SetSign(user, "SecurityPinLevel", Variant(0));
    SetSign(user, "EnterSecurityPin", Variant(true));
    SetSign(user, "InFileName", Variant(client + ".zip"));
    SetSign(user, "OutFileName", Variant(client + ".zg1"));
    SetSign(user, "Base64FileName", Variant(""));
    SetSign(user, "Base64", Variant(false));
    SetSign(user, "AtivaScard", Variant(false));
    state_.SigningPass = 2;
    user.Options->SigningActive = true;
    SetSign(user, "_Sign", Variant(0));
}

void TExecMain::SignNextFile(TServerUser& session) {
    TUser& user = AsUser(session);
    if (state_.SigningPass == 1) {
        SignWaspFile(user);
    } else if (state_.SigningPass == 2) {
        TStringList files;
        const std::string client = ClientJoinPath(state_.ClientTempDir, state_.PackageBaseName);
        files.Add(client + ".sg1");
        files.Add(client + ".zg1");
        user.ReceiveFilesFromClient(user.Options->WorkFolder, files, false, "SignForm_8");
    } else {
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
    TransmitPackage(user);
}

bool TExecMain::CheckModalResult(TUser& user) {
    if (user.GetInputBool("ModalResult"))
        return true;
    NotGenerated(user, "LibExec.ShowMessage.13");
    return false;
}

} // namespace eqir
