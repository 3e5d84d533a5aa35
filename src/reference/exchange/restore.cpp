/*
 * Restores applications and their stored-file blocks from a dump file in the session's work
 * folder, one small step per client progress event. Start checks the right, maps the file
 * read-only and reads its header. Each OnImportStep checks one application row against the
 * database and may pause on a question until OnDuplicateAnswer. BeginRestore then opens a
 * transaction of its own, reserves new FormIDs and rereads the file from the start. OnRestoreStep
 * inserts application rows, OnTableStep inserts one table block per call, and OnFinish commits or
 * rolls back. Index walks the rows from 1 and later serves as the gauge position; once Ok is
 * false, every later step does nothing.
 */
#include "reference/exchange/restore.h"

#include "app/dialogs/dialogs.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/form_housekeeping.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"
#include "platform/variant.h"
#include "reference/exchange/export_package.h"
#include "reference/exchange/export_screen.h"
#include "server/session/client_commands.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace eqir {

namespace {

// Gauge event names the restore passes to RunExportGauge for its maximum and progress callbacks.
constexpr const char* RestoreProgressEvent = "OnProgressXml_Import";
constexpr const char* RestoreMaxValueEvent = "OnMaxValueXml_Restore";
// Folder ids used by FolderFor: the shared folder is the fallback target, and the trash folder is
// never kept as a restored folder.
constexpr std::int32_t RestoreSharedFolder = 50003;
constexpr std::int32_t RestoreRootFolder = 50000;
constexpr std::int32_t RestoreTrashFolder = 50001;
// Permission id looked up in UPerm when a restored folder belongs to another user.
constexpr std::int32_t RestoreFolderUsePermission = 209;

/// The only blocks a restore writes: what the export writes.
constexpr const char* RestorableTables[] = {"DIRECTORY", "FAT"};

// Sets the client gauge position; RestoreProgressMax is its end.
void Progress(TServerUser& session, std::int32_t value) {
    session.AddOutput("FormGauge.Progress", Variant(value));
}

void Caption(TServerUser& session, const std::string& text) {
    session.AddOutput("FormGauge.gbxProgress.Caption", Variant(text));
}

// Reads one list of strings between list markers; an empty list gives an empty vector.
std::vector<std::string> ReadNames(TValueReader& reader) {
    std::vector<std::string> names;
    reader.ReadListBegin();
    while (!reader.EndOfList())
        names.push_back(reader.ReadString());
    reader.ReadListEnd();
    return names;
}

/// Column names of a table, from the database's own metadata.
std::vector<std::string> ColumnsOf(TLocalDataSet& db, const std::string& table) {
    auto q = db.NewQuery();
    // "1 = 0" returns no rows, only the field metadata. The table name is concatenated, and the
    // callers here pass only fixed names or entries of RestorableTables.
    q->SetSQL("SELECT * FROM " + table + " WHERE 1 = 0");
    q->Open();
    std::vector<std::string> columns;
    for (int i = 0; i < q->FieldCount(); ++i)
        columns.push_back(UpperCase(q->Fields(i).FieldName));
    return columns;
}

// Builds a parameterised insert with one parameter per column. For table "FAT" with columns {A, B}
// it gives "INSERT INTO FAT ( A, B) VALUES ( :A, :B) ".
std::string InsertStatement(const std::string& table, const std::vector<std::string>& columns) {
    std::string names, values;
    for (const std::string& column : columns) {
        names += (names.empty() ? "" : ", ") + column;
        values += (values.empty() ? ":" : ", :") + column;
    }
    return "INSERT INTO " + table + " ( " + names + ") VALUES ( " + values + ") ";
}

// Binds only the parameters the SQL declares and ignores the rest, so FolderFor can pass one set
// holding F, U and P to queries that use fewer of them. The result is true when any row comes
// back.
bool Exists(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        if (TParam* param = q->Params().FindParam(name))
            param->Value = value;
    q->Open();
    return !q->Eof();
}

// A missing field and a null value both give nullopt, so callers can tell "no value" apart from
// zero.
std::optional<std::int32_t> IntegerOf(const TField* field) {
    if (!field || field->IsNull())
        return std::nullopt;
    return field->AsInteger();
}

// Maps the first letter of an application status to a dictionary key and returns its default text
// through `def`. An unknown letter gives nullptr, and the caller then shows an empty folder name.
const char* FolderStatusKey(char letter, const char*& def) {
    switch (letter) {
    case 'T': def = "Templates forms"; return "FM3ExportsXml.FolderStats.1";
    case 'I': def = "Inbox forms"; return "FM3ExportsXml.FolderStats.2";
    case 'F': def = "Drafts forms"; return "FM3ExportsXml.FolderStats.3";
    case 'S': def = "Ready to sign forms"; return "FM3ExportsXml.FolderStats.4";
    case 'R': def = "Ready to send forms"; return "FM3ExportsXml.FolderStats.5";
    case 'C': def = "Sent forms"; return "FM3ExportsXml.FolderStats.6";
    default: def = ""; return nullptr;
    }
}

} // namespace

// Null when the session has no export screen state.
TExImportForm* RestoreOf(TServerUser& session) {
    TConstExportsXml* state = ExportsOf(session);
    return state ? state->Restore.get() : nullptr;
}

TExImportForm::TExImportForm(TUser& session) : Session(session) {}

// Rolls back only a transaction this engine started. Errors are logged rather than thrown because
// this is a destructor.
TExImportForm::~TExImportForm() {
    try {
        if (OwnTransaction && Session.Database && Session.Database->InTransaction())
            Session.Database->Rollback();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore roll-back failed: ") + e.what());
    }
    CloseStream();
}

// Throws when the session has no database. Every caller runs inside a try, so the exception ends
// up as a Fail.
TLocalDataSet& TExImportForm::Db() {
    if (!Session.Database)
        throw EDatabaseError("Database not connected");
    return *Session.Database;
}

// Setting Ok to false makes every later step return early. The gauge jumps to its maximum, the
// point where the table phase would end.
void TExImportForm::Fail() {
    Ok = false;
    Progress(Session, RestoreProgressMax);
}

// Each call reopens the file from its start, and BeginRestore relies on this to read the rows a
// second time.
void TExImportForm::OpenStream() {
    CloseStream();
    const std::string path = JoinPath(Session.Options->WorkFolder, RestoreFileName);
    // Read in place: a dump of large stored files is never copied into memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw EInOutError("Cannot open " + path);
    struct stat info {};
    // Only a regular file is accepted; the descriptor is closed before the throw.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw EInOutError("Not a file: " + path);
    }
    mapSize_ = static_cast<std::size_t>(info.st_size);
    // mmap of zero length fails, so an empty file gets no mapping and the reader gets an empty
    // view.
    if (mapSize_ > 0) {
        map_ = ::mmap(nullptr, mapSize_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            mapSize_ = 0;
            ::close(fd);
            throw EInOutError("Cannot map " + path);
        }
    }
    ::close(fd);
    // The reader only views the mapped bytes, so it must be destroyed before munmap.
    reader_ = std::make_unique<TValueReader>(
        std::string_view(static_cast<const char*>(map_), map_ ? mapSize_ : 0));
}

void TExImportForm::CloseStream() {
    // The reader is reset before the unmap because it points into the mapping.
    reader_.reset();
    if (map_)
        ::munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
}

// Skips seven header values this restore does not use, then reads the block name, the field names
// of the application rows and their row count. A negative count is rejected so the Index loops
// stay bounded.
void TExImportForm::ReadHeader() {
    reader_->ReadString();
    reader_->ReadString();
    reader_->ReadInteger();
    reader_->ReadInteger();
    reader_->ReadFloat();
    reader_->ReadString();
    reader_->ReadString();
    reader_->ReadString(); // block name
    FieldNames = ReadNames(*reader_);
    RowCount = reader_->ReadInteger();
    if (RowCount < 0)
        throw EReadError("Negative row count");
}

// The position in ChosenFormIds also indexes NewFormIds. The result is false when no new id is
// reserved for that position, as in the check phase where NewFormIds is empty. For example, with
// chosen {"7", "9"} and new ids {120, 121}, "9" gives position 1 and new id 121.
bool TExImportForm::IsChosen(const std::string& formId, std::size_t& position) const {
    const auto found = std::find(ChosenFormIds.begin(), ChosenFormIds.end(), formId);
    if (found == ChosenFormIds.end())
        return false;
    position = static_cast<std::size_t>(found - ChosenFormIds.begin());
    return position < NewFormIds.size();
}

// Without the right, Running stays false, so every event handler ignores this engine. Otherwise
// all per-run state is reset, since the engine object serves successive runs.
void TExImportForm::Start() {
    if (!Session.CheckRight(RestoreRight, true)) {
        Running = false;
        return;
    }
    Ok = true;
    Index = 1;
    RowCount = 0;
    Running = true;
    SkipAll = AddAll = Cancelled = Waiting = false;
    ChosenFormIds.clear();
    NewFormIds.clear();
    ReplacedForms.clear();
    Renames.clear();
    FieldNames.clear();
    Selection = nullptr;
    // Only the administrator (or anyone without user management) brings back other owners.
    const bool mayKeepOwners =
        !Session.Options->UserManagement || Session.UserID == AdministratorUID;
    // With user management on and a caller who is not the administrator, every restored row is
    // given the caller's id by OwnerFor.
    UIDOverride = mayKeepOwners ? std::nullopt : std::optional(Session.UserID);
    OpenExportGauge(Session, true);
    RunExportGauge(Session, 0, RestoreMaxValueEvent, RestoreProgressEvent, RestoreProgressMax);
    try {
        // Drops any query left from an earlier run before the file is reopened.
        Query.reset();
        OpenStream();
        ReadHeader();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore: ") + e.what());
        Fail();
    }
}

// Checks one row per call. While Waiting, no row is read, so the pending row is not skipped. After
// the last row, Index returns to 1 and the restore phase begins. With RowCount 0 the first call
// goes straight to BeginRestore.
void TExImportForm::ImportStep() {
    if (!Running || !reader_ || !Ok)
        return;
    try {
        if (Index <= RowCount && !Waiting && !Cancelled)
            CheckNextApplication();
        if (Cancelled) {
            Fail();
            return;
        }
        if (Index > RowCount) {
            Index = 1;
            BeginRestore();
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore check: ") + e.what());
        Fail();
    }
}

// Reads every value of the row in FieldNames order, including the values it does not keep, so the
// reader stays aligned on the next row.
void TExImportForm::CheckNextApplication() {
    Decision = DecisionNew;
    FormId.clear();
    RefNo.clear();
    FormTyp.clear();
    FormAppl.clear();
    AppStatus.clear();
    for (const std::string& name : FieldNames) {
        ReadTransferValue(*reader_, Value);
        const std::string upper = UpperCase(name);
        if (upper == "REFNO")
            RefNo = Value.GetAsString();
        else if (upper == "FORMTYP")
            FormTyp = Value.GetAsString();
        else if (upper == "FORMAPPL")
            FormAppl = Value.GetAsString();
        else if (upper == "FORMID")
            FormId = Value.GetAsString();
        else if (upper == "APPSTATUS")
            AppStatus = Value.GetAsString();
    }
    // A form outside the Selection is marked not selected and is neither looked up nor added.
    if (Selection && std::find(Selection->begin(), Selection->end(), FormId) == Selection->end()) {
        Decision = DecisionNotSelected;
    } else {
        Caption(Session, "Load forms ...");
        // The type and application number must parse as integers. Otherwise no lookup runs and the
        // row stays DecisionNew, which means it is added.
        const auto type = TryStrToInt(Trim(FormTyp));
        const auto appl = TryStrToInt(Trim(FormAppl));
        if (type && appl) {
            auto q = Db().NewQuery();
            q->SetSQL("SELECT p.RefNo, f.FormTyp AS AFormTyp, p.FormAppl AS AFormAppl, "
                      "p.AppStatus AS AAppStatus FROM PatAppl p JOIN Forms f ON "
                      "f.ApplSeqNo = p.ApplSeqNo WHERE p.RefNo = :RefNo AND f.FormTyp = :T AND "
                      "p.FormAppl = :A");
            q->ParamByName("RefNo").SetAsString(RefNo);
            q->ParamByName("T").SetAsInteger(*type);
            q->ParamByName("A").SetAsInteger(*appl);
            q->Open();
            // A match means the application already exists, so a duplicate decision is needed.
            if (!q->Eof()) {
                AppStatus = q->FieldByName("AAppStatus").AsString();
                const char* def = "";
                const char* key = FolderStatusKey(AppStatus.empty() ? ' ' : AppStatus[0], def);
                const std::string folder = key ? Session.DictionaryWord(key, def) : std::string();
                // An earlier "Skip all" or "Add all" answer decides every later duplicate without
                // asking.
                if (SkipAll) {
                    Decision = DecisionSkipAll;
                } else if (AddAll) {
                    Decision = DecisionAddAll;
                } else {
                    // Waiting is set before the question so that ImportStep reads no further rows
                    // and ApplyDecision waits for OnDuplicateAnswer, which acts only while Waiting
                    // is set.
                    Waiting = true;
                    const std::string text = FormatText(
                        Session.DictionaryWord("FM3ExportsXml.ShowMessage.10",
                                               "Form %s already exists in the %s folder"),
                        {Variant(q->FieldByName("RefNo").AsString()), Variant(folder)});
                    // The button captions are listed in the order of the decision values 0 to 4:
                    // Skip, SkipAll, Add, AddAll and Cancel.
                    Session.ShowMessage("FM3ExportsXml.ShowMessage.11", "Warning", TranslateTitle,
                                        "FormExportsXml_Import_OnClick",
                                        "&Skip,Skip &all,Add,Add all,Cancel", "0", text);
                }
            }
        }
    }
    if (!Waiting)
        ApplyDecision();
}

// Skip, NotSelected and SkipAll leave the row out. Add also opens the rename dialog prefilled with
// RefNo. Every decision advances Index and clears Waiting, so the next ImportStep reads the next
// row.
void TExImportForm::ApplyDecision() {
    // Rechecks the Selection so that an answer cannot add a form the selection excludes.
    const auto add = [&] {
        if (!Selection || std::find(Selection->begin(), Selection->end(), FormId) != Selection->end())
            ChosenFormIds.push_back(FormId);
    };
    switch (Decision) {
    case DecisionSkipAll:
        SkipAll = true;
        break;
    case DecisionAdd:
        Session.ExecState.DialogText = RefNo;
        Session.DialogMode = CopyDialogRename;
        Session.AddOutput("Client._CreateFormModal",
                          Variant::Array({Variant("FMCopy"), Variant("FMFrmCopy")}));
        Session.AddOutput("FMFrmCopy.Caption",
                          Variant(Session.DictionaryWord("FM3ExportsXml.Caption_RenameApp",
                                                         "Rename Application")));
        Session.AddOutput("FMFrmCopy.btnOK.Caption",
                          Variant(Session.DictionaryWord("FM3ExportsXml.btnOK.Caption_Rename",
                                                         "Rename")));
        Session.AddOutput("FMFrmCopy._ShowModal", Variant("OnProgressXml_SetNewRefNo"));
        Session.AddOutput("FMFrmCopy._Free", Variant(std::string()));
        add();
        break;
    case DecisionAddAll:
        add();
        AddAll = true;
        break;
    // ImportStep sees Cancelled right after this and fails the run.
    case DecisionCancel:
        Cancelled = true;
        break;
    case DecisionNew:
        add();
        break;
    default:
        break;
    }
    ++Index;
    Waiting = false;
}

// Refuses to run inside a transaction it did not start, so the final commit or rollback covers
// only the restore's writes.
void TExImportForm::BeginRestore() {
    try {
        Query.reset();
        TLocalDataSet& db = Db();
        // The restore must own its transaction: it commits or rolls back all of it.
        if (db.InTransaction())
            throw EDatabaseError("Another transaction of the session is open");
        db.StartTransaction();
        OwnTransaction = true;
        // Ids of replaced forms are written to Backup for this connection and then removed by
        // DeleteBackupForms. The first delete clears rows an earlier use of the connection left
        // behind. Ids that are not integers are skipped.
        if (!ReplacedForms.empty()) {
            db.ExecSQL("DELETE FROM Backup WHERE BK_ATTACHMENT = CURRENT_CONNECTION");
            for (const std::string& id : ReplacedForms)
                if (const auto formId = TryStrToInt(id))
                    db.ExecSQL("INSERT INTO Backup (FormId) VALUES (:FormId)",
                               {{"FormId", Variant(*formId)}});
            DeleteBackupForms(db);
        }
        // Every column the tables have: whatever the dump carries of them comes back.
        const std::vector<std::string> applCols = ColumnsOf(db, "PATAPPL");
        std::vector<std::string> formCols = ColumnsOf(db, "FORMS");
        // Forms' APPLSEQNO is left out of the join so that the dataset has one ApplSeqNo field,
        // PatAppl's. It is then put first in the Forms insert, so both statements bind the same
        // :APPLSEQNO value. For example, Forms {FORMID, APPLSEQNO, FORMTYP} selects Forms.FORMID
        // and Forms.FORMTYP and inserts APPLSEQNO, FORMID, FORMTYP.
        std::erase(formCols, "APPLSEQNO");
        std::string select;
        for (const std::string& c : applCols)
            select += (select.empty() ? "" : ", ") + std::string("PatAppl.") + c;
        for (const std::string& c : formCols)
            select += ", Forms." + c;
        std::vector<std::string> formInsert{"APPLSEQNO"};
        formInsert.insert(formInsert.end(), formCols.begin(), formCols.end());
        Query = db.NewFullQuery();
        // The always-false join condition gives an empty dataset that serves only for inserts.
        Query->SetSelectSQL("SELECT " + select +
                            " FROM PatAppl, Forms WHERE (Forms.ApplSeqNo = PatAppl.ApplSeqNo) AND "
                            "(1 = 0)");
        // The insert text holds a PatAppl and a Forms statement separated by ';', both
        // parameterised by the joined field names.
        Query->SetInsertSQL(InsertStatement("PatAppl", applCols) + ";" +
                            InsertStatement("Forms", formInsert));
        Query->Open();
        // The check phase consumed the rows, so the file is reread from its header, which also
        // resets RowCount.
        OpenStream();
        ReadHeader();
        NewFormIds.clear();
        // Reserves one new FormID per chosen form, in the same order, so that IsChosen's position
        // picks the form's new id.
        for (std::size_t i = 0; i < ChosenFormIds.size(); ++i) {
            const int id = db.GetNextID("Forms", "FormID");
            if (id < 0)
                throw EDatabaseError("No key for a restored form");
            NewFormIds.push_back(id);
        }
        // Points the gauge at the restore-phase event.
        Session.AddOutput("FormGauge.OnProgress", Variant("OnProgressXml_Restore"));
        Caption(Session, "Loading ...");
        Session.AddOutput("FormGauge._Show", Variant(std::string()));
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore begin: ") + e.what());
        Fail();
    }
}

// Order of choice: the override; then the dumped owner, if EUSERS has that uid with type 1 or 4;
// then the caller. For example, a dumped 12 missing from EUSERS becomes Session.UserID.
std::int32_t TExImportForm::OwnerFor(const std::optional<std::int32_t>& dumped) {
    if (UIDOverride)
        return *UIDOverride;
    if (dumped && Exists(Db(), "SELECT UID FROM EUSERS WHERE UID = :U AND UTYPE IN (1, 4)",
                         {{"U", Variant(*dumped)}}))
        return *dumped;
    return Session.UserID;
}

// A missing value, the trash folder or a uid without a type-6 EUSERS row falls back to the shared
// folder. Without folder management, for the administrator, or for the shared or root folder, the
// dumped folder is kept. Otherwise the caller needs a direct grant of the use permission, or must
// reach the folder through an inherited group; failing both, the shared folder is used.
std::int32_t TExImportForm::FolderFor(const std::optional<std::int32_t>& dumped) {
    if (!dumped || *dumped == RestoreTrashFolder ||
        !Exists(Db(), "SELECT UID FROM EUSERS WHERE UID = :F AND UTYPE = 6",
                {{"F", Variant(*dumped)}}))
        return RestoreSharedFolder;
    if (!Session.Options->FolderManager || Session.UserID == AdministratorUID ||
        *dumped == RestoreSharedFolder || *dumped == RestoreRootFolder)
        return *dumped;
    const TSQLParams params{{"F", Variant(*dumped)},
                            {"U", Variant(Session.UserID)},
                            {"P", Variant(RestoreFolderUsePermission)}};
    if (Exists(Db(), "SELECT UID FROM UPerm WHERE UID = :F AND UID_OBJ = :P AND UID_OWNER = :U",
               params) ||
        Exists(Db(),
               "SELECT ui.UID FROM uinherit ui JOIN u_p_groups_parent(:U) folders ON "
               "folders.id_parent = ui.uidp WHERE ui.UID = :F",
               params))
        return *dumped;
    return RestoreSharedFolder;
}

// Inserts one application row per call. Each dumped value goes into the matching field or into the
// scratch Value, so the reader stays aligned. Rows of forms that were not chosen are cancelled
// instead of posted.
void TExImportForm::RestoreNextApplication() {
    if (!Running || !reader_ || !Query || !Ok)
        return;
    try {
        if (Index <= RowCount) {
            ++Index;
            Query->Insert();
            bool selected = true;
            std::string oldFormId;
            std::optional<std::int32_t> dumpedUid, dumpedFolder;
            for (const std::string& dumped : FieldNames) {
                const std::string name = UpperCase(dumped);
                TField* field = Query->FindField(name);
                if (field)
                    ReadFieldValue(*reader_, *field);
                else
                    ReadTransferValue(*reader_, Value);
                // The dumped FormID is replaced by the id reserved for it. Without a FORMID field
                // the row can never be selected.
                if (name == "FORMID") {
                    oldFormId = field ? field->AsString() : Value.GetAsString();
                    std::size_t at = 0;
                    if (!field || !IsChosen(oldFormId, at))
                        selected = false;
                    else
                        field->SetAsInteger(NewFormIds[at]);
                } else if (name == "APPLSEQNO" && field) {
                    // Each row gets a fresh ApplSeqNo, which the Forms insert shares through the
                    // single APPLSEQNO field.
                    field->SetAsInteger(Db().GetNextID("PatAppl", "ApplSeqNo"));
                } else if (name == "UID") {
                    // The dumped owner and folder are kept here because the fields are overwritten
                    // after the loop.
                    dumpedUid = IntegerOf(field);
                } else if (name == "FOLDERID") {
                    dumpedFolder = IntegerOf(field);
                }
            }
            if (selected) {
                Query->FieldByName("UID").SetAsInteger(OwnerFor(dumpedUid));
                Query->FieldByName("FOLDERID").SetAsInteger(FolderFor(dumpedFolder));
                // Renames are matched on the old FormID; when several match, the last one is the
                // reference written.
                for (const auto& [formId, refNo] : Renames)
                    if (formId == oldFormId)
                        Query->FieldByName("REFNO").SetAsString(refNo);
                Query->Post();
            } else {
                Query->Cancel();
            }
        }
        // After the last row, the reader enters the list of table blocks and the gauge switches to
        // the table phase. Index becomes the gauge position, starting past the 1 just shown.
        if (Index > RowCount && Ok) {
            Session.AddOutput("FormGauge.OnProgress", Variant("OnProgressXml_RestoreTable"));
            reader_->ReadListBegin();
            Progress(Session, 1);
            Index = 2;
        }
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore of an application: ") + e.what());
        // Drops a half-filled insert so the failed row is not posted later.
        if (Query && Query->State() == TDataSetState::dsInsert)
            Query->Cancel();
        Fail();
    }
}

// Restores one table block per call. The end of the list sets Index to the maximum, which ends the
// gauge. Unlike the other steps, a stopped engine here reports Fail instead of returning quietly.
void TExImportForm::RestoreNextTable() {
    if (!Running || !reader_ || !Ok) {
        Fail();
        return;
    }
    try {
        if (reader_->EndOfList())
            Index = RestoreProgressMax;
        else
            RestoreTableBlock();
        // Index never passes the maximum, so the gauge does not overflow when there are many
        // blocks.
        if (Index < RestoreProgressMax)
            ++Index;
        Progress(Session, Ok ? Index : RestoreProgressMax);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Restore of a table: ") + e.what());
        Fail();
    }
}

// A block whose name is not in RestorableTables, or that the database does not know, throws and so
// fails the whole restore. The SQL uses the listed constant, never the dumped text.
void TExImportForm::RestoreTableBlock() {
    const std::string dumpedName = UpperCase(reader_->ReadString());
    Caption(Session, "Import form " + dumpedName);
    const std::vector<std::string> names = ReadNames(*reader_);
    const auto known = std::find(std::begin(RestorableTables), std::end(RestorableTables),
                                 dumpedName);
    if (known == std::end(RestorableTables) || !Db().IsKnownTable(*known))
        throw EDatabaseError("Table " + dumpedName + " is not restored");
    const std::string table = *known;
    const std::vector<std::string> columns = ColumnsOf(Db(), table);
    auto query = Db().NewFullQuery();
    query->SetSelectSQL("SELECT * FROM " + table + " WHERE 1 = 0");
    query->SetInsertSQL(InsertStatement(table, columns));
    query->Open();
    TTypeTranspher buffer;
    // The record count follows the column names of the block.
    const std::int32_t count = reader_->ReadInteger();
    if (count < 0)
        throw EReadError("Negative record count");
    // Records are filtered by the same FormID mapping as the applications. A block with no FORMID
    // column at all keeps selected true, so all of its records are posted.
    for (std::int32_t r = 0; r < count; ++r) {
        query->Insert();
        bool selected = true;
        for (const std::string& dumped : names) {
            const std::string name = UpperCase(dumped);
            TField* field = query->FindField(name);
            if (field)
                ReadFieldValue(*reader_, *field);
            else
                ReadTransferValue(*reader_, buffer);
            if (name == "FORMID") {
                std::size_t at = 0;
                if (!field || !IsChosen(field->AsString(), at))
                    selected = false;
                else
                    field->SetAsInteger(NewFormIds[at]);
            }
        }
        if (selected)
            query->Post();
        else
            query->Cancel();
    }
}

// A client "Cancel" input forces failure. The run commits only when it is Ok, owns its transaction
// and still has a reader; any other case rolls back. No message is shown after a cancel from the
// check phase, and the export screen is closed in every case.
void TExImportForm::FinishRestore() {
    if (Session.GetInputBool("Cancel"))
        Ok = false;
    bool committed = false;
    if (Ok && OwnTransaction && reader_) {
        try {
            // Consumes the end of the table list before committing.
            reader_->ReadListEnd();
            // Releases the dataset before the commit.
            Query.reset();
            Db().Commit();
            committed = true;
            OwnTransaction = false;
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, std::string("Restore end: ") + e.what());
            Ok = false;
        }
    } else if (Ok) {
        Ok = false;
    }
    if (!committed && OwnTransaction) {
        Query.reset();
        try {
            if (Session.Database && Session.Database->InTransaction())
                Session.Database->Rollback();
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, std::string("Restore roll-back failed: ") + e.what());
        }
        OwnTransaction = false;
    }
    CloseRestore();
    CloseExportGauge(Session);
    if (!Cancelled) {
        if (Ok)
            Session.ShowMessage("FM3ExportsXml.ShowMessage.12", "Information",
                                TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                                "Import complete.");
        else
            Session.ShowMessage("FM3ExportsXml.ShowMessage.13", "Information",
                                TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                                "Import error.");
    }
    Session.AddOutput("FMFrmExportsXml.Visible", Variant(false));
    Session.AddOutput("FMFrmExportsXml._Close", Variant(std::string()));
}

// With Running false, every event handler ignores later events for this engine.
void TExImportForm::CloseRestore() {
    Running = false;
    Query.reset();
    CloseStream();
}

// ---------------------------------------------------------------- events

void TExImportForm::OnImportStep(TServerUser& session) {
    if (TExImportForm* engine = RestoreOf(session))
        engine->ImportStep();
}

void TExImportForm::OnDuplicateAnswer(TServerUser& session) {
    TExImportForm* engine = RestoreOf(session);
    // Only the answer to the question asked: a repeated answer must not decide twice.
    if (!engine || !engine->Running || !engine->Waiting)
        return;
    // The client's modal result is taken directly as the decision value.
    engine->Decision = session.GetInputInt("ModalResult");
    engine->ApplyDecision();
}

// Ignored when the dialog was cancelled or the text is blank. The new reference is keyed by the
// FormId held at the time the answer arrives.
void TExImportForm::OnRenamed(TServerUser& session) {
    TExImportForm* engine = RestoreOf(session);
    if (!engine || !engine->Running || !session.GetInputBool("ModalResult"))
        return;
    const std::string text = Trim(engine->Session.ExecState.DialogText);
    if (!text.empty())
        engine->Renames.emplace_back(engine->FormId, text);
}

void TExImportForm::OnRestoreStep(TServerUser& session) {
    if (TExImportForm* engine = RestoreOf(session))
        engine->RestoreNextApplication();
}

void TExImportForm::OnTableStep(TServerUser& session) {
    if (TExImportForm* engine = RestoreOf(session))
        engine->RestoreNextTable();
}

// Acts only while Running, so a repeated finish event does not report twice.
void TExImportForm::OnFinish(TServerUser& session) {
    TExImportForm* engine = RestoreOf(session);
    if (engine && engine->Running)
        engine->FinishRestore();
}

} // namespace eqir
