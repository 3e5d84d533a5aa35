/*
 * Runs the main window's exchange commands: restoring a backup, exporting forms as XML to a file,
 * to a folder or as one archive per selected form, importing XML from a file or a folder, and
 * reading a signed package from a CD-R so it can be transmitted. Each command is a chain of
 * handlers. A step queues client outputs such as a dialog, a file transfer or a message box, and
 * it names the event that runs the next step; that step reads ModalResult and the other inputs the
 * client sends back. State passes between steps on the session, mostly in ExecState (the package
 * folder and the server and client paths of the header and the data) and in ExportConstants (the
 * export list). Server work goes to the Exchange service or to the command executor, and each is
 * checked through ServiceOrNotAvailable before it is used.
 */
#include "app/main_window/main_exchange.h"

#include "app/grid/form_list.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/session/vro_user.h"
#include "app/settings/user_options.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/string_utils.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace eqir {

namespace {

// Appended to a translated "ZIP files" label to make a dialog filter, the description followed by
// its pattern.
constexpr const char* ZipFilterTail = " (*.zip)|*.zip";

// Null when the session has no services container or no exchange service in it; callers pass the
// result through ServiceOrNotAvailable rather than using it directly.
IExchange* ExchangeService(TUser& user) {
    return user.Services() ? user.Services()->Exchange.get() : nullptr;
}

/// Non-empty entries of a "<|>"-separated list.
std::vector<std::string> ListEntries(const std::string& list) {
    // Trace of "a<|><|>b": "a" is kept, the empty piece between the two separators is skipped,
    // then "b" is kept; an empty list gives no entries.
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find("<|>", start);
        const std::size_t stop = end == std::string::npos ? list.size() : end;
        if (stop > start)
            entries.push_back(list.substr(start, stop - start));
        if (end == std::string::npos)
            return entries;
        // 3 is the length of the separator "<|>".
        start = end + 3;
    }
}

// The session's executor, or null once ServiceOrNotAvailable has dealt with its absence under the
// operation name given.
IExecMain* ExchangeExecutor(TUser& user, std::string_view operation) {
    return ServiceOrNotAvailable(user, user.Executor.get(), "ExecMain", operation);
}

// Queues an event for the client to raise, so a step can go straight on to the next handler
// without a dialog in between.
void ExchangeCallback(TUser& user, const std::string& event) {
    user.AddOutput("Client._Callback", Variant(event));
}

/// "Client._Create" of a client dialog component.
void CreateDialog(TUser& user, const std::string& componentClass, const std::string& name) {
    user.AddOutput("Client._Create",
                   Variant::Array({Variant(componentClass), Variant("nil"), Variant(name)}));
}

void Set(TUser& user, const std::string& name, const std::string& value) {
    user.AddOutput(name, Variant(value));
}

// Queues creation, modal display and release of the form, in that order; the callback is the value
// of _ShowModal, so the next step runs when the form closes.
void CreateFormModal(TUser& user, const std::string& templateName, const std::string& form,
                     const std::string& callback) {
    user.AddOutput("Client._CreateFormModal",
                   Variant::Array({Variant(templateName), Variant(form)}));
    user.AddOutput(form + "._ShowModal", Variant(callback));
    user.AddOutput(form + "._Free", Variant(std::string()));
}

/// With "RememberLastUsed" the user's choice becomes the folder the dialog opens next time
/// (`WriteUserValue` refuses a name with a line break, which would add keys of its own).
void Remember(TUser& user, std::string_view name, const std::string& folder) {
    if (user.Options->GetUserFlag("RememberLastUsed"))
        user.Options->WriteUserValue(name, folder);
}

/// A box with a translated title and text.
void ExchangeShowByKey(TUser& user, const std::string& key, const std::string& title,
                       const std::string& text, const std::string& buttons,
                       const std::string& callback = {}) {
    user.ShowMessage(key, title, TranslateTitle | eqir::TranslateText, callback, buttons, "0",
                     text);
}

/// The text of key `n` formatted with the client's data path, shown under key `n + 1`.
void ShowPackageMessage(TUser& user, int n, const std::string& english) {
    // The %s is filled with ExecState.ClientData, so the warning names the client file the user
    // picked.
    const std::string text = FormatKey(user, "FM3Main.ShowMessage." + std::to_string(n), english,
                                       user.ExecState.ClientData);
    user.ShowMessage("FM3Main.ShowMessage." + std::to_string(n + 1), "Warning", TranslateTitle, "",
                     "&Ok", "0", text);
}

// Each failing check of the package read passes its own n; for example, 44 formats the text of key
// 44 and shows it under key 45.
void Invalid(TUser& user, int n) {
    ShowPackageMessage(user, n, "File %s is invalid.");
}

/// Client paths are Windows paths: the extension after the last "\" or "/" is replaced.
std::string ExchangeClientChangeFileExt(const std::string& clientPath, std::string_view ext) {
    // nameStart is the length of the path part, so a dot inside a folder name is ignored:
    // "C:\pkg.v2\data" gets ".sg1" appended as "C:\pkg.v2\data.sg1", while "E:\P1.zg1" becomes
    // "E:\P1.sg1".
    const std::size_t nameStart = ClientExtractFilePath(clientPath).size();
    const std::size_t dot = clientPath.rfind('.');
    const std::size_t end = dot != std::string::npos && dot >= nameStart ? dot : clientPath.size();
    return clientPath.substr(0, end) + std::string(ext);
}

// Upper-cased with its dot, so "C:\cd\Pkg.Zg1" gives ".ZG1" and callers compare with upper-case
// literals; a name without a dot gives "".
std::string ClientExtension(const std::string& clientPath) {
    const std::string name = ClientExtractFileName(clientPath);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : UpperCase(name.substr(dot));
}

/// The bare file name of a client path as it may name a server file; empty when unusable.
std::string ServerName(const std::string& clientPath) {
    return SafeFileComponent(ClientExtractFileName(clientPath));
}

/// Empties the session's "work" folder and gives it.
std::string EmptyWorkFolder(TUser& user) {
    // An empty WorkFolder leaves the disk untouched and is returned as it is.
    const std::string work = user.Options->WorkFolder;
    if (!work.empty()) {
        DeleteFolderTree(work, false);
        ForceDirectories(work);
    }
    return work;
}

std::int64_t ExchangeFileSize(const std::string& path) {
    // A negative size is turned into 0, so a caller's single "== 0" test also covers that result.
    return std::max<std::int64_t>(FileSize64(path), 0);
}

bool StartsWithPK(const std::string& path) {
    // "PK" is the zip signature; a file shorter than two bytes, or one that cannot be opened,
    // gives false because gcount stays below 2.
    char head[2] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, 2);
    return in.gcount() == 2 && head[0] == 'P' && head[1] == 'K';
}

/// Unpacks a received archive into its own folder through the bounded extractor; a refusal
/// is logged with its reason and leaves the folder as it was.
bool UnzipHere(const std::string& zipFile) {
    // The files are unpacked into the archive's own directory, so they land beside it in the work
    // folder, where FindHeader looks next.
    const TZipExtraction unpacked =
        ExtractZipBounded(zipFile, ExtractFileDir(zipFile), PackageZipLimits);
    if (!unpacked.Ok())
        DefaultLogger().Log(1, "Package not unpacked: " + unpacked.Error);
    return unpacked.Ok();
}

/// "pkgheader.xml" in the folder, else the first "*-pkgh.xml"; empty when none.
std::string FindNamed(const std::string& folder, const std::string& name, const std::string& mask) {
    // An exact name in any letter case wins over the mask; the mask matches are sorted so the pick
    // does not depend on the order of the listing.
    if (auto found = FindFileAnyCase(folder, name))
        return *found;
    TStringList list;
    ListFilesByMask(mask, folder, list);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i)
        names.push_back(list[i]);
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

std::string FindHeader(const std::string& folder) {
    return FindNamed(folder, "pkgheader.xml", "*-pkgh.xml");
}

// Status text while the export call runs; ShowSelectedCount replaces it afterwards by passing an
// empty text.
void ShowExporting(TUser& user, const std::string& key) {
    if (user.FormList)
        user.FormList->ShowItemsSelected(user.DictionaryWord(key, "Exporting..."));
}

void ShowSelectedCount(TUser& user) {
    if (user.FormList)
        user.FormList->ShowItemsSelected("");
}

// False when there is no form list.
bool HasSelection(TUser& user) {
    return user.FormList && !user.FormList->Selection.empty();
}

/// The export of the selection; ToFolders tells whether each form becomes a folder.
void ExportSelection(TUser& user, bool toFolders) {
    // Without export state or a form list nothing is queued and the command ends with no message.
    TExportConstants* state = user.ExportConstants.get();
    if (!state || !user.FormList)
        return;
    // The export form is created before its list is filled and is freed at the end of this same
    // batch, after the browse dialog has been queued.
    user.AddOutput("Client._CreateFormModal",
                   Variant::Array({Variant("FMExportsXml"), Variant("FMFrmExportsXml")}));
    state->ExportList.Clear();
    // A form can appear on more than one selected row; listed keeps each FormID once in
    // ExportList, with RefNo as the text and FormID as the object.
    std::vector<std::int32_t> listed;
    for (std::int32_t row : user.FormList->SelectedRows()) {
        const TFormListRow* values = user.FormList->RowAt(row);
        if (!values || std::find(listed.begin(), listed.end(), values->FormID) != listed.end())
            continue;
        listed.push_back(values->FormID);
        state->ExportList.AddObject(values->RefNo, values->FormID);
    }
    state->ToFolders = toFolders;
    CreateDialog(user, "Te3_BrowseDirectory", "BrowseExportXMLFolder");
    // The last export folder is created on the client before the dialog starts in it.
    const std::string folder = user.Options->ReadUserValue("WorkDirExport");
    Set(user, "Client._ForceDirectories", folder);
    Set(user, "BrowseExportXMLFolder.Directory", ClientIncludeTrailingBackslash(folder));
    // The two modes differ only in the dialog title and in the event the dialog raises when it
    // closes.
    if (toFolders) {
        Set(user, "BrowseExportXMLFolder.Title",
            user.DictionaryWord("FM3Main.BrowseExportXMLFolder.Title.2", "Export XML to folders"));
        Set(user, "BrowseExportXMLFolder._Execute", "FormExportsXml_spbOk_OnClick3");
    } else {
        Set(user, "BrowseExportXMLFolder.Title",
            user.DictionaryWord("FM3Main.BrowseExportXMLFolder.Title.3", "Export XML to files"));
        Set(user, "BrowseExportXMLFolder._Execute", "FMFrmMain_mniExportXmlFiles2_OnClick");
    }
    Set(user, "FMFrmExportsXml._Free", "");
}

/// The application of this database that the package read from a CD-R is of, by what its header
/// says: the one application ready to send with its reference and form type, whose record its
/// online send claims. None (-1) without a reference, when no such application or more than one
/// has them (one saved for offline filing is closed already), or when the database cannot tell:
/// the session's loaded application is never taken for it.
std::int32_t PackageApplication(TUser& user) {
    const TExecMainState& exec = user.ExecState;
    const std::string reference = Trim(exec.Reference);
    // Without a database or a reference (after trimming), -1 is returned without running a query.
    if (!user.Database || reference.empty())
        return -1;
    TLocalDataSet& db = *user.Database;
    // Records whether a transaction was already open, so that only a transaction the query itself
    // started is committed below and a caller's transaction is left alone.
    const bool open = db.InTransaction();
    std::vector<std::int32_t> found;
    try {
        auto q = db.NewQuery();
        q->SetSQL("SELECT f.FormID FROM Forms f JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo WHERE "
                  "p.RefNo = :RefNo AND p.FormAppl = :FormAppl AND f.FormTyp = :FormTyp AND "
                  "p.AppStatus = 'R'");
        q->ParamByName("RefNo").SetAsString(reference);
        q->ParamByName("FormAppl").SetAsInteger(exec.FormAppl);
        q->ParamByName("FormTyp").SetAsInteger(exec.FormTyp);
        q->Open();
        // Reading stops at two rows, since all that matters is whether exactly one application
        // matches.
        for (; !q->Eof() && found.size() < 2; q->Next())
            found.push_back(q->Fields(0).AsInteger());
        q->Close();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The application of the package " + exec.PackageName +
                                   " could not be looked up: " + e.what());
        // A failed lookup counts as "cannot tell", so a partial result never turns into a match.
        found.clear();
    }
    if (!open && db.InTransaction())
        db.Commit();
    // One row with FormID 17 gives 17; rows 17 and 23, or no rows, give -1.
    return found.size() == 1 ? found.front() : -1;
}

void LogStepError(const std::exception& e) {
    // The message is the one used for the errors of the CD-R handler that reads a WAD file after
    // its upload.
    DefaultLogger().Log(1, std::string("An error occured in "
                                       "TFormMain.FMFrmMain_mniCDRImport6_OnClick. Message: ") +
                               e.what());
}

} // namespace

// ---------------------------------------------------------------- ".wad" header

std::string BuildWadHeader(const std::string& folder, const std::string& dataFile) {
    // With no data file, or an empty one, "" is returned and the caller stops; a file without a
    // document element throws instead.
    const std::string data = FindNamed(folder, "package-data.xml", "*-pkda.xml");
    if (data.empty() || ExchangeFileSize(data) == 0)
        return {};
    // The small reader loads nothing from outside: no DTD, no entity files, no network.
    const std::unique_ptr<TXMLSimpleDocument> source = ParseXMLFile(data);
    if (!source || !source->Root)
        throw EXMLSimpleException("No document element in " + data);
    TXMLSimpleDocument header;
    header.SetUTF8();
    TXMLTag* root = header.CreateRoot("pkgheader");
    // Only the four attributes the source root actually has are copied; every later element except
    // transmittal-info is fixed text.
    for (const char* name : {"lang", "produced-by", "dtd-version", "status"})
        if (source->Root->FindAttribute(name))
            root->SetAttribute(name, source->Root->GetAttribute(name));
    if (const TXMLTag* info = source->Root->FindTag("transmittal-info"))
        info->Assign(*root->AddTag("transmittal-info"));
    root->AddTag("ip-type", "patent");
    TXMLTag* software = root->AddTag("application-software");
    software->AddTag("software-name", "PCT-SAFE");
    software->AddTag("software-version", "Version 3.50 (Build 0002.153)");
    software->AddTag("software-message", "formType=PCTRO101;formVersion=001");
    root->AddTag("transmission-type", "submission PCTRO101 v. 001");
    // For example, dataFile ".../work/abc.wad" gives ".../work/abc-pkgh.xml", written beside the
    // data file.
    const std::string name = ChangeFileExt(ExtractFileName(dataFile), "") + "-pkgh.xml";
    const std::string path = JoinPath(ExtractFileDir(dataFile), name);
    header.SaveToFile(path);
    return path;
}

bool StampWadDigest(const std::string& headerFile, const std::string& dataFile) {
    // The SHA-1 of the data file in colon-separated hex; an empty result is taken as a failure to
    // read it.
    const std::string digest = SHA1FileColonHex(dataFile);
    if (digest.empty())
        return false;
    const std::unique_ptr<TXMLSimpleDocument> header = ParseXMLFile(headerFile);
    if (!header || !header->Root)
        return false;
    // An existing digest element is overwritten, not duplicated, so stamping the same header twice
    // still leaves one element.
    TXMLTag* element = header->Root->FindTag("wad-message-digest");
    if (!element)
        element = header->Root->AddTag("wad-message-digest");
    element->SetValue(digest);
    header->SetUTF8();
    header->SaveToFile(headerFile);
    return true;
}

// ---------------------------------------------------------------- restore of a backup

void OnRestoreForms(TUser& user) {
    // First step of the restore: an open dialog for an .ezf backup, starting in the last import
    // folder, whose result comes back to the second step.
    CreateDialog(user, "Te3_OpenDialog", "OpenDialog");
    Set(user, "OpenDialog.DefaultExt", "ezf");
    Set(user, "OpenDialog.Filter",
        user.DictionaryWord("FM3Main.OpenDialog.Filter", "EZF files") + " (*.ezf)|*.ezf");
    Set(user, "OpenDialog.InitialDir", user.Options->ReadUserValue("WorkDirImport"));
    Set(user, "OpenDialog._Execute", "FMFrmMain_mniImportForms2_OnClick");
}

void OnRestoreForms2(TUser& user) {
    // A cancelled dialog ends the chain here.
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string files = user.GetInputStr("Files");
    Remember(user, "WorkDirImport", ClientExtractFilePath(files));
    // The chosen client name is kept on the export state for the import screen.
    if (user.ExportConstants)
        user.ExportConstants->ImportFileName = files;
    // The client uploads the chosen file to the fixed name restore.ezf in the work folder, so each
    // restore replaces the previous copy, and then the third step runs.
    user.AddOutput(
        "Client._SendFile",
        Variant::Array({Variant(files), Variant(JoinPath(user.Options->WorkFolder, "restore.ezf")),
                        Variant("FMFrmMain_mniImportForms3_OnClick")}));
}

void OnRestoreForms3(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    // The restore runs in the export screen's import view.
    if (user.ExportConstants)
        user.ExportConstants->StartedFromMain = false;
    // The fourth step runs when that screen closes.
    CreateFormModal(user, "FMExportsXml", "FMFrmExportsXml", "FMFrmMain_mniImportForms4_OnClick");
}

void OnRestoreForms4(TUser& user) {
    // Reloads the list so that restored forms appear.
    if (user.FormList)
        user.FormList->Refresh(false);
}

// ---------------------------------------------------------------- export

void OnExportForms(TUser& user) {
    // The screen exports packages as the single exports do: the same right.
    if (!user.CheckRight(20121, true))
        return;
    // true here, where the restore sets false before it opens the same screen; the grid's file
    // list is updated when the screen closes.
    if (user.ExportConstants)
        user.ExportConstants->StartedFromMain = true;
    CreateFormModal(user, "FMExportsXml", "FMFrmExportsXml", "FMFrmMain_GridUpdateFileList");
}

void OnExportXmlFile(TUser& user) {
    if (!user.CheckRight(20121, true))
        return;
    // With selected rows the command exports the selection in file mode; otherwise only the list's
    // current form.
    if (HasSelection(user)) {
        ExportSelection(user, false);
        return;
    }
    const std::string folder = user.Options->ReadUserValue("WorkDirExport");
    const std::string refNo = user.FormList ? user.FormList->RefNo : std::string();
    CreateDialog(user, "Te3_SaveDialog", "OpenDialogXMLExport");
    Set(user, "OpenDialogXMLExport.DefaultExt", "ZIP");
    // The option value is passed to the client as it is.
    user.AddOutput("OpenDialogXMLExport.Options", Variant(std::int32_t{524294}));
    Set(user, "Client._ForceDirectories", folder);
    Set(user, "OpenDialogXMLExport.InitialDir", folder);
    Set(user, "OpenDialogXMLExport.Filter",
        user.DictionaryWord("FM3Main.OpenDialogXMLExport.Filter", "ZIP files") + ZipFilterTail);
    Set(user, "OpenDialogXMLExport.Title",
        user.DictionaryWord("FM3Main.OpenDialogXMLExport.Title", "Export XML to file"));
    // The suggested name is the list's RefNo passed through ToIdentifierChars, plus ".zip".
    Set(user, "OpenDialogXMLExport._Files", ToIdentifierChars(refNo) + ".zip");
    Set(user, "OpenDialogXMLExport._Execute", "FMFrmMain_mniExportXmlFile2_OnClick");
}

void OnExportXmlFile2(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string files = user.GetInputStr("Files");
    Remember(user, "WorkDirExport", ClientExtractFilePath(files));
    ShowExporting(user, "FM3Main.Exporting");
    // Exports the list's current FormID, or 0 without a list, with ExportXmlToFileComplete as the
    // completion event; without the service, ServiceOrNotAvailable has already dealt with it.
    if (IExchange* exchange =
            ServiceOrNotAvailable(user, ExchangeService(user), "Exchange", "ExportFormToFile"))
        exchange->ExportFormToFile(user, files, user.FormList ? user.FormList->FormID : 0,
                                   "ExportXmlToFileComplete");
    // Clears the "Exporting..." text as soon as the call returns.
    ShowSelectedCount(user);
}

void OnExportXmlFolder(TUser& user) {
    if (!user.CheckRight(20121, true))
        return;
    if (HasSelection(user)) {
        ExportSelection(user, true);
        return;
    }
    const std::string folder = user.Options->ReadUserValue("WorkDirExport");
    CreateDialog(user, "Te3_BrowseDirectory", "BrowseExportXMLFolder");
    Set(user, "BrowseExportXMLFolder.Title",
        user.DictionaryWord("FM3Main.BrowseExportXMLFolder.Title", "Export XML to folder"));
    Set(user, "Client._ForceDirectories", folder);
    // Unlike the selection export, this directory is passed without a trailing backslash being
    // added.
    Set(user, "BrowseExportXMLFolder.Directory", folder);
    Set(user, "BrowseExportXMLFolder._Execute", "FMFrmMain_mniExportXmlFolder2_OnClick");
}

void OnExportXmlFolder2(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string directory = user.GetInputStr("Directory");
    Remember(user, "WorkDirExport", directory);
    ShowExporting(user, "FM3Main.Exporting.2");
    const std::string refNo = user.FormList ? user.FormList->RefNo : std::string();
    // A client folder: it is only handed back to the client and to the export.
    const std::string target =
        ClientIncludeTrailingBackslash(ClientJoinPath(directory, ToIdentifierChars(refNo)));
    // The subfolder is created on the client before the export writes into it.
    Set(user, "Client._ForceDirectories", target);
    if (IExchange* exchange =
            ServiceOrNotAvailable(user, ExchangeService(user), "Exchange", "ExportFormToFile"))
        exchange->ExportFormToFile(user, target, user.FormList ? user.FormList->FormID : 0,
                                   "ExportXmlToFileComplete");
    ShowSelectedCount(user);
}

void OnExportXmlFiles(TUser& user) {
    // The same export as the file and folder commands, so the same right.
    if (!user.CheckRight(20121, true))
        return;
    // Always the selection export in folder mode; without a form list or export state nothing
    // happens.
    ExportSelection(user, true);
}

void OnExportXmlFiles2(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string directory = user.GetInputStr("Directory");
    Remember(user, "WorkDirExport", directory);
    const std::string folder = ClientIncludeTrailingBackslash(directory);
    // The chosen folder, with its trailing backslash, is also stored on the options for the later
    // steps of the export.
    user.Options->ExportFolder = folder;
    // Lists the archives already in the folder; the listing comes back to the third step as a
    // "<|>"-separated Files input.
    user.AddOutput("Client._GetFileList",
                   Variant::Array({Variant(folder + "*.zip"), Variant(std::int32_t{47}),
                                   Variant("FMFrmMain_mniExportXmlFiles3_OnClick")}));
}

void OnExportXmlFiles3(TUser& user) {
    if (!user.GetInputBool("ModalResult") || !user.ExportConstants)
        return;
    std::vector<std::string> present;
    for (const std::string& entry : ListEntries(user.GetInputStr("Files")))
        present.push_back(UpperCase(ClientExtractFileName(entry)));
    TStringList& list = user.ExportConstants->ExportList;
    // The entries are compared only after MakeUniqueIdentifiers has run on the list.
    MakeUniqueIdentifiers(list);
    bool exists = false;
    // One clash is enough; the single question covers the whole batch.
    for (int i = 0; i < list.Count() && !exists; ++i)
        exists =
            std::find(present.begin(), present.end(), UpperCase(list[i] + ".zip")) != present.end();
    // If a clash is found the user is asked first and a yes goes to the fourth step; with no clash
    // the export goes on at once.
    if (exists)
        ExchangeShowByKey(user, "FM3Main.ShowMessage.50", "Warning",
                          "Are you sure you want to overwrite existing files?", "&Yes,&No",
                          "FMFrmMain_mniExportXmlFiles4_OnClick");
    else
        ExchangeCallback(user, "FormExportsXml_spbOk_OnClick4");
}

void OnExportXmlFiles4(TUser& user) {
    const std::optional<std::int32_t> answer = TryStrToInt(user.GetInputStr("ModalResult"));
    // Only 0, the first button, continues; any other answer, or one that is not a number, ends the
    // export quietly.
    if (answer && *answer == 0)
        ExchangeCallback(user, "FormExportsXml_spbOk_OnClick4");
}

// ---------------------------------------------------------------- XML import

void OnImportXmlFile(TUser& user) {
    // Both XML imports need this right, a different one from the exports.
    if (!user.CheckRight(20122, true))
        return;
    CreateDialog(user, "Te3_OpenDialog", "OpenDialogXMLImport");
    Set(user, "OpenDialogXMLImport.DefaultExt", "ZIP");
    Set(user, "OpenDialogXMLImport.InitialDir", user.Options->ReadUserValue("WorkDirImport"));
    // Set empty so the dialog does not offer a name left from an earlier use.
    Set(user, "OpenDialogXMLImport.FileName", "");
    Set(user, "OpenDialogXMLImport.Filter",
        user.DictionaryWord("FM3Main.OpenDialogXMLImport.Filter", "ZIP files") + ZipFilterTail);
    Set(user, "OpenDialogXMLImport.Title",
        user.DictionaryWord("FM3Main.OpenDialogXMLImport.Title", "Import XML from file"));
    Set(user, "OpenDialogXMLImport._Execute", "FMFrmMain_mniImportXmlFile2_OnClick");
}

void OnImportXmlFile2(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string files = user.GetInputStr("Files");
    Remember(user, "WorkDirImport", ClientExtractFilePath(files));
    // The client's file name names a server file: only its bare, safe name is used.
    const std::string name = ServerName(files);
    // A refused name also clears PackageFolder, so the third step finds it empty and stops.
    if (name.empty()) {
        user.Log(1, "Import of an unusable file name refused", files);
        user.ExecState.PackageFolder.clear();
        return;
    }
    // Here PackageFolder holds the server path of the uploaded file (database folder plus bare
    // name), and the third step hands that path to the executor.
    user.ExecState.PackageFolder = JoinPath(user.Options->DatabaseFolder, name);
    user.AddOutput("Client._SendFile",
                   Variant::Array({Variant(files), Variant(user.ExecState.PackageFolder),
                                   Variant("FMFrmMain_mniImportXmlFile3_OnClick")}));
}

void OnImportXmlFile3(TUser& user) {
    // Stops when the upload failed or the name was refused.
    if (!user.GetInputBool("ModalResult") || user.ExecState.PackageFolder.empty())
        return;
    if (IExecMain* executor = ExchangeExecutor(user, "ImportXmlPackage"))
        executor->ImportXmlPackage(user, user.ExecState.PackageFolder);
}

void OnImportXmlFolder(TUser& user) {
    if (!user.CheckRight(20122, true))
        return;
    CreateDialog(user, "Te3_BrowseDirectory", "BrowseImportXMLFolder");
    Set(user, "BrowseImportXMLFolder.Title",
        user.DictionaryWord("FM3Main.BrowseImportXMLFolder.Title", "Import XML from folder"));
    Set(user, "BrowseImportXMLFolder.Directory", user.Options->ReadUserValue("WorkDirImport"));
    Set(user, "BrowseImportXMLFolder._Execute", "FMFrmMain_mniImportXmlFolder2_OnClick");
}

void OnImportXmlFolder2(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string directory = user.GetInputStr("Directory");
    Remember(user, "WorkDirImport", directory);
    // The work folder is emptied first so that files from an earlier import do not mix in; the
    // path keeps a trailing delimiter.
    user.ExecState.PackageFolder = AddPathDelimiter(EmptyWorkFolder(user));
    // Lists every file in the chosen client folder; the result comes back to the third step.
    user.AddOutput(
        "Client._GetFileList",
        Variant::Array({Variant(ClientJoinPath(directory, "*")), Variant(std::int32_t{47}),
                        Variant("FMFrmMain_mniImportXmlFolder3_OnClick")}));
}

void OnImportXmlFolder3(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    TStringList files;
    // An empty listing still goes through a receive with no files before the fourth step runs.
    for (const std::string& entry : ListEntries(user.GetInputStr("Files")))
        files.Add(entry);
    // Each copy lands under the bare name of its client file inside the work folder.
    user.ReceiveFilesFromClient(user.ExecState.PackageFolder, files, false,
                                "FMFrmMain_mniImportXmlFolder4_OnClick");
}

void OnImportXmlFolder4(TUser& user) {
    std::string& folder = user.ExecState.PackageFolder;
    // A failed transfer clears the folder, and the executor is then called with an empty folder.
    if (!user.GetInputBool("ModalResult"))
        folder.clear();
    if (!folder.empty())
        folder = AddPathDelimiter(folder);
    if (IExecMain* executor = ExchangeExecutor(user, "ImportXmlPackage"))
        executor->ImportXmlPackage(user, folder);
}

// ---------------------------------------------------------------- package from a CD-R

void OnCDRImport(TUser& user) {
    // No new CD-R package can be read while a transmission is flagged as active.
    if (user.Options->TransmissionActive) {
        ExchangeShowByKey(user, "FM3Main.ShowMessage.40", "Warning",
                          "A transmission is active, please wait before sending another submission",
                          "&Ok");
        return;
    }
    // The answer goes to the second step, where only yes continues.
    ExchangeShowByKey(user, "FM3Main.ShowMessage.41", "Warning",
                      "Has this application been pre-registered?", "&Yes,&No",
                      "FMFrmMain_mniCDRImport2_OnClick");
}

void OnCDRImport2(TUser& user) {
    const std::optional<std::int32_t> answer = TryStrToInt(user.GetInputStr("ModalResult"));
    // Only 0, the first button ("&Yes"), opens the file dialog; any other or unparsable answer
    // ends the command.
    if (!answer || *answer != 0)
        return;
    CreateDialog(user, "Te3_OpenDialog", "OpenDialogCDRImport");
    // .zg1 is the default and the filter also offers .wad; those are the only two extensions the
    // third step accepts.
    Set(user, "OpenDialogCDRImport.DefaultExt", "zg1");
    Set(user, "OpenDialogCDRImport.Filter",
        user.DictionaryWord("FM3Main.OpenDialogCDRImport.Filter1", "ZG1 files") +
            " (*.zg1)|*.zg1|" +
            user.DictionaryWord("FM3Main.OpenDialogCDRImport.Filter2", "WAD files") +
            " (*.wad)|*.wad");
    Set(user, "OpenDialogCDRImport.InitialDir", user.Options->ReadUserValue("WorkDirCDR"));
    Set(user, "OpenDialogCDRImport._Execute", "FMFrmMain_mniCDRImport3_OnClick");
}

void OnCDRImport3(TUser& user) {
    if (!user.GetInputBool("ModalResult"))
        return;
    const std::string f = user.GetInputStr("Files");
    Remember(user, "WorkDirCDR", ClientExtractFilePath(f));
    TExecMainState& exec = user.ExecState;
    const std::string ext = ClientExtension(f);
    // Any other extension ends the command without a message.
    if (ext != ".WAD" && ext != ".ZG1")
        return;
    const std::string dataName = ServerName(f);
    if (dataName.empty()) {
        user.Log(1, "Package of an unusable file name refused", f);
        return;
    }
    // The WAD route: a single data file is uploaded into the emptied work folder and the sixth
    // step runs; the copy to the client's temp folder matches the client paths that step six sets
    // later.
    if (ext == ".WAD") {
        exec.ImportFromCDR = true;
        const std::string work = EmptyWorkFolder(user);
        exec.ClientData = f;
        exec.DataFile = JoinPath(work, dataName);
        user.AddOutput(
            "Client._CopyFile",
            Variant::Array({Variant(f),
                            Variant(ClientJoinPath(exec.ClientTempDir, ClientExtractFileName(f))),
                            Variant("")}));
        user.AddOutput("Client._SendFile",
                       Variant::Array({Variant(f), Variant(exec.DataFile),
                                       Variant("FMFrmMain_mniCDRImport6_OnClick")}));
        return;
    }
    // The ZG1 route: the header is the .sg1 file beside the data file; both are copied to the
    // client's temp folder and received into the work folder, then the fourth step runs.
    exec.ImportFromCDR = false;
    exec.ClientHeader = ExchangeClientChangeFileExt(f, ".sg1");
    exec.ClientData = f;
    const std::string work = EmptyWorkFolder(user);
    exec.HeaderFile = JoinPath(work, ServerName(exec.ClientHeader));
    exec.DataFile = JoinPath(work, dataName);
    for (const std::string& file : {exec.ClientHeader, exec.ClientData})
        user.AddOutput("Client._CopyFile",
                       Variant::Array({Variant(file),
                                       Variant(ClientJoinPath(exec.ClientTempDir,
                                                              ClientExtractFileName(file))),
                                       Variant("")}));
    TStringList files;
    files.Add(exec.ClientHeader);
    files.Add(exec.ClientData);
    user.ReceiveFilesFromClient(work, files, false, "FMFrmMain_mniCDRImport4_OnClick");
}

void OnCDRImport4(TUser& user) {
    TExecMainState& exec = user.ExecState;
    // A failed transfer reports the client data file as not found.
    if (!user.GetInputBool("ModalResult")) {
        ShowPackageMessage(user, 46, "File %s is not found.");
        return;
    }
    const std::string ext = ClientExtension(exec.ClientHeader);
    // .SG1 comes from the ZG1 route and .ZIP from the WAD route, whose sixth step sets
    // ClientHeader to the zipped header.
    if (ext != ".SG1" && ext != ".ZIP") {
        Invalid(user, 44);
        return;
    }
    // The header's client name without its extension; it also appears in the log of a failed
    // application lookup.
    exec.PackageName = ChangeFileExt(ClientExtractFileName(exec.ClientHeader), "");
    std::string hdr = exec.HeaderFile;
    if (ext == ".SG1") {
        // Errors from verification are swallowed; success is judged only by a non-empty output
        // file.
        const auto extract = [](const std::string& signedFile, const std::string& output) {
            try {
                VerifyPkcs7File(signedFile, output, true);
            } catch (const std::exception&) {
            }
            return ExchangeFileSize(output) > 0;
        };
        // The signed header is unwrapped to an .xml file beside it, the signed data to a .zip that
        // is then unpacked into the work folder.
        hdr = ChangeFileExt(exec.HeaderFile, ".xml");
        if (!extract(exec.HeaderFile, hdr)) {
            Invalid(user, 42);
            return;
        }
        const std::string zip = ChangeFileExt(exec.DataFile, ".zip");
        if (!extract(exec.DataFile, zip)) {
            Invalid(user, 48);
            return;
        }
        if (!UnzipHere(zip)) {
            Invalid(user, 44);
            return;
        }
    }
    // A header that is itself an archive, such as the zipped header of the WAD route, is unpacked
    // and the header file is then looked up by name in its folder.
    if (StartsWithPK(hdr)) {
        if (!UnzipHere(hdr)) {
            Invalid(user, 44);
            return;
        }
        hdr = FindHeader(ExtractFileDir(hdr));
    }
    if (hdr.empty() || ExchangeFileSize(hdr) == 0) {
        Invalid(user, 44);
        return;
    }
    // The executor reads the package from the header's folder.
    exec.PackageFolder = ExtractFileDir(hdr);
    IExecMain* executor = ExchangeExecutor(user, "ReadPackageHeader");
    if (!executor)
        return;
    if (!executor->ReadPackageHeader(user, hdr)) {
        Invalid(user, 44);
        return;
    }
    // Every check has passed, so the client raises the fifth step.
    ExchangeCallback(user, "FMFrmMain_mniCDRImport5_OnClick");
}

void OnCDRImport5(TUser& user) {
    // Both values are set before the warning form opens, so they are in place when the send step
    // calls the executor.
    user.ExecState.TransmissionKind = 3;
    user.ExecState.SendRoute = 4;
    CreateFormModal(user, "FMWarn", "FMFrmWarn", "FMFrmMain_mniCDRImport5_2_OnClick");
}

void OnCDRImport5Send(TUser& user) {
    // Closing the warning without confirming sends nothing.
    if (!user.GetInputBool("ModalResult"))
        return;
    // -1 when the header's reference does not point to exactly one application.
    user.ExecState.PackageFormID = PackageApplication(user);
    if (IExecMain* executor = ExchangeExecutor(user, "TransmitPackage"))
        executor->TransmitPackage(user);
}

void OnCDRImport6(TUser& user) {
    TExecMainState& exec = user.ExecState;
    const std::string folder = ExtractFileDir(exec.DataFile);
    std::string hdr;
    try {
        // A data file that verifies is replaced by its unwrapped content; otherwise the temporary
        // content file is removed and the original is used.
        if (UpperCase(ExtractFileExt(exec.DataFile)) == ".ZG1") {
            const std::string content = exec.DataFile + ".content";
            if (VerifyPkcs7File(exec.DataFile, content, true))
                std::filesystem::rename(content, exec.DataFile);
            else
                std::filesystem::remove(content);
        }
        // A failed unpack is logged but is not fatal: a header may still be found, or built from
        // the data part.
        if (!UnzipHere(exec.DataFile))
            DefaultLogger().Log(1, "Package " + exec.DataFile + " could not be unpacked");
        hdr = FindHeader(folder);
        if (hdr.empty()) {
            hdr = BuildWadHeader(folder, exec.DataFile);
            // Neither a header nor package data to build one from: nothing more is done.
            if (hdr.empty())
                return;
        }
        if (!StampWadDigest(hdr, exec.DataFile))
            throw Exception("The digest of " + exec.DataFile + " could not be written");
    } catch (const std::exception& e) {
        LogStepError(e);
        if (hdr.empty())
            return;
    }
    // The header is zipped into a ".zip" beside the data file, for example work\abc.wad gives
    // work\abc.zip, after any older archive is removed so the zip starts fresh.
    exec.HeaderFile = ChangeFileExt(exec.DataFile, ".zip");
    std::error_code ignored;
    std::filesystem::remove(exec.HeaderFile, ignored);
    if (!ZipFolder(exec.HeaderFile, ExtractFileDir(hdr), ExtractFileName(hdr)))
        return;
    // Client paths in the temp folder: the client receives the zipped header there, and the fourth
    // step then takes its .ZIP branch with HeaderFile already naming the archive on the server.
    exec.ClientData = ClientJoinPath(exec.ClientTempDir, ExtractFileName(exec.DataFile));
    exec.ClientHeader = ClientJoinPath(exec.ClientTempDir, ExtractFileName(exec.HeaderFile));
    user.AddOutput("Client._ReceiveFile",
                   Variant::Array({Variant(exec.ClientHeader), Variant(exec.HeaderFile),
                                   Variant("FMFrmMain_mniCDRImport4_OnClick")}));
}

} // namespace eqir
