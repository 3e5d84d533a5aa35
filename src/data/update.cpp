/*
 * Imports the files of an update package in steps called back by the client's progress form, one
 * piece per request. An importer (UpdateDic, ImportFees) opens a transaction on Connection and
 * keeps its reader, queries and counters in members. Through StartProgress it names the handler
 * the form calls per step and the one it calls at the end; that end handler closes the file's
 * transaction with EndFileTransaction and asks for the next step. Between StartPackageTransaction
 * and EndPackageTransaction all files share one transaction, and FailedImports counts files that
 * did not go in.
 */
#include "data/update.h"

#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/package_text_check.h"
#include "data/sql_scanner.h"
#include "data/update_tables.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "multilang/language_table.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace eqir {
namespace {

/// `pattern` with its "%s" replaced by `value`.
std::string FormatOne(std::string_view pattern, std::string_view value) {
    return StringReplace(pattern, "%s", value);
}

/// Copies `source` into `folder` under its base name, through a temporary file and a rename
/// so that a reader never sees half a file.
void CopyIntoFolder(const std::string& source, const std::string& folder) {
    const std::string target = AddPathDelimiter(folder) + ExtractFileName(source);
    const std::string temp = target + ".tmp";
    if (!CopyFileOver(source, temp))
        throw EInOutError("Cannot copy " + source + " to " + folder);
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        // A failed rename removes the temporary copy, so no ".tmp" file stays behind, and the
        // target is left untouched.
        std::filesystem::remove(temp, ec);
        throw EInOutError("Cannot copy " + source + " to " + folder);
    }
}

// Callers read Eof() afterwards to learn whether a row matched the given values.
void UpdateSearchExact(TFullQuery& query,
                       const std::vector<std::pair<const char*, Variant>>& values) {
    query.BeginSearch(true);
    for (const auto& [field, value] : values)
        query.FieldByName(field).SetValue(value);
    query.ApplySearch();
}

} // namespace

std::string ReadUpdateFile(const std::string& path) {
    // Read in binary and held whole in memory; an empty file gives an empty string, and only a
    // failed open raises.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot open file " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool UpdateFileExists(const std::string& path) {
    std::error_code ec;
    // The error_code form makes a missing path, a folder or one that cannot be examined give false
    // instead of raising.
    return std::filesystem::is_regular_file(path, ec);
}

void CheckStructureSection(std::string_view name) {
    // The comparison is exact and case sensitive; any name not in StructureSections raises.
    for (std::string_view section : StructureSections)
        if (name == section)
            return;
    throw EImportException("Unknown section " + std::string(name));
}

// Compares each generator with the highest key of its table under its filter and lifts one that is
// behind: a generator at 100 with a highest key of 120 is stepped to 120. A table with no matching
// rows gives a NULL maximum and is skipped.
void FixGenerators(TLocalDataSet& connection) {
    for (const TGeneratorRepair& g : ImportGenerators) {
        auto q = connection.NewQuery();
        // GEN_ID with a step of 0 reads the generator without changing it.
        q->SetSQL(std::string("SELECT GEN_ID(") + g.Generator + ", 0) FROM RDB$DATABASE");
        q->Open();
        const std::int64_t current = q->Fields(0).AsLargeInt();
        q->SetSQL(std::string("SELECT MAX(") + g.KeyColumn + ") FROM " + g.Table + " " + g.Filter);
        q->Open();
        if (q->Fields(0).IsNull())
            continue;
        const std::int64_t highest = q->Fields(0).AsLargeInt();
        if (current < highest)
            LiftGenerator(connection, g.Generator, highest);
    }
}

void LiftGenerator(TLocalDataSet& connection, const std::string& generator, std::int64_t value) {
    // A step of the generator takes effect at once and outlives a rollback of the import,
    // which a SET GENERATOR inside the import's transaction would not.
    auto q = connection.NewQuery();
    q->SetSQL("SELECT GEN_ID(" + generator + ", 0) FROM RDB$DATABASE");
    q->Open();
    const std::int64_t current = q->Fields(0).AsLargeInt();
    // A generator is only ever raised, never lowered.
    if (current >= value)
        return;
    // The step is the difference: from 100 to a value of 120 the call steps by 20.
    q->SetSQL("SELECT GEN_ID(" + generator + ", " + std::to_string(value - current) +
              ") FROM RDB$DATABASE");
    q->Open();
}

void ReadUpdateHeader(TValueReader& reader) {
    // The header is five values read in order; only the third, the format version, is checked, the
    // others are read to move past them.
    reader.ReadString();
    reader.ReadString();
    const int version = reader.ReadInteger();
    reader.ReadFloat();
    reader.ReadString();
    if (version < MinUpdateFileVersion)
        throw EAbort("Update file format " + IntToStr(version) + " is too old");
}

TUpdate::TUpdate(TLocalDataSet* connection, TFQDataBase* fqDatabase)
    : StructureState(std::make_unique<TStructure_Variables>()),
      MaintenState(std::make_unique<TMainten_Variables>()), FQDatabase(fqDatabase),
      Connection(connection) {
    // IdCache holds ResolveTableID's "tableID_name=result" entries.
    IdCache.SetSorted(true);
}

TUpdate::~TUpdate() {
    // Per-file state is freed and the maintenance lock released, so neither outlives the object.
    FreeDicState();
    FreeFeeState();
    ReleaseLock();
}

bool TUpdate::AcquireLock() {
    // A lock already held is given up first, so at most one lock connection exists.
    ReleaseLock();
    try {
        // The lock lives on a connection of its own to the same database, labelled after the
        // import's with an "L", apart from the commits and rollbacks on Connection.
        auto lock = std::make_unique<TLocalDataSet>(Connection->Login());
        lock->Label = Connection->Label + "L";
        lock->DatabasePath = Connection->DatabasePath;
        if (!lock->Connect())
            return false;
        // The lock procedure refuses a lock held by another connection: no check first.
        if (!lock->LockMaintenance("test:main"))
            return false;
        // LockConnection is set only once the lock is taken; any failure returns false, and an
        // exception is also logged.
        LockConnection = std::move(lock);
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The update lock of the database could not be taken: " +
                                   std::string(e.what()));
        return false;
    }
}

void TUpdate::ReleaseLock() {
    if (!LockConnection)
        return;
    // A failure to unlock or disconnect is logged, not raised, and the connection is dropped
    // whatever happened, so a later AcquireLock starts clean.
    try {
        LockConnection->UnlockMaintenance();
        LockConnection->Disconnect();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "The update lock of the database could not be released: " +
                                   std::string(e.what()));
    }
    LockConnection.reset();
}

void TUpdate::GetMaintenanceID(const std::string& zipFile, std::string& id) {
    // Cleared first, so the id stays empty when the comment has no MaintenanceID entry.
    id.clear();
    const std::string comment = GetZipComment(zipFile);
    // A comment not starting with PackageSignature raises before any id is read.
    if (!StartsStr(PackageSignature, comment))
        throw EImportException("Zip signature is incorrect!");
    static constexpr std::string_view Key = "MaintenanceID=";
    const std::size_t at = comment.find(Key);
    if (at == std::string::npos)
        return;
    const std::size_t from = at + Key.size();
    const std::size_t blank = comment.find(' ', from);
    // The id runs from after "MaintenanceID=" to the next blank or the end: "... MaintenanceID=A17
    // next" gives "A17".
    id = comment.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
}

void TUpdate::ShowComments(TServerUser& session, const std::string& fileName) {
    std::string text;
    // A missing file sends an empty text, which clears both the memo and the comment caption.
    if (UpdateFileExists(fileName))
        text = TStringList(ReadUpdateFile(fileName)).Text();
    session.AddOutput("FormGauge.Memo.LinesString", Variant(text));
    session.AddOutput("FormGauge.Comentarios.Caption", Variant(text));
}

void TUpdate::StartProgress(TServerUser& session, const std::string& caption, int progress,
                            int maxValue, const std::string& onProgress,
                            const std::string& onMaxValue) {
    session.AddOutput("FormGauge.gbxProgress.Caption", Variant(caption));
    session.AddOutput("FormGauge.Progress", Variant(progress));
    session.AddOutput("FormGauge.MaxValue", Variant(maxValue));
    session.AddOutput("FormGauge.OnProgress", Variant(onProgress));
    session.AddOutput("FormGauge.OnMaxValue", Variant(onMaxValue));
    // Sent last, once the form has all its settings.
    session.AddOutput("FormGauge._Execute", Variant(std::string()));
}

void TUpdate::CallbackNextStep(TServerUser& session) {
    // Every importer ends with this call, whether it imported, skipped or failed its file.
    session.AddOutput("Client._Callback", Variant(std::string("case_InsertUpdate")));
}

std::string TUpdate::LanguageName(std::uint8_t id) const {
    // An id past the table's end gives an empty name, and a trailing ":" is dropped: "English:"
    // gives "English".
    if (id >= LanguageNames.size())
        return {};
    std::string name(LanguageNames[id]);
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    return name;
}

void TUpdate::FailStart(TServerUser& session, const char* where, const std::exception& e) {
    // The failure is counted and an open transaction rolled back before logging, so a file that
    // failed to start leaves nothing behind.
    ++FailedImports;
    if (Connection->InTransaction())
        Connection->Rollback();
    LogError(session, where, e);
}

void TUpdate::ReloadDictionary() {
    // Without FQDatabase there is nothing to reload.
    if (FQDatabase) {
        FQDatabase->Clear();
        FQDatabase->LoadDictionary();
    }
}

void TUpdate::FinishCodeImport(TServerUser& session, bool cancelled, const char* where) {
    try {
        // A cancelled file is rolled back. Alone, it is committed and the caches and dictionary
        // refreshed. Inside a package, only the dictionary is reloaded and the commit waits for
        // EndPackageTransaction, and a package transaction already gone raises.
        if (cancelled) {
            ++FailedImports;
            Connection->Rollback();
        } else if (!PackageTransaction) {
            Connection->CommitOrRaise();
            // The code lists the screens cached, the code tables and their statements may have
            // changed under the caches.
            ClearCodeListCaches();
            ReloadDictionary();
        } else if (Connection->InTransaction()) {
            // The package's later files see this file's tables inside its transaction.
            ReloadDictionary();
        } else {
            throw EImportException("The package's transaction has ended");
        }
        // Outside a package nothing of the file may stay open after the commit.
        if (!PackageTransaction && Connection->InTransaction())
            Connection->Rollback();
        // Generators are lifted on every outcome, since a generator's step holds even after a
        // rollback.
        FixGenerators(*Connection);
    } catch (const std::exception& e) {
        // Any failure, the commit's included, is counted and the open transaction rolled back.
        ++FailedImports;
        if (Connection->InTransaction())
            Connection->Rollback();
        LogError(session, where, e);
    }
}

void TUpdate::EndFileTransaction(bool cancelled) {
    // Inside a package with its transaction still open the file stays in it, for
    // EndPackageTransaction to commit or roll back.
    if (!cancelled && PackageTransaction && Connection->InTransaction())
        return;
    // Alone, the file is committed here.
    if (!cancelled && !PackageTransaction && Connection->InTransaction())
        Connection->Commit();
    // A cancelled file, a failed commit or a package transaction lost on the way.
    if (cancelled || Connection->InTransaction() || PackageTransaction)
        ++FailedImports;
    // Whatever is still open now was not committed and is rolled back.
    if (Connection->InTransaction())
        Connection->Rollback();
}

void TUpdate::StartPackageTransaction() {
    // An open transaction is rolled back, so the package starts on the committed state.
    if (Connection->InTransaction())
        Connection->Rollback();
    Connection->StartTransaction();
    PackageTransaction = true;
    // Reloaded inside the new transaction, so the package's files read the dictionary as that
    // transaction sees it.
    ReloadDictionary();
}

bool TUpdate::EndPackageTransaction(TServerUser& session, bool apply) {
    // The flag and the statement guard are dropped first, so they are gone even when the commit
    // fails.
    PackageTransaction = false;
    StatementGuard.reset();
    bool committed = false;
    try {
        // Only an applied package with its transaction still open is committed; a failed commit is
        // logged, not raised, and the result says whether it went in.
        if (apply && Connection->InTransaction()) {
            Connection->CommitOrRaise();
            committed = true;
        }
    } catch (const std::exception& e) {
        LogError(session, "EndPackageTransaction", e);
    }
    // Whatever was not committed is rolled back here.
    if (Connection->InTransaction())
        Connection->Rollback();
    try {
        // Code-list caches are cleared only after a commit; the dictionary is reloaded and
        // generators lifted in either case, so both match the database as it now stands.
        if (committed)
            ClearCodeListCaches();
        ReloadDictionary();
        FixGenerators(*Connection);
    } catch (const std::exception& e) {
        LogError(session, "EndPackageTransaction", e);
    }
    return committed;
}

bool TUpdate::PackageApplied(const std::string& name, const std::string& stamp) {
    // A package counts as applied when a row with the same name and the same stamp exists; a new
    // stamp under the same name does not count.
    auto q = Connection->NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM UPDATEPACKAGES WHERE PKGNAME = :N AND PKGSTAMP = :S");
    q->ParamByName("N").SetAsString(name);
    q->ParamByName("S").SetAsString(stamp);
    q->Open();
    return q->Fields(0).AsInteger() > 0;
}

void TUpdate::RecordPackage(const std::string& name, const std::string& stamp) {
    // The record is written inside the package's transaction, so it is committed or rolled back
    // with the package's changes.
    if (!PackageTransaction || !Connection->InTransaction())
        throw EImportException("The package's transaction has ended");
    auto q = Connection->NewQuery();
    q->SetSQL("INSERT INTO UPDATEPACKAGES (PKGNAME, PKGSTAMP, APPLIED) VALUES (:N, :S, "
              "CURRENT_TIMESTAMP)");
    q->ParamByName("N").SetAsString(name);
    q->ParamByName("S").SetAsString(stamp);
    q->ExecSQL();
}

void TUpdate::Refuse(TServerUser& session, const std::string& reason) const {
    // The package's name prefixes the reason when known; the text is logged and then raised, so
    // Refuse never returns.
    const std::string text =
        "Update package refused: " + (PackageName.empty() ? "" : PackageName + ": ") + reason;
    session.Log(1, text, {});
    throw EImportException(text);
}

void TUpdate::CheckConfined(TServerUser& session, const std::string& table,
                            const TTableStatements& statements) const {
    if (const std::optional<std::string> refusal = PackageTextsRefusal(statements))
        Refuse(session, "the statements of table " + table + " " + *refusal);
}

void TUpdate::CheckStoredStatements(TServerUser& session, const std::string& table,
                                    const TTableStatements& statements) {
    // Shapes are checked first and raise without Refuse's logging; then the texts' confinement;
    // then each statement goes to the guard.
    if (!IsAllowedTableStatements(statements))
        throw EImportException("Statement of table " + table + " is not allowed");
    CheckConfined(session, table, statements);
    // The guard is made once and made again only when Connection's database name differs from the
    // guard's.
    if (!StatementGuard || StatementGuard->DatabaseName() != Connection->DatabaseName())
        StatementGuard = std::make_unique<TUpdateStatementGuard>(*Connection);
    // Each text as it will run: the select whole, the scripts piece by piece.
    if (!Trim(statements.Select).empty())
        GuardStatement(session, table, statements.Select);
    // A blank select is not sent to the guard; each script is cut into the statements it runs as,
    // and each is checked alone.
    for (const std::string* script : {&statements.Modify, &statements.Insert, &statements.Delete})
        for (const std::string& sql : ScriptStatements(*script))
            GuardStatement(session, table, sql);
}

void TUpdate::GuardStatement(TServerUser& session, const std::string& table,
                             const std::string& sql) {
    // The engine is asked only when the program's own check passes, so a text that check refuses
    // never reaches the guard.
    std::string reason;
    // The program's own statements made from the texts are read before the engine sees them.
    if (const std::optional<std::string> refusal = PackageStatementRefusal(sql))
        reason = "a statement of table " + table + " would " + *refusal;
    else if (const std::optional<std::string> refusal = StatementGuard->RefusalOf(sql))
        reason = "the database refuses a statement of table " + table + ": " + *refusal;
    if (!reason.empty()) {
        // Set before Refuse raises, so the flag is already true when the exception leaves.
        StatementRefused = true;
        Refuse(session, reason);
    }
}

namespace {

/// What an update package's step does, in the words the log gives it.
struct TUpdateStepText {
    const char* Where;
    const char* Text;
};

// Log wording for each step name; a name not listed is logged as it is.
constexpr TUpdateStepText UpdateStepTexts[] = {
    {"EndPackageTransaction", "storing the package's changes"},
    {"ImportFees", "importing the fees"},
    {"NextMaintenTable", "reading the next code table"},
    {"NextStructureTable", "reading the next table of the structure"},
    {"OnMaxValue_DicLoad", "loading a dictionary"},
    {"OnMaxValue_Table", "reading a code table"},
    {"OnProgress_DicLoad", "loading a dictionary"},
    {"OnProgress_DicSave", "storing a dictionary"},
    {"OnProgress_FeeImp", "importing the fees"},
    {"OnProgress_Structure", "importing the database structure"},
    {"OnProgress_Table", "importing a code table"},
    {"UpdateDic", "updating a dictionary"},
    {"UpdateMainten", "updating the code tables"},
    {"UpdateStructure", "updating the database structure"},
};

} // namespace

void TUpdate::LogError(TServerUser& session, const char* where, const std::exception& e) {
    // The match is exact and case sensitive: "UpdateDic" is logged as "An update package failed
    // while updating a dictionary: ...".
    std::string step = where;
    for (const TUpdateStepText& known : UpdateStepTexts)
        if (step == known.Where)
            step = known.Text;
    session.Log(1, "An update package failed while " + step + ": " + e.what(), {});
}

// ---- local ids of the structure import ----

int TUpdate::LocalTableID(const std::string& code) {
    // Looks the table up by its short code; a missing code raises, else the first match's
    // id_tablename is returned.
    TFullQuery q(Connection);
    q.SetSelectSQL(TableName3Select);
    q.BeginSearch(true);
    q.FieldByName("tnsmallname").SetAsString(code);
    q.ApplySearch();
    if (q.Eof())
        throw EImportException("Table with code " + code + " doesn't exist!");
    return q.FieldByName("id_tablename").AsInteger();
}

void TUpdate::CheckOffice(const std::string& code, int id) {
    TFullQuery q(Connection);
    q.SetSelectSQL(LocalizeSelect);
    q.BeginSearch(true);
    q.FieldByName("lo_code").SetAsString(code);
    // Only entries of type "0" are searched; the office must exist and carry the id the package
    // gives it, else the import raises.
    q.FieldByName("lo_type").SetAsString("0");
    q.ApplySearch();
    if (q.Eof())
        throw EImportException("Office with code " + code + " doesn't exists!");
    if (q.FieldByName("id_localize").AsInteger() != id)
        throw EImportException("Office " + code + " has incorrect identifier!");
}

int TUpdate::ResolveTableID(int tableID, const std::string& name) {
    // Results are cached under "tableID_name", as "7_CODE"; a cached value that is not a number
    // gives -1.
    const std::string key = IntToStr(tableID) + "_" + name;
    int at = IdCache.IndexOfName(key);
    if (at >= 0)
        return StrToIntDef(IdCache.ValueFromIndex(at), -1);
    int result = -1;
    // A relation chain that loops back is cut: its tables resolve to nothing.
    IdCache.Add(key + "=-1");
    // An id FQDatabase does not know, or no FQDatabase, resolves to -1.
    if (TFQTable* table = FQDatabase ? FQDatabase->FindTableByID(tableID) : nullptr) {
        // A relation table follows its column of that name to the table the column points to, by
        // the column's key name. Table 7 of type 'R' with a column CODE whose TableID2 is 9
        // resolves through table 9; if 9 has no RelatNameID, the result is 9.
        if (table->TableType == 'R') {
            table->LoadColumns();
            for (int i = 0; i < table->GetColumnCount(); ++i) {
                TFQTableColumn& column = table->GetColumn(i);
                if (SameText(column.ColumnName, name)) {
                    result = ResolveTableID(column.TableID2, column.NameKey);
                    break;
                }
            }
        } else if (table->RelatNameID != 0) {
            // A table with a RelatNameID resolves as the table it names, by the same name.
            result = ResolveTableID(table->RelatNameID, name);
        } else {
            result = table->ID;
        }
    }
    // Looked up again, since the recursive calls added entries to the sorted list; the -1
    // placeholder is then replaced by the result.
    at = IdCache.IndexOfName(key);
    IdCache.Delete(at);
    IdCache.Add(key + "=" + IntToStr(result));
    return result;
}

// ---- language files ----

void TUpdate::AddWord(TStringList& list, std::unordered_map<std::string, int>& index,
                      const std::string& word) {
    // The index keeps a word's first position, case ignored: a repeated word is added to the list
    // again, but FindWord finds the first one.
    index.emplace(UpperCase(word), list.Add(word));
}

int TUpdate::FindWord(const std::unordered_map<std::string, int>& index, const std::string& word) {
    const auto it = index.find(UpperCase(word));
    // -1 when the word, case ignored, was never added.
    return it == index.end() ? -1 : it->second;
}

void TUpdate::FreeDicState() {
    DicQuery.reset();
    DicSet.reset();
    for (TStringList* list : {&EnglishWords, &PairEnglish, &PairSys, &FileWords, &FileSysWords})
        list->Clear();
    EnglishIndexes.clear();
    PairIndexes.clear();
    englishIndex_.clear();
    pairIndex_.clear();
}

void TUpdate::EndDic(TServerUser& session) {
    FreeDicState();
    // Step advances for a failed file too, so the run goes on with the next one.
    ++Step;
    CallbackNextStep(session);
}

void TUpdate::UpdateDic(TServerUser& session, const std::string& fileName,
                        std::uint8_t languageID) {
    // A missing file is skipped without opening a transaction.
    if (!UpdateFileExists(fileName)) {
        ++Step;
        CallbackNextStep(session);
        return;
    }
    DicCancelled = false;
    LanguageID = languageID;
    FreeDicState();
    Connection->StartTransaction();
    EnglishLang = DicEnglishLang;
    SysLang = languageID;
    try {
        const std::string bytes = ReadUpdateFile(fileName);
        TValueReader reader(bytes);
        ReadUpdateHeader(reader);
        ReadStringList(reader, FileWords);
        ReadStringList(reader, FileSysWords);
        const std::string title =
            FormatOne(session.DictionaryWord("TUpdate.UpdateDic.Loading_Language",
                                             "Loading %s Language ...  "),
                      LanguageName(languageID));
        // The file is also copied into the application's home folder; a failure there fails the
        // whole file.
        CopyIntoFolder(fileName, GetApplHome());

        auto count = Connection->NewQuery();
        count->SetSQL("SELECT COUNT(*) FROM Dic WHERE Dlang=:DEng OR Dlang=:DSys ");
        count->ParamByName("DEng").SetAsInteger(EnglishLang);
        count->ParamByName("DSys").SetAsInteger(SysLang);
        count->Open();
        // The maximum is the number of rows read below, one per OnProgress_DicLoad call.
        MaxValue = count->Fields(0).AsInteger();

        DicQuery = Connection->NewQuery();
        // Rows come grouped by index, the English and system rows of one index next to each other,
        // which the pairing in OnProgress_DicLoad needs.
        DicQuery->SetSQL("SELECT * FROM Dic WHERE Dlang=:DEng OR Dlang=:DSys ORDER BY DInd,Dlang ");
        DicQuery->ParamByName("DEng").SetAsInteger(EnglishLang);
        DicQuery->ParamByName("DSys").SetAsInteger(SysLang);
        DicQuery->Open();
        // -1 when there are no rows for these languages.
        CurrentIndex = DicQuery->Eof() ? -1 : DicQuery->FieldByName("DInd").AsInteger();
        HaveEnglish = HaveSys = PairRead = false;
        Counter = 0;
        StartProgress(session, title, 0, MaxValue, "OnProgress_DicLoad", "OnMaxValue_DicLoad");
    } catch (const std::exception& e) {
        // A failure rolls back and ends the file at once.
        FailStart(session, "UpdateDic", e);
        EndDic(session);
    }
}

void TUpdate::OnProgress_DicLoad(TServerUser& session) {
    try {
        if (!DicQuery || DicQuery->Eof())
            return;
        ++Counter;
        session.AddOutput("FormGauge.Progress", Variant(Counter));
        const int index = DicQuery->FieldByName("DInd").AsInteger();
        // A new index closes the group before it, which becomes a pair only when it had both an
        // English and a system word. Rows (5, English, "Open"), (5, system, "Ouvrir"), (6,
        // English, "Close") store the pair Open/Ouvrir at index 5 when the row of 6 is read.
        if (index != CurrentIndex) {
            if (HaveEnglish && HaveSys) {
                AddWord(PairEnglish, pairIndex_, EnglishWord);
                PairSys.Add(SysWord);
                PairIndexes.push_back(CurrentIndex);
            }
            CurrentIndex = index;
            HaveEnglish = HaveSys = false;
        }
        PairRead = true;
        const std::string word = Trim(DicQuery->FieldByName("DWord").AsString());
        // Every English word is kept with its index, paired or not, so that OnProgress_DicSave can
        // reuse the index.
        if (DicQuery->FieldByName("DLang").AsInteger() == EnglishLang) {
            EnglishWord = word;
            AddWord(EnglishWords, englishIndex_, word);
            EnglishIndexes.push_back(index);
            HaveEnglish = true;
        } else {
            SysWord = word;
            HaveSys = true;
        }
        DicQuery->Next();
    } catch (const std::exception& e) {
        // The form is told to cancel, and DicCancelled makes the end of the file a rollback.
        DicCancelled = true;
        session.AddOutput("FormGauge.Cancel", Variant(true));
        LogError(session, "OnProgress_DicLoad", e);
    }
}

void TUpdate::OnMaxValue_DicLoad(TServerUser& session) {
    // A cancelled load skips saving and closes the file with a rollback.
    if (DicCancelled) {
        OnMaxValue_DicSave(session);
        return;
    }
    try {
        // The last group read is kept whatever its index (0 included).
        if (PairRead && HaveEnglish && HaveSys) {
            AddWord(PairEnglish, pairIndex_, EnglishWord);
            PairSys.Add(SysWord);
            PairIndexes.push_back(CurrentIndex);
        }
        DicQuery.reset();
        DicSet = Connection->NewFullQuery();
        DicSet->SetSelectSQL("SELECT DLang, DInd, DWord FROM Dic ORDER BY DInd");
        DicSet->SetInsertSQL("INSERT INTO Dic (DLang, DInd, DWord) VALUES (:DLang, :DInd, :DWord)");
        DicSet->SetDeleteSQL("DELETE FROM Dic WHERE (DLang = :DLang) AND (DInd = :DInd)");
        DicSet->SetModifySQL(
            "UPDATE Dic SET DWord = :DWord WHERE (DLang = :DLang) AND (DInd = :DInd)");
        DicSet->Open();
        // The index for English words not yet stored; a negative answer means none could be taken.
        NextIndex = Connection->GetNextID("Dic", "DInd");
        if (NextIndex < 0)
            throw Exception("Can't take a new index of table Dic");
        Counter = 0;
        const std::string title =
            FormatOne(session.DictionaryWord("TUpdate.OnMaxValue_DicLoad.Update_Language",
                                             "Updating %s Language ...  "),
                      LanguageName(LanguageID));
        // The form asks for steps while the progress is below the maximum: one per word.
        StartProgress(session, title, 0, FileWords.Count(), "OnProgress_DicSave",
                      "OnMaxValue_DicSave");
    } catch (const std::exception& e) {
        // A failure here ends the file as cancelled.
        DicCancelled = true;
        LogError(session, "OnMaxValue_DicLoad", e);
        OnMaxValue_DicSave(session);
    }
}

void TUpdate::OnProgress_DicSave(TServerUser& session) {
    if (!DicSet)
        return;
    // Past the last word only the maximum is reported, so the form stops asking for steps.
    if (Counter >= FileWords.Count()) {
        session.AddOutput("FormGauge.Progress", Variant(FileWords.Count()));
        return;
    }
    try {
        const std::string& word = FileWords[Counter];
        // A word without a translation in the file gets an empty one.
        const std::string translation = Counter < FileSysWords.Count() ? FileSysWords[Counter] : "";
        const int pair = FindWord(pairIndex_, word);
        // A word that already has a pair updates that index's row in the file's language; when no
        // such row exists nothing is written.
        if (pair >= 0) {
            UpdateSearchExact(*DicSet,
                              {{"DInd", Variant(PairIndexes[static_cast<std::size_t>(pair)])},
                               {"DLang", Variant(static_cast<int>(LanguageID))}});
            if (!DicSet->Eof()) {
                DicSet->Edit();
                DicSet->FieldByName("DWord").SetAsString(translation);
                DicSet->Post();
            }
        } else {
            int index = 0;
            const int english = FindWord(englishIndex_, word);
            // A word known only in English reuses its index. An unknown word is first stored as a
            // new English word at NextIndex and indexed, so a repeat finds it, and a next index is
            // taken.
            if (english >= 0) {
                index = EnglishIndexes[static_cast<std::size_t>(english)];
            } else {
                DicSet->Insert();
                DicSet->FieldByName("DInd").SetAsInteger(NextIndex);
                DicSet->FieldByName("DLang").SetAsInteger(EnglishLang);
                DicSet->FieldByName("DWord").SetAsString(word);
                DicSet->Post();
                index = NextIndex;
                AddWord(EnglishWords, englishIndex_, word);
                EnglishIndexes.push_back(index);
                NextIndex = Connection->GetNextID("Dic", "DInd");
                if (NextIndex < 0)
                    throw Exception("Can't take a new index of table Dic");
            }
            // A failing translation insert is cancelled back to browsing, logged at level 2 and
            // skipped; the file goes on.
            try {
                DicSet->Insert();
                DicSet->FieldByName("DInd").SetAsInteger(index);
                DicSet->FieldByName("DLang").SetAsInteger(LanguageID);
                DicSet->FieldByName("DWord").SetAsString(translation);
                DicSet->Post();
            } catch (const std::exception& e) {
                if (DicSet->State() != TDataSetState::dsBrowse && DicSet->Active())
                    DicSet->Cancel();
                session.Log(2, "A word of the dictionary was not stored: " + std::string(e.what()),
                            {});
            }
        }
        // Advances once per word, stored or skipped.
        ++Counter;
        session.AddOutput("FormGauge.Progress", Variant(Counter));
    } catch (const std::exception& e) {
        DicCancelled = true;
        session.AddOutput("FormGauge.Cancel", Variant(true));
        LogError(session, "OnProgress_DicSave", e);
    }
}

void TUpdate::OnMaxValue_DicSave(TServerUser& session) {
    // The sets are dropped before the transaction ends; a cancelled file is rolled back and
    // counted.
    DicSet.reset();
    DicQuery.reset();
    // A cancelled or failed commit leaves the words out.
    EndFileTransaction(DicCancelled);
    EndDic(session);
}

// ---- fee files ----

void TUpdate::FreeFeeState() {
    FeeFields.Clear();
    FeeReader.reset();
    FeeStream.clear();
    FeeSet.reset();
    DetailSet.reset();
}

void TUpdate::ImportFees(TServerUser& session, const std::string& fileName,
                         const std::string& caption) {
    // A missing file is skipped without a transaction, and Step is left as it is.
    if (!UpdateFileExists(fileName)) {
        CallbackNextStep(session);
        return;
    }
    FreeFeeState();
    FeeCancelled = FeePending = false;
    // Each file starts with no schedule seen; SameSchedule compares with these.
    LastDate = EncodeDate(1990, 1, 1);
    LastStruct.clear();
    SameSchedule = AnswerAll = AnswerNone = false;
    FeeFileExt = ExtractFileExt(fileName);

    // The sets are made inside the import's transaction, so that they run in it.
    Connection->StartTransaction();
    FeeSet = Connection->NewFullQuery();
    FeeSet->SetSelectSQL(
        "SELECT Fee.FSched_ID, Fee.FApp FApp, Fee.FDate FDate, Fee.FStruct FStruct, Fee.FRemark,"
        "FDetail.FSeqNo FSeqNo, FDetail.FCurr FCurr, FDetail.FSum, FDetail.FDisplay,"
        "FDetail.FMode FROM Fee,FDetail WHERE (Fee.FSched_ID = FDetail.FSched_ID) ");
    // An insert writes the schedule row and its detail line together; the modify updates both by
    // the schedule id.
    FeeSet->SetInsertSQL("INSERT INTO Fee (FSched_ID, FApp, FDate, FStruct, FRemark)"
                         "VALUES(:FSched_ID, :FApp, :FDate, :FStruct, :FRemark); "
                         "INSERT INTO FDetail (FSched_ID, FCurr, FSeqNo, FSum, FDisplay, FMode)"
                         "VALUES(:FSched_ID, :FCurr, :FSeqNo, :FSum, :FDisplay, :FMode)");
    // A blank before WHERE, which the joined lines lacked.
    FeeSet->SetModifySQL("UPDATE Fee SET FApp=:FApp, FDate=:FDate, FStruct=:FStruct, "
                         "FRemark=:FRemark WHERE FSched_ID = :FSched_ID ; "
                         "UPDATE FDetail SET FSum=:FSum, FDisplay=:FDisplay, FMode=:FMode "
                         "WHERE FCurr=:FCurr AND FSeqNo=:FSeqNo AND FSched_ID = :FSched_ID");
    // DetailSet adds detail lines to a schedule that already exists.
    DetailSet = Connection->NewFullQuery();
    DetailSet->SetSelectSQL("SELECT FSched_ID, FSeqNo, FCurr, FSum, FDisplay, FMode FROM FDetail ");
    DetailSet->SetInsertSQL("INSERT INTO FDetail (FSched_ID, FCurr, FSeqNo, FSum, FDisplay, FMode)"
                            "VALUES(:FSched_ID, :FCurr, :FSeqNo, :FSum, :FDisplay, :FMode)");
    try {
        FeeSet->Open();
        DetailSet->Open();
        FeeStream = ReadUpdateFile(fileName);
        FeeReader = std::make_unique<TValueReader>(FeeStream);
        ReadUpdateHeader(*FeeReader);
        ReadStringList(*FeeReader, FeeFields);
        FeeCount = FeeReader->ReadInteger();
        // A negative count is refused as a read error.
        if (FeeCount < 0)
            throw EReadError("Invalid property value");
        FeeIndex = 0;
        StartProgress(session, caption, 0, FeeCount, "OnProgress_FeeImp", "OnMaxValue_FeeImp");
    } catch (const std::exception& e) {
        // A failure rolls back, frees the file's state and moves on.
        FailStart(session, "ImportFees", e);
        FreeFeeState();
        CallbackNextStep(session);
    }
}

void TUpdate::ReadFeeRecord() {
    // One value per field name, in the file's order; a known name, matched with case ignored,
    // fills its member, and a value under any other name is read and dropped. A field the file
    // does not list keeps the previous record's value.
    for (int i = 0; i < FeeFields.Count(); ++i) {
        ReadTransferValue(*FeeReader, FeeValue);
        const std::string& name = FeeFields[i];
        if (SameText(name, "FSched_ID"))
            RecSchedID = FeeValue.GetAsInteger();
        else if (SameText(name, "FApp"))
            RecApp = FeeValue.GetAsString();
        else if (SameText(name, "FDate"))
            RecDate = FeeValue.GetAsDateTime();
        else if (SameText(name, "FStruct"))
            RecStruct = FeeValue.GetAsString();
        else if (SameText(name, "FRemark"))
            RecRemark = FeeValue.GetAsString();
        else if (SameText(name, "FSeqNo"))
            RecSeqNo = FeeValue.GetAsString();
        else if (SameText(name, "FCurr"))
            RecCurr = FeeValue.GetAsString();
        else if (SameText(name, "FSum"))
            RecSum = FeeValue.GetAsFloat();
        else if (SameText(name, "FDisplay"))
            RecDisplay = FeeValue.GetAsInteger();
        else if (SameText(name, "FMode"))
            RecMode = FeeValue.GetAsInteger();
    }
}

void TUpdate::OnProgress_FeeImp(TServerUser& session) {
    // Nothing to do without an open file or past its last record.
    if (!FeeSet || !FeeReader || FeeIndex >= FeeCount)
        return;
    try {
        // The second call for a line that already exists: it is updated only when AnswerOne or
        // AnswerAll holds, and the record is then done either way.
        if (FeePending) {
            FeePending = false;
            if (AnswerOne || AnswerAll) {
                FeeSet->Edit();
                FeeSet->FieldByName("FApp").SetAsString(RecApp);
                FeeSet->FieldByName("FStruct").SetAsString(RecStruct);
                FeeSet->FieldByName("FRemark").SetAsString(RecRemark);
                FeeSet->FieldByName("FSum").SetAsFloat(RecSum);
                FeeSet->FieldByName("FDisplay").SetAsInteger(RecDisplay);
                FeeSet->FieldByName("FMode").SetAsInteger(RecMode);
                FeeSet->Post();
            }
        } else {
            // A first call reads the next record and looks for the same line by application, date,
            // sequence number, currency and structure.
            ReadFeeRecord();
            UpdateSearchExact(*FeeSet, {{"FApp", Variant(RecApp)},
                                        {"FDate", Variant::FromDateTime(RecDate)},
                                        {"FSeqNo", Variant(RecSeqNo)},
                                        {"FCurr", Variant(RecCurr)},
                                        {"FStruct", Variant(RecStruct)}});
            if (!FeeSet->Eof()) {
                // Holds when this line's date and structure equal those of the previous existing
                // line.
                SameSchedule = RecDate == LastDate && RecStruct == LastStruct;
                LastDate = RecDate;
                LastStruct = RecStruct;
                // The question "Fee schedule (Date - %s Currency - %s) already exists." is not
                // sent: an existing line is updated in the next call.
                if (!(AnswerAll || AnswerNone || SameSchedule)) {
                    // With no answer yet and a new schedule, the answer becomes all, so this and
                    // every later existing line is updated.
                    AnswerOne = false;
                    AnswerAll = true;
                }
                // The found line stays current in FeeSet, and the next call updates it without
                // reading on.
                FeePending = true;
                return;
            }
            // No such line: the schedule itself is looked up by application, date and structure.
            UpdateSearchExact(*FeeSet, {{"FApp", Variant(RecApp)},
                                        {"FDate", Variant::FromDateTime(RecDate)},
                                        {"FStruct", Variant(RecStruct)}});
            // A new schedule gets a new FSched_ID, and the insert writes both its rows; an
            // existing schedule only gets a detail line under its id.
            if (FeeSet->Eof()) {
                const int id = Connection->GetNextID("Fee", "FSched_ID");
                if (id < 0)
                    throw Exception("Can't take a new id of table Fee");
                FeeSet->Insert();
                FeeSet->FieldByName("FSched_ID").SetAsInteger(id);
                FeeSet->FieldByName("FApp").SetAsString(RecApp);
                FeeSet->FieldByName("FDate").SetAsDateTime(RecDate);
                FeeSet->FieldByName("FStruct").SetAsString(RecStruct);
                FeeSet->FieldByName("FRemark").SetAsString(RecRemark);
                FeeSet->FieldByName("FSeqNo").SetAsString(RecSeqNo);
                FeeSet->FieldByName("FCurr").SetAsString(RecCurr);
                FeeSet->FieldByName("FSum").SetAsFloat(RecSum);
                FeeSet->FieldByName("FDisplay").SetAsInteger(RecDisplay);
                FeeSet->FieldByName("FMode").SetAsInteger(RecMode);
                FeeSet->Post();
            } else {
                const int schedule = FeeSet->FieldByName("FSched_ID").AsInteger();
                DetailSet->Insert();
                DetailSet->FieldByName("FSched_ID").SetAsInteger(schedule);
                DetailSet->FieldByName("FSeqNo").SetAsString(RecSeqNo);
                DetailSet->FieldByName("FCurr").SetAsString(RecCurr);
                DetailSet->FieldByName("FSum").SetAsFloat(RecSum);
                DetailSet->FieldByName("FDisplay").SetAsInteger(RecDisplay);
                DetailSet->FieldByName("FMode").SetAsInteger(RecMode);
                DetailSet->Post();
            }
        }
        // A pending record is counted on the call that finishes it.
        if (!FeePending) {
            ++FeeIndex;
            session.AddOutput("FormGauge.Progress", Variant(FeeIndex));
        }
    } catch (const std::exception& e) {
        // An error cancels the form and marks the file for rollback.
        FeeCancelled = true;
        session.AddOutput("FormGauge.Cancel", Variant(true));
        LogError(session, "OnProgress_FeeImp", e);
    }
}

void TUpdate::ModalResult_FeeImp(TServerUser& session) {
    // 0 sets AnswerOne, 1 AnswerAll and 3 AnswerNone; other values set nothing, and no flag is
    // cleared here.
    FeeAnswer = session.GetInputInt("ModalResult");
    if (FeeAnswer == 0)
        AnswerOne = true;
    else if (FeeAnswer == 1)
        AnswerAll = true;
    else if (FeeAnswer == 3)
        AnswerNone = true;
}

void TUpdate::OnMaxValue_FeeImp(TServerUser& session) {
    // The reader goes first; EndFileTransaction runs while the sets still exist, and they are
    // dropped after it.
    FeeFields.Clear();
    FeeReader.reset();
    FeeStream.clear();
    EndFileTransaction(FeeCancelled);
    FeeSet.reset();
    DetailSet.reset();
    CallbackNextStep(session);
}

} // namespace eqir
