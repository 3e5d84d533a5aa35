/*
 * Carries out the gateway's sign action on an application's files in the session's work folder.
 * Sign checks the request's facsimile and the stored application, unpacks the stored package, and
 * writes the request's signatories into the signatures file. It then checks that file against the
 * DTD, and checks that it has a capacity and either a facsimile or a slashed text signature.
 * CompleteSignatures applies the file: through the form application for form-application kind 3,
 * otherwise by merging it into "internal.xml" and rebuilding the package. When final it prepares
 * the package, and it stores the results in one edit transaction. CheckSignatoriesInPackageData is
 * a separate entry that makes the same signatures file from "package-data.xml". Paths are built by
 * appending names directly to GetWorkDir().
 */
#include "gateway/signing/pms_signing.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "data/local_query.h"
#include "filing/package/eqir3_package.h"
#include "filing/package/signature_elements.h"
#include "filing/signatories/internal_signatories.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_manager.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "gateway/formapp/form_app_run.h"
#include "gateway/images/image_checks.h"
#include "gateway/package/pms_package.h"
#include "gateway/sending/pms_prepare.h"
#include "gateway/session/pms_session.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace eqir {

namespace {

// The first prefix also heads RebuildPackage's render failures; the second heads the errors
// CheckSignatoriesInPackageData logs before returning false.
constexpr const char* SignLogPrefix = "TPMSSOAPServerUser.Sign UserID = ";
constexpr const char* CheckLogPrefix = "TPMSSOAPServerUser.CheckSignatoriesInPackageData UserID = ";
// Gives the localize parent id and form type of one application, which RebuildPackage uses to find
// the form's options item.
constexpr const char* FormTypeOfApplication =
    "SELECT l.id_parent, f.formtyp FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN "
    "localize l ON l.id_parent = p.formappl AND f.formtyp = l.formtyp WHERE p.applseqno = :applseqno";
// The kind "internal.xml" is stored under, apart from PMSSignedFileKind used for every other
// stored file.
constexpr int InternalDataKind = 1002;
constexpr const char* InternalFileName = "internal.xml";

// A file that cannot be opened yields an empty string, not an error, so the callers' checks see
// empty text.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A facsimile name of the request or of a package: one plain file name of the work folder.
void CheckFacsimileName(const std::string& name) {
    // A name passes only when SafeFileComponent returns it unchanged; an empty or altered name
    // raises 67 with the name.
    if (name.empty() || SafeFileComponent(name) != name)
        throw EPMSException::Code(67, {name});
}

// Steps of a check that the image is one the office takes, chosen by its extension.
bool IsAcceptedFacsimile(const std::string& path) {
    // The extension is lowercased, so ".TIF" is taken as ".tif"; ".tiff", ".jpeg" and any other
    // extension give false without reading the file.
    const std::string ext = LowerCase(ExtractFileExt(path));
    if (ext == ".tif")
        return IsValidTiff(path);
    if (ext == ".jpg")
        return IsValidJpeg(path);
    return false;
}

// A text signature: more than two characters between slashes.
bool IsSlashedText(const std::string& text) {
    // The size must exceed two and both ends must be slashes: "/a/" (size 3) passes, while "//"
    // and "/ab" fail.
    return text.size() > 2 && text.front() == '/' && text.back() == '/';
}

// The request's "REQUEST.XML" in whichever case the package wrote it; empty when none.
std::string RequestFileIn(const std::string& work) {
    // The uppercase name is tried first and wins when both exist; other casings such as
    // "Request.xml" are not found.
    for (const char* name : {"REQUEST.XML", "request.xml"})
        if (FileExists(work + name))
            return work + name;
    return {};
}

void WriteSignatures(const std::string& file, TSignPersonList& persons, bool skipIncomplete) {
    // An empty path or a missing file is skipped silently, so callers can pass a FirstFileIn
    // result that found nothing; only a failed write throws.
    if (!file.empty() && FileExists(file) && !WriteSignaturesToXml(file, persons, skipIncomplete))
        throw Exception("The signatures could not be written into " + ExtractFileName(file));
}

} // namespace

std::string WriteSignaturesFile(TPMSSOAPServerUser& session, const std::string& signatoriesXml) {
    const std::string path = session.GetWorkDir() + SignaturesFileName;
    // Truncation replaces any earlier signatures file; the DOCTYPE names the DTD by its bare name,
    // which ValidateSignaturesFile copies next to the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<!DOCTYPE signatories SYSTEM \"" << SignaturesDTDName << "\">" << signatoriesXml;
    if (!out.flush())
        throw EInOutError("Cannot write " + path);
    return path;
}

bool ValidateSignaturesFile(TPMSSOAPServerUser& session, const std::string& signaturesFile) {
    const std::string copy = session.GetWorkDir() + SignaturesDTDName;
    // The destructor removes the DTD copy on every return and on exceptions, including when the
    // copy was never made.
    struct TRemoveCopy {
        std::string Path;
        ~TRemoveCopy() { std::remove(Path.c_str()); }
    } removeCopy{copy};
    if (!CopyFileOver(JoinPath(JoinPath(GetConfigDir(), "dtd"), SignaturesDTDName), copy))
        return false;
    // The text is checked in memory before the parser reads the file.
    if (!IsReadablePMSDocument(ReadWholeFile(signaturesFile)))
        return false;
    TXMLManager xml;
    if (!xml.ParseXmlFile(signaturesFile))
        return false;
    try {
        // A throwing validation counts as invalid.
        return xml.ValidateWithDTD(copy);
    } catch (const std::exception&) {
        return false;
    }
}

bool CheckSignatoriesInPackageData(TPMSSOAPServerUser& session, std::string& signaturesFile,
                                   TStringList& faxFiles) {
    // Both outputs are cleared first so they hold only this call's results; signaturesFile is set
    // only once the file has been written.
    signaturesFile.clear();
    faxFiles.Clear();
    try {
        const std::string work = session.GetWorkDir();
        const std::string packageData = work + "package-data.xml";
        if (!FileExists(packageData))
            return false;
        const std::string text = ReadWholeFile(packageData);
        // The file comes with the package: no entity or deep nesting reaches the reader.
        if (!IsReadablePMSDocument(text))
            throw Exception("package-data.xml is not a readable document");
        auto doc = ParseXMLText(text);
        TXMLTag* signatories = doc && doc->Root ? doc->Root->FindTag("signatories") : nullptr;
        if (!signatories)
            return false;
        // The walk runs backwards so DeleteChild(i) does not shift the children not yet visited.
        for (int i = signatories->GetChildCount() - 1; i >= 0; --i) {
            TXMLBaseTag* child = signatories->GetChild(i);
            // Only children of kind 4 named "signatory" are checked; the rest stay in the tree
            // untouched.
            if (child->GetKind() != 4 || child->LocalName != "signatory")
                continue;
            auto* signatory = static_cast<TXMLTag*>(child);
            TXMLTag* signature = signatory->FindTag("electronic-signature");
            if (!signature) {
                session.LogActionError(CheckLogPrefix, "Incorrect signature: electronic-signature tag is missing.");
                return false;
            }
            // Code 57 escapes this function, because EPMSException is rethrown below rather than
            // logged.
            if (signature->FindTag("enhanced-signature"))
                throw EPMSException::Code(57);
            // An undated signatory is removed from the tree, so it is not written to the
            // signatures file and its facsimile is not collected.
            if (signature->GetAttribute("date").empty()) {
                signatories->DeleteChild(i);
                continue;
            }
            TXMLTag* basic = signature->FindTag("basic-signature");
            // A facsimile is taken only from a basic signature; a bad file name raises 67 through
            // the rethrow.
            if (TXMLTag* fax = basic ? basic->FindTag("fax-image") : nullptr) {
                const std::string name = fax->GetAttribute("file");
                CheckFacsimileName(name);
                faxFiles.Add(work + name);
            }
        }
        // Deletions may leave no signatory; in that case there is nothing to sign and the result
        // is false.
        bool anyLeft = false;
        for (int i = 0; i < signatories->GetChildCount() && !anyLeft; ++i)
            anyLeft = signatories->GetChild(i)->GetKind() == 4;
        if (!anyLeft)
            return false;
        std::string xml;
        signatories->GetXML(xml);
        signaturesFile = WriteSignaturesFile(session, xml);
        return FileExists(signaturesFile);
    } catch (const EPMSException&) {
        throw;
    } catch (const std::exception& e) {
        session.LogActionError(CheckLogPrefix, e.what());
        return false;
    }
}

void RebuildPackage(TPMSSOAPServerUser& session, int applSeqNo, TStringList& outputs) {
    auto q = session.Database.NewQuery();
    q->SetSQL(FormTypeOfApplication);
    q->ParamByName("applseqno").SetAsInteger(applSeqNo);
    q->Open();
    // No row for the application raises 38, as does a form type with no options item below.
    if (q->Eof())
        throw EPMSException::Code(38);
    const int localize = q->FieldByName("id_parent").AsInteger();
    const int formTyp = q->FieldByName("formtyp").AsInteger();
    q->Close();
    const TOptionsItem* item = session.Options->FindFormItem(localize, formTyp);
    if (!item)
        throw EPMSException::Code(38);
    const std::string internal = session.GetWorkDir() + InternalFileName;
    // A stub is written when the work folder has no "internal.xml", so BuildPackage always has an
    // input file.
    if (!FileExists(internal)) {
        std::ofstream stub(internal, std::ios::binary);
        stub << "<stub/>";
    }
    const TStringList failed = BuildPackage(internal, "", item->DTDs.Text(), item->XsltFolder, item->XfoFolder,
                                            item->XalanCommand, item->FopCommand, false, &outputs);
    // Documents that failed to render are only logged; the rebuild still counts as done.
    for (int i = 0; i < failed.Count(); ++i)
        session.LogActionError(SignLogPrefix, "The document " + failed[i] + " was not rendered");
}

void MergeSignatories(TPMSSOAPServerUser& session, int applSeqNo, const std::string& signaturesFile,
                      TStringList& outputs) {
    // The merge comes before the rebuild, which renders "internal.xml". The signatures file is
    // deleted whatever the merge gives, and a failure of either raises 54.
    const bool merged = CopySignatoriesToForm(session.GetWorkDir() + InternalFileName, signaturesFile);
    const bool deleted = std::remove(signaturesFile.c_str()) == 0;
    if (!merged || !deleted)
        throw EPMSException::Code(54);
    RebuildPackage(session, applSeqNo, outputs);
}

void UpdateFormArchive(TPMSSOAPServerUser& session, const std::string& workFolder,
                       const std::string& signaturesSource) {
    const std::string work = IncludeTrailingPathDelimiter(workFolder);
    const std::string archive = work + FormAppBaseName + ".zi_";
    if (!FileExists(archive))
        return;
    const std::string sub = work + "work/";
    // A fresh subfolder each time keeps entries of an earlier run out of the new archive.
    if (DirectoryExists(sub))
        DeleteFolderTree(sub, true);
    ForceDirectories(sub);
    // If unpacking fails, the archive and its stored copy are left as they were.
    if (!UnpackMissingEntries(archive, sub, ReadPackageLimits()))
        return;
    DeleteFilesInFolder(sub, "*-pkgh.xml");
    TSignPersonList persons;
    ReadSignatoriesXml(signaturesSource, persons);
    // The signatures go into the first "*-pkda.xml" and "*-requ.xml" found, with incomplete
    // persons kept; a missing file is skipped.
    WriteSignatures(FirstFileIn(sub, "*-pkda.xml"), persons, false);
    WriteSignatures(FirstFileIn(sub, "*-requ.xml"), persons, false);
    // The old archive is removed before zipping, so a failed zip leaves no archive and raises.
    std::remove(archive.c_str());
    if (!ZipFolder(archive, sub, "*"))
        throw Exception("Zip-operation failed!");
    const int formId = session.Request.GetAction().ApplicationId;
    const int stored = DBFindFile(session.Database, formId, ExtractFileName(archive));
    // The stored copy is replaced only when DBFindFile finds one (index >= 0); otherwise only the
    // work-folder archive changes.
    if (stored >= 0 && !DBReplaceFile(session.Database, archive, formId, stored))
        throw Exception("The file " + ExtractFileName(archive) + " could not be stored");
}

void ApplySignaturesByFormApplication(TPMSSOAPServerUser& session, const std::string& signaturesFile) {
    const std::string work = session.GetWorkDir();
    const std::string packageData = work + "package-data.xml";
    TSignPersonList persons;
    ReadSignatoriesXml(signaturesFile, persons);
    // Both the request's signatures and those already in "package-data.xml" are read into one
    // list.
    ReadSignatoriesXml(packageData, persons);
    // The archive's files get the same list: it is written back into a file of its own first.
    const std::string merged = work + "PMSMergedSignatories.xml";
    {
        std::ofstream out(merged, std::ios::binary | std::ios::trunc);
        // An empty root gives WriteSignatures an existing file to fill, since it skips missing
        // files.
        out << "<signatories/>";
    }
    WriteSignatures(merged, persons, false);
    InEditTransaction(session.Database, [&] {
        if (FileExists(packageData)) {
            // Only "package-data.xml" is written with incomplete persons skipped.
            WriteSignatures(packageData, persons, true);
            StoreWorkFile(session, packageData, PMSSignedFileKind);
        }
        const std::string request = RequestFileIn(work);
        if (!request.empty()) {
            WriteSignatures(request, persons, false);
            StoreWorkFile(session, request, PMSSignedFileKind);
        }
        UpdateFormArchive(session, work, merged);
    });
    std::remove(merged.c_str());
    TFormAppRunOptions options;
    options.Timeout = ReadFormAppTimeout();
    // The form application runs only after the signed files and archive have been stored, with the
    // timeout from ReadFormAppTimeout.
    RunFormApplication(session, GetPackageFormType(session), "-si", "", "", "50003", options);
}

void StoreSignedFiles(TPMSSOAPServerUser& session, int applSeqNo, bool final, const TStringList& faxFiles,
                      const TStringList& outputs) {
    const std::string work = session.GetWorkDir();
    InEditTransaction(session.Database, [&] {
        if (FileExists(work + InternalFileName))
            StoreWorkFile(session, work + InternalFileName, InternalDataKind);
        for (int i = 0; i < outputs.Count(); ++i)
            StoreWorkFile(session, outputs[i], PMSSignedFileKind);
        for (int i = 0; i < faxFiles.Count(); ++i)
            StoreWorkFile(session, faxFiles[i], PMSSignedFileKind);
        // A non-final signature stops after storing the files.
        if (!final)
            return;
        // Status 'R' and a NULL cryptohex make Sign refuse this application afterwards (codes 19
        // and 18), so a final signature is done once.
        auto update = session.Database.NewQuery();
        update->SetSQL("UPDATE patappl SET appstatus = 'R' WHERE applseqno = :applseqno");
        update->ParamByName("applseqno").SetAsInteger(applSeqNo);
        update->ExecSQL();
        update->SetSQL("UPDATE forms SET cryptohex = NULL WHERE applseqno = :applseqno");
        update->ParamByName("applseqno").SetAsInteger(applSeqNo);
        update->ExecSQL();
        // For each mask, only the first matching file is stored.
        for (const char* mask : {"*.sg1", "*.zg1", "*.hsh"}) {
            const std::string file = FirstFileIn(work, mask);
            if (!file.empty())
                StoreWorkFile(session, file, PMSSignedFileKind);
        }
    });
}

void CompleteSignatures(TPMSSOAPServerUser& session, int applSeqNo, const std::string& signaturesFile,
                        bool kind3, bool final, const TStringList& faxFiles) {
    // For kind 3 the "work" subfolder that UpdateFormArchive fills is removed on every exit,
    // including exceptions; for other kinds Folder is empty and nothing is removed.
    struct TRemoveWork {
        std::string Folder;
        ~TRemoveWork() {
            if (!Folder.empty() && DirectoryExists(Folder))
                DeleteFolderTree(Folder, true);
        }
    } removeWork{kind3 ? session.GetWorkDir() + "work" : std::string()};
    TStringList outputs;
    // Only the rebuild path fills outputs; kind 3 leaves it empty.
    if (kind3)
        ApplySignaturesByFormApplication(session, signaturesFile);
    else
        MergeSignatories(session, applSeqNo, signaturesFile, outputs);
    // PreparePackage runs before StoreSignedFiles, whose final branch stores the first "*.sg1",
    // "*.zg1" and "*.hsh" files in the work folder.
    if (final)
        PreparePackage(session, kind3);
    StoreSignedFiles(session, applSeqNo, final, faxFiles, outputs);
}

void Sign(TPMSSOAPServerUser& session) {
    const TKeepCryptoModes keepModes;
    try {
        const TPMSAction& action = session.Request.GetAction();
        const int formId = action.ApplicationId;
        if (formId < 0)
            throw EPMSException::Code(17);
        const std::string work = session.GetWorkDir();
        TStringList faxFiles;
        // The facsimile is optional. When given, its name is checked (67), then its existence
        // (45), then its format (49), before anything touches the database.
        if (!action.FacsimileFile.empty()) {
            CheckFacsimileName(action.FacsimileFile);
            const std::string fax = work + action.FacsimileFile;
            if (!FileExists(fax))
                throw EPMSException::Code(45, {action.FacsimileFile});
            if (!IsAcceptedFacsimile(fax))
                throw EPMSException::Code(49, {action.FacsimileFile});
            faxFiles.Add(fax);
        }

        auto q = OpenGatewayApplication(session, formId);
        // Values are trimmed: an application must be in status "S" (else 19) and carry a cryptohex
        // (else 18).
        if (Trim(q->FieldByName("appstatus").AsString()) != "S")
            throw EPMSException::Code(19);
        if (Trim(q->FieldByName("cryptohex").AsString()).empty())
            throw EPMSException::Code(18);
        // Whole days of the clock's date: the term's last day still passes.
        const TDateTime today = DateOf(LocalDateTime(session.Gateway.Clock.SystemNow()));
        const TDateTime saved = DateOf(q->FieldByName("lastsaved").AsDateTime());
        // Example: with a ValidTerm of 30, an application saved on the 1st passes through the 31st
        // and raises 20 from the 32nd.
        if (today > saved + session.ValidTerm)
            throw EPMSException::Code(20);
        const int applSeqNo = q->FieldByName("applseqno").AsInteger();
        // Kind 3 selects the form-application path in CompleteSignatures and the work subfolder
        // cleanup.
        const bool kind3 = q->FieldByName("formappl").AsInteger() == 3;
        q->Close();
        // The lock is checked only after the query is closed.
        CheckGatewayFormLock(session, formId);

        ExtractStoredPackage(session, formId);
        const std::string signatures = WriteSignaturesFile(session, action.Signatories);
        if (!ValidateSignaturesFile(session, signatures))
            throw EPMSException::Code(54);
        // Each check of the signatures file that fails raises 54, as does a file that does not
        // validate.
        if (ReadXmlTagText(signatures, "signatory||signatory-capacity").empty())
            throw EPMSException::Code(54);
        const std::string fax =
            ReadXmlTagText(signatures, "signatory||electronic-signature||basic-signature||fax-image", "file");
        // A signature needs either a facsimile "file" attribute or a slashed text string.
        if (fax.empty() &&
            !IsSlashedText(ReadXmlTagText(signatures, "signatory||electronic-signature||basic-signature||text-string")))
            throw EPMSException::Code(54);

        CompleteSignatures(session, applSeqNo, signatures, kind3, action.FinalSignature, faxFiles);
        session.WriteMessageResponse("Signing has been completed successfully");
    } catch (const std::exception&) {
        // Every exception, including coded EPMSException, is handed to RaiseAs with the sign
        // prefix.
        RaiseAs(session, SignLogPrefix, 2);
    }
}

} // namespace eqir
