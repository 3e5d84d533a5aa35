#pragma once
/// The import of update packages into a session's database: the package check, the update
/// lock, and the language and fee imports, each cut into steps that the client's progress form
/// "FormGauge" asks for one event at a time.

#include "data/field_stream.h"
#include "data/table_statements.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/value_stream.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TLocalQuery;
class TFullQuery;
class TFQDataBase;
class TFQTable;
class TServerUser;
class TUpdateStatementGuard;

/// An update package or update file that the import refuses.
class EImportException : public Exception {
    using Exception::Exception;
};

/// The head of every update package's zip comment; the package maker writes the same.
inline constexpr std::string_view PackageSignature = "EQIR3 UPDATE PK";
static_assert(PackageSignature.size() == 15);
/// Update files older than this format are not imported.
inline constexpr int MinUpdateFileVersion = 3;
/// `DLang` of the English words of table Dic.
inline constexpr int DicEnglishLang = 2;

/// The reading state of an update file.
struct TUpdateFileState {
    std::string Caption;
    std::string FileStream;
    std::unique_ptr<TValueReader> Reader;
    bool Cancelled = false;
};
struct TStructure_Variables : TUpdateFileState {};
struct TMainten_Variables : TUpdateFileState {
    std::unique_ptr<TLocalQuery> CodeQuery;
};

/// The sections a structure file may hold; their names pick tables and generators.
inline constexpr std::string_view StructureSections[] = {"LOCALIZE", "LOCALIZEFORM", "TABLENAME3",
                                                         "TABLECOLUMN", "QUERYSTATEMENT"};

/// Raises EImportException "Unknown section <name>" unless `name` is one of
/// StructureSections (exactly as written there).
void CheckStructureSection(std::string_view name);

/// The target selects of the structure file's sections.
inline constexpr const char* LocalizeSelect =
    "SELECT z.id_localize, z.lo_code, z.lo_name, z.lo_type, z.formtyp,   z.id_parent, z.dateb, "
    "z.datee, z.feeapp, z.feecursor, z.feecurr, z.isreadonly,   lp.lo_code as parentcode FROM "
    "localize z   LEFT JOIN localize lp ON lp.id_localize = z.id_parent ";
inline constexpr const char* LocalizeFormSelect =
    "SELECT z.id_localize, z.lo_code, z.lo_name, z.lo_type, z.formtyp,   z.id_parent, z.dateb, "
    "z.datee, z.feeapp, z.feecursor, z.feecurr, z.isreadonly,   p.applseqno, p.licno, "
    "p.insttimestmp, p.refno, p.appstatus, p.formappl,   f.formid, f.formtyp, f.uid, "
    "f.folderid,   lp.lo_code as parentcode FROM localize z   LEFT JOIN localize lp ON "
    "lp.id_localize = z.id_parent   LEFT JOIN patappl p ON p.applseqno = (-1 * z.id_localize)  "
    " LEFT JOIN forms f ON f.applseqno = p.applseqno ";
inline constexpr const char* TableName3Select =
    "SELECT z.id_tablename, z.id_localize, z.id_tablename1, z.id_tablename2,  z.id_relatname, "
    "z.tnsmallname, z.tntype, z.tnonlydb3, z.dateb, z.datee, l.lo_code,  tbl1.tnsmallname as "
    "tnsmallname1, tbl2.tnsmallname as tnsmallname2,  r.tnsmallname as relatname FROM "
    "tablename3 z    LEFT JOIN localize l ON l.id_localize = z.id_localize    LEFT JOIN "
    "tablename3 tbl1 ON z.id_tablename1 = tbl1.id_tablename    LEFT JOIN tablename3 tbl2 ON "
    "z.id_tablename2 = tbl2.id_tablename    LEFT JOIN tablename3 r ON z.id_relatname = "
    "r.id_tablename ";
inline constexpr const char* TableColumnSelect =
    "SELECT z.id_column, z.id_tablename, z.tcname, z.tcrealtable,  z.tcrealcolumn, "
    "z.tcsmalllabel, z.tcsmallwidth, z.tclargelabel, z.tclargewidth,  z.tcvisible, "
    "z.tcreadonly, z.tcmandatory, z.tctypecontrol, z.tcsqldatatype,  z.tcprimkey, "
    "z.tclargetop, z.tclargeleft, z.tclargeheight, z.tcreferfield,  z.tcreferindex, "
    "z.id_tablename2, z.tcname2, z.tcnamekey, z.tcunique,  z.tcmultilang, z.dateb, z.datee, "
    "z.tcradiobtns,  t.tnsmallname, t2.tnsmallname as tnsmallname2 FROM tablename3 t    JOIN "
    "tablecolumn z ON t.id_tablename = z.id_tablename    LEFT JOIN tablename3 t2 ON "
    "t2.id_tablename = z.id_tablename2 ";
inline constexpr const char* QueryStatementSelect =
    "SELECT z.id_fq, z.id_tablename, z.fqselect, z.fqupdate, z.fqinsert,  z.fqdelete, "
    "z.tnlargename, z.tnmaintenance, z.tnedit, z.tnintegercode,  z.tnmultilang, z.tnviewdata, "
    "z.dateb, z.datee,  t.tnsmallname, t.id_relatname, tt.tnsmallname as relatsmallname  FROM "
    "tablename3 t  JOIN querystatement z ON z.id_tablename = t.id_tablename  LEFT JOIN "
    "tablename3 tt ON tt.id_tablename = t.id_relatname ";

/// A key generator and the rows its values must stay above.
struct TGeneratorRepair {
    const char* Table;
    const char* KeyColumn;
    const char* Generator;
    const char* Filter;
};

/// The generators of the dictionary and code tables the imports write to.
inline constexpr TGeneratorRepair ImportGenerators[] = {
    {"localize", "id_localize", "gen_localize", "WHERE id_parent IS NULL"},
    {"tablename3", "id_tablename", "gen_tablename3", ""},
    {"relatitem", "id_relatitem", "gen_relatitem", ""},
    {"tablecolumn", "id_column", "gen_tablecolumn", ""},
    {"tableitem", "id_tableitem", "gen_tableitem", ""},
    {"querystatement", "id_fq", "gen_querystatement", ""},
};

/// Raises each generator of ImportGenerators that is below the highest key of its table to
/// that key. Runs on `connection`'s current transaction rules; errors pass on.
void FixGenerators(TLocalDataSet& connection);
/// Raises the generator (a name of the program's own) to `value` when it is lower.
void LiftGenerator(TLocalDataSet& connection, const std::string& generator, std::int64_t value);

/// The bytes of an update file; raises EInOutError when it cannot be read.
std::string ReadUpdateFile(const std::string& path);
bool UpdateFileExists(const std::string& path);

/// Reads the common header of an update file; raises EAbort for a format older than
/// MinUpdateFileVersion.
void ReadUpdateHeader(TValueReader& reader);

/// Imports update files into the session's database. One per update controller.
class TUpdate {
public:
    TUpdate(TLocalDataSet* connection, TFQDataBase* fqDatabase);
    TUpdate(const TUpdate&) = delete;
    TUpdate& operator=(const TUpdate&) = delete;
    ~TUpdate();

    std::unique_ptr<TStructure_Variables> StructureState;
    /// The private connection that holds the update lock, or null.
    std::unique_ptr<TLocalDataSet> LockConnection;
    std::uint8_t LanguageID = 1;

    // Language import.
    int Counter = 0;
    int MaxValue = 0;
    int NextIndex = 0;
    int EnglishLang = DicEnglishLang;
    int SysLang = 0;
    bool HaveEnglish = false;
    bool HaveSys = false;
    /// Whether the current group has been read from at all; keeps the last pair of any group.
    bool PairRead = false;
    int CurrentIndex = -1;
    std::string EnglishWord;
    std::string SysWord;
    TStringList EnglishWords, PairEnglish, PairSys, FileWords, FileSysWords;
    std::vector<int> EnglishIndexes, PairIndexes;
    std::unique_ptr<TFullQuery> DicSet;
    std::unique_ptr<TLocalQuery> DicQuery;
    bool DicCancelled = false;

    std::unique_ptr<TMainten_Variables> MaintenState;

    // Fee import.
    int FeeCount = 0;
    int FeeIndex = 0;
    std::unique_ptr<TFullQuery> FeeSet;
    std::unique_ptr<TFullQuery> DetailSet;
    std::string FeeStream;
    std::unique_ptr<TValueReader> FeeReader;
    TStringList FeeFields;
    TField16 FeeValue;
    TDateTime LastDate = 0;
    std::string LastStruct;
    bool SameSchedule = false, AnswerOne = false, AnswerAll = false, AnswerNone = false;
    std::string FeeFileExt;
    bool FeeCancelled = false;
    bool FeePending = false;
    int FeeAnswer = 0;
    int RecSchedID = 0, RecDisplay = 0, RecMode = 0;
    std::string RecApp, RecStruct, RecRemark, RecSeqNo, RecCurr;
    TDateTime RecDate = 0;
    double RecSum = 0;

    TFQDataBase* FQDatabase = nullptr;
    TLocalDataSet* Connection = nullptr;
    /// Sorted; used by the code-table import.
    TStringList IdCache;
    /// The update controller's step number.
    int Step = 0;
    /// Imports that could not start or were rolled back, counted since creation; the
    /// controller compares it around a package to know whether the package went in whole.
    int FailedImports = 0;
    /// The package being applied as the lines that refuse it name it (its file name and the
    /// database); empty outside a package.
    std::string PackageName;

    // Structure and code-table import.
    /// The field names of the section being imported.
    TStringList SectionFields;
    /// The target rows of the section.
    std::unique_ptr<TFullQuery> TableSet;
    /// The code table of the maintenance section (owned by FQDatabase).
    TFQTable* CodeTable = nullptr;
    /// Checks the code tables' statements through the database user of update packages;
    /// made for the database of the first code table, kept until the package ends.
    std::unique_ptr<TUpdateStatementGuard> StatementGuard;
    /// Set when the guard refused a statement of the file being imported.
    bool StatementRefused = false;
    TField16 ValueBuffer;
    std::string SectionName;
    bool IsRelation = false;
    bool IsItem = false;
    /// The value index where a maintenance record's codes start.
    int FirstCode = 2;
    bool WriteRow = false;

    /// Set while a package is applied: its files' imports share one transaction that
    /// EndPackageTransaction ends, so the package goes in whole or not at all. A file that
    /// fails rolls the package back at once.
    bool PackageTransaction = false;
    /// Starts the package's transaction and reloads the dictionary inside it, so that later
    /// files find the code tables earlier files made.
    void StartPackageTransaction();
    /// Commits the package's transaction when `apply` and it is still open, else rolls it
    /// back; then the caches and the dictionary are loaded afresh. True when committed; a
    /// failed commit is logged in the session's log.
    bool EndPackageTransaction(TServerUser& session, bool apply);
    /// Whether the connected database has taken the package `name` with that stamp.
    bool PackageApplied(const std::string& name, const std::string& stamp);
    /// Records the package as taken in the package's transaction, so that its commit puts the
    /// package and its record in together; raises when the transaction is not open.
    void RecordPackage(const std::string& name, const std::string& stamp);

    /// Takes the update lock on a private connection; false when another holds it or on any
    /// error. A lock held before is released first.
    bool AcquireLock();
    void ReleaseLock();
    /// The package's maintenance id from its zip comment ("" when it names none). Raises
    /// EImportException "Zip signature is incorrect!" for a comment without the signature.
    static void GetMaintenanceID(const std::string& zipFile, std::string& id);
    /// Shows the text file (empty when missing) in the progress form.
    void ShowComments(TServerUser& session, const std::string& fileName);

    void UpdateDic(TServerUser& session, const std::string& fileName, std::uint8_t languageID);
    void OnProgress_DicLoad(TServerUser& session);
    void OnMaxValue_DicLoad(TServerUser& session);
    void OnProgress_DicSave(TServerUser& session);
    void OnMaxValue_DicSave(TServerUser& session);

    void ImportFees(TServerUser& session, const std::string& fileName, const std::string& caption);
    void OnProgress_FeeImp(TServerUser& session);
    void OnMaxValue_FeeImp(TServerUser& session);
    void ModalResult_FeeImp(TServerUser& session);

    void UpdateStructure(TServerUser& session, const std::string& fileName,
                         const std::string& caption);
    /// "case_Structure": the next section of the structure file, or the end of the file.
    void NextStructureTable(TServerUser& session);
    void OnProgress_Structure(TServerUser& session);
    void OnMaxValue_Structure(TServerUser& session);

    void UpdateMainten(TServerUser& session, const std::string& fileName,
                       const std::string& caption);
    /// "case_Mainten": the next code table of the maintenance file, or the end of the file.
    void NextMaintenTable(TServerUser& session);
    void OpenMaintenTable(TServerUser& session);
    void OnProgress_Table(TServerUser& session);
    void OnMaxValue_Table(TServerUser& session);

    /// The local id_tablename of the table with that program name. Raises EImportException
    /// "Table with code <code> doesn't exist!".
    int LocalTableID(const std::string& code);
    /// Checks that the local office with that code has that id. Raises EImportException
    /// "Office with code <code> doesn't exists!" or "Office <code> has incorrect identifier!".
    void CheckOffice(const std::string& code, int id);
    /// The table whose items a code column of table `tableID` names, followed through
    /// relation tables; -1 when there is none. Kept in IdCache.
    int ResolveTableID(int tableID, const std::string& name);

    /// Sets up the progress form and starts it.
    static void StartProgress(TServerUser& session, const std::string& caption, int progress,
                              int maxValue, const std::string& onProgress,
                              const std::string& onMaxValue);
    /// Asks the client for the controller's next step.
    static void CallbackNextStep(TServerUser& session);

private:
    void EndStructure(TServerUser& session);
    void ImportStructureRecord(TServerUser& session, TFullQuery& scratch);
    /// Codes and ids of the record (in `scratch`) made local; names the fields changed.
    void RemapReferences(TServerUser& session, TFullQuery& scratch,
                         std::vector<std::string>& changed);
    /// Puts TableSet into insert or edit for the record, keys and periods settled; false
    /// when the record is skipped.
    bool PlaceStructureRecord(TFullQuery& scratch);
    /// The record's fields (and `changed`) into TableSet, then posted.
    void WriteStructureRecord(TServerUser& session, TFullQuery& scratch,
                              std::vector<std::string>& changed);
    /// The ids of a QUERYSTATEMENT record (in `scratch`) made local; names the fields changed.
    void RemapStatement(TServerUser& session, TFullQuery& scratch,
                        std::vector<std::string>& changed);
    /// A key for a new row of the section's table: the record's own when it is free there
    /// (the generator lifted to it), else the generator's next.
    int NewStructureKey(const Variant& own, bool keepOwn);
    void FreeStructureSection();
    void EndMainten(TServerUser& session);
    void ImportItemRecord();
    void ImportRelationRecord(TServerUser& session);
    /// Puts the ids of the items the record's codes name (valid at `begin`) into TableSet;
    /// false, with a line in the session's log, when one of them names none.
    bool ResolveRelationCodes(TServerUser& session, TDateTime begin, TDateTime end,
                              const std::vector<std::string>& texts);
    void FreeMaintenSection();
    std::string LanguageName(std::uint8_t id) const;
    void FreeDicState();
    void EndDic(TServerUser& session);
    void ReadFeeRecord();
    void FreeFeeState();
    void FailStart(TServerUser& session, const char* where, const std::exception& e);
    /// Ends the transaction of a language or fee file: alone, it is committed (or rolled back
    /// when cancelled); inside a package, a good file leaves the package's transaction open
    /// and a failed one rolls it back. Counts a file whose rows do not go in.
    void EndFileTransaction(bool cancelled);
    /// The dictionary read afresh through the connection's current transaction.
    void ReloadDictionary();
    /// Refuses the package (EImportException, with a line in the session's log) when one of
    /// the statements names a table updates may not touch or reads what depends on who runs it.
    void CheckConfined(TServerUser& session, const std::string& table,
                       const TTableStatements& statements) const;
    /// Logs "Update package refused: <PackageName>: <reason>" and raises EImportException.
    [[noreturn]] void Refuse(TServerUser& session, const std::string& reason) const;
    /// Refuses the package unless every piece of the statements a code table stores is of an
    /// allowed shape, confined, and prepared by the database as the update user (StatementGuard,
    /// made when missing): they run later in any session with the server's rights.
    void CheckStoredStatements(TServerUser& session, const std::string& table,
                               const TTableStatements& statements);
    /// Ends a structure or maintenance import: commits it, or rolls it back when cancelled; then
    /// the code caches and the dictionary are loaded afresh and the generators set right. An
    /// error is logged as one of `where`.
    void FinishCodeImport(TServerUser& session, bool cancelled, const char* where);
    /// Logs `e` in the session's log as an error of `where`.
    static void LogError(TServerUser& session, const char* where, const std::exception& e);
    /// Raises EImportException (and logs) when `sql` reads what depends on who runs it or
    /// StatementGuard refuses it.
    void GuardStatement(TServerUser& session, const std::string& table, const std::string& sql);
    /// Adds `word` to `list` and, when new there, its position to `index` (upper-case key).
    static void AddWord(TStringList& list, std::unordered_map<std::string, int>& index,
                        const std::string& word);
    static int FindWord(const std::unordered_map<std::string, int>& index, const std::string& word);

    // Look-ups of EnglishWords and PairEnglish without regard to case; a language file and the
    // table hold tens of thousands of words.
    std::unordered_map<std::string, int> englishIndex_;
    std::unordered_map<std::string, int> pairIndex_;
};

} // namespace eqir
