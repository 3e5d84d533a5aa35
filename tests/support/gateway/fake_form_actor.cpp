/*
 * Acts out what a form-editing application leaves behind, for gateway tests. OnCall keeps the
 * items of each "InitStr" command. On an opening event it runs Act, which takes the mode from
 * those items, finds the package, and then stores a draft (StoreDraft), renders documents (Render)
 * and writes the scripted answer to "outfile". Both use a database reached through Connect: the
 * test database unless a login was set. Accessors copy state under the same mutex, and failures
 * are kept in error_ instead of thrown, with a later message replacing an earlier one.
 */
#include "support/gateway/fake_form_actor.h"

#include "data/db_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "platform/datetime.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"

#include <fstream>

namespace eqir::test {

namespace {

// Splits "a=1||b=2" into {a: 1, b: 2}. Items without '=' are dropped, a value keeps any later '=',
// and a repeated name keeps its last value. "a=1||" ends with an empty item that is skipped, and
// an empty text gives an empty map.
std::map<std::string, std::string> SplitItems(const std::string& text) {
    std::map<std::string, std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find("||", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals != std::string::npos)
            items[item.substr(0, equals)] = item.substr(equals + 1);
        start = end + 2;
    }
    return items;
}

// The first matching name wins; a missing name gives an empty string.
std::string Param(const std::vector<std::pair<std::string, std::string>>& params, const std::string& name) {
    for (const auto& [key, value] : params)
        if (key == name)
            return value;
    return {};
}

} // namespace

void TFakeFormActor::OnCall(const std::string& method,
                            const std::vector<std::pair<std::string, std::string>>& params) {
    // Each InitStr replaces all items, so keys from an earlier run do not carry over.
    if (method == "CommandGUIEngine" && Param(params, "Command") == "InitStr") {
        std::lock_guard lock(mutex_);
        items_ = SplitItems(Param(params, "ParamString"));
        return;
    }
    const std::string event = Param(params, "EventName");
    if (method == "ExecuteEvent" && (event == "Client.OnPMSCommand" || event == "Client.OnClientInit"))
        Act();
}

void TFakeFormActor::Act() {
    std::lock_guard lock(mutex_);
    // Any other mode, including a missing one, counts no run and does nothing.
    const std::string mode = items_["mode"];
    const bool draft = mode == "-vd" || mode == "-pms";
    const bool render = mode == "-pmssign" || mode == "-si";
    if (!draft && !render)
        return;
    ++runs_[mode];
    // "-pms" names its package in "zipfilename", every other mode in "ifffile".
    std::string package = mode == "-pms" ? items_["zipfilename"] : items_["ifffile"];
    // "-si" is given no file: it renders the application beside its answer file.
    if (mode == "-si" && package.empty())
        package = ExtractFilePath(items_["outfile"]) + "eqir.zip";
    // A missing package stops every mode except "-si" with an outfile, which goes on with the path
    // beside the answer file even if no file is there.
    if (!FileExists(package) && !(mode == "-si" && !items_["outfile"].empty())) {
        error_ = "no package at " + package;
        return;
    }
    if (draft && !script_.NoDraft)
        StoreDraft(package);
    if (render)
        Render(package);
    // Written even when storing the draft or rendering failed, as long as Act got this far.
    if (!script_.NoOutfile)
        std::ofstream(items_["outfile"], std::ios::binary) << script_.Response;
}

void TFakeFormActor::StoreDraft(const std::string& package) {
    auto db = Connect();
    auto q = db->NewQuery();
    q->SetSQL("SELECT COALESCE(MAX(FORMID), 0) + 1 AS NEXTID FROM FORMS");
    q->Open();
    // Ids start at 900000 or above: with MAX(FORMID) 17 the new id is 900000, and with 900004 it
    // is 900005.
    const int formId = std::max(q->FieldByName("NEXTID").AsInteger(), 900000);
    q->Close();
    const TIniFile ini(items_["inifile"]);
    InsertTestForm(*db, {.FormID = formId,
                         .RefNo = "",
                         .Status = 'V',
                         .Folder = StrToIntDef(items_["folderid"], 50003),
                         .FormAppl = ini.ReadInteger("General", "Localize", 1),
                         .FormTyp = ini.ReadInteger("General", "FormType", 1),
                         .Red = script_.Red});
    // A failed update returns before the files are stored and before the id is added to drafts_.
    if (!db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = :H, LASTSAVED = :L, YELLOWVALIDCOUNT = :Y, "
                     "GREENVALIDCOUNT = :G WHERE FORMID = :F",
                     {{"H", Variant(SHA1FileHex(package))},
                      {"L", Variant::FromDateTime(Now())},
                      {"Y", Variant(script_.Yellow)},
                      {"G", Variant(script_.Green)},
                      {"F", Variant(formId)}})) {
        error_ = "the draft's digest was not stored";
        return;
    }
    const std::string formData = package + ".form.xml";
    std::ofstream(formData, std::ios::binary) << script_.FormData;
    db->StartTransaction();
    // The package is stored as kind 1001 and the form data as 1003, in one transaction that is
    // committed even if a store failed; the temporary form-data file is removed either way, and
    // the id is recorded as a draft either way.
    const bool stored = DBStoreFile(*db, package, formId, 1001) && DBStoreFile(*db, formData, formId, 1003);
    db->Commit();
    std::remove(formData.c_str());
    if (!stored)
        error_ = "the draft's files were not stored";
    drafts_.push_back(formId);
}

void TFakeFormActor::Render(const std::string& package) {
    // A missing or non-numeric "formid" gives -1 and stops before any file is written.
    const int formId = StrToIntDef(items_["formid"], -1);
    if (formId < 0) {
        error_ = "no formid to render";
        return;
    }
    // Each rendering differs, as a re-rendered document after signing does.
    const std::string folder = ExtractFilePath(package);
    std::vector<std::string> files;
    for (const std::string& name : script_.Pdfs) {
        files.push_back(folder + name);
        // The mode's run count is written into the bytes, so a second "-si" run writes "-si run 2"
        // where the first wrote "-si run 1".
        std::ofstream(files.back(), std::ios::binary)
            << "%PDF-1.4\n% " << items_["mode"] << " run " << runs_[items_["mode"]] << "\n%%EOF\n";
    }
    // For package "/t/a.zip" this is "/t/a-signed.zip"; an old one is removed first, so ZipFiles
    // starts from no file.
    const std::string signedPackage = ChangeFileExt(package, "") + "-signed.zip";
    TStringList list;
    for (const std::string& file : files)
        list.Add(file);
    std::remove(signedPackage.c_str());
    if (!ZipFiles(signedPackage, list)) {
        error_ = "the rendered package was not written";
        return;
    }
    auto db = Connect();
    // A file rendered before is replaced, as "-si" rewrites the documents.
    auto store = [&](const std::string& file, int kind) {
        // A negative id means this form has no file of that name, so the file is stored fresh
        // under the given kind; otherwise it is replaced in place.
        const int fileId = DBFindFile(*db, formId, ExtractFileName(file));
        return fileId >= 0 ? DBReplaceFile(*db, file, formId, fileId) : DBStoreFile(*db, file, formId, kind);
    };
    db->StartTransaction();
    bool stored = true;
    for (const std::string& file : files)
        stored = stored && store(file, 1005);
    stored = stored && store(signedPackage, 1001);
    db->Commit();
    if (!stored)
        error_ = "the rendered files were not stored";
}

std::unique_ptr<TLocalDataSet> TFakeFormActor::Connect() {
    // Without a login, "dbalias" is opened as the test database. With one, a failed connection is
    // only noted in error_, and the unconnected data set is still returned.
    if (!login_)
        return ConnectTestDatabase(items_["dbalias"]);
    auto db = std::make_unique<TLocalDataSet>(*login_);
    db->DatabasePath = items_["dbalias"];
    if (!db->Connect())
        error_ = "cannot connect to " + items_["dbalias"] + ": " + db->LastConnectError();
    return db;
}

void TFakeFormActor::SetDatabaseLogin(TDatabaseLogin login) {
    std::lock_guard lock(mutex_);
    login_ = std::move(login);
}

// A mode never acted on counts 0; find avoids inserting it into runs_.
int TFakeFormActor::Runs(const std::string& mode) const {
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(mode);
    return it == runs_.end() ? 0 : it->second;
}

void TFakeFormActor::SetScript(TScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::map<std::string, std::string> TFakeFormActor::Items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<int> TFakeFormActor::Drafts() const {
    std::lock_guard lock(mutex_);
    return drafts_;
}

std::string TFakeFormActor::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

} // namespace eqir::test
